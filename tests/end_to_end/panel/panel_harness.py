# SPDX-License-Identifier: MIT
"""What the front panel's browser tests share: radiohost serve on free ports,
with a pseudo-terminal as its radio or the simulated one; line-protocol
clients on plain sockets; headless Chromium driven through chromedriver; a
folder served on 127.0.0.2, another origin than the server's; and the report.

Nothing outlives a script, however it ends: every process started here is
registered with the script's Session and killed (SIGKILL, by its id or its
own process group) when the session closes, and every temporary folder is
removed then. SIGTERM, SIGINT and SIGHUP end the script through the same
path. Should the script itself be killed, the kernel kills radiohost and
chromedriver with it (PR_SET_PDEATHSIG), and a reaper outside the script's
process tree, which learns of the script's end when its pipe closes, kills
the browser's processes (each names its profile folder) and removes the
folders. Every wait is bounded.
"""

import contextlib
import ctypes
import functools
import http.server
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import tty

# Generous: a browser starts slowly on a busy machine. These catch a hang,
# they do not time anything.
BROWSER_START_SECONDS = 40
# A sanitized radiohost and a renderer beside the other lanes' tests can
# take many seconds to answer what takes a fraction of one alone.
WAIT_SECONDS = 30
# How long "nothing more came" is watched for.
QUIET_SECONDS = 0.5
# The panel ignores a click on Transmit this soon after it appears, is
# focused or Transmit becomes usable; a person's deliberate click comes later.
DELIBERATE_CLICK_SECONDS = 0.5

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# ---------------------------------------------------------------------------
# Report: the same words as tests/report.sh, so every script reads alike.


class Abandon(Exception):
    """Nothing after this failure can be checked."""


class Report:
    def __init__(self):
        self.failures = 0
        # The table row being run, named in each of its failures.
        self.row = None

    def fail(self, why):
        where = f"{self.row}: " if self.row else ""
        print(f"FAILED: {where}{why}", flush=True)
        self.failures += 1

    def check(self, condition, why):
        if not condition:
            self.fail(why)
        return condition

    def check_equal(self, what, actual, expected):
        return self.check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")

    def fail_now(self, why):
        raise Abandon(why)

    def note(self, text):
        print(text, flush=True)


# ---------------------------------------------------------------------------
# Bounded waits.


def wait_until(condition, seconds=WAIT_SECONDS, interval=0.05):
    """Polls condition until it returns something true, for at most seconds;
    returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---------------------------------------------------------------------------
# Processes that die with this script.

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec. Children are started from the
    # main thread only: the signal follows the thread that forked, not the
    # process.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _process_ids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def _read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as file:
            return file.read()
    except OSError:
        return b""


def _process_group(pid):
    # /proc/PID/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces.
    stat = _read_proc(pid, "stat")
    fields = stat[stat.rfind(b")") + 2:].split()
    return int(fields[2]) if len(fields) > 2 else None


def _is_zombie(pid):
    stat = _read_proc(pid, "stat")
    fields = stat[stat.rfind(b")") + 2:].split()
    return not fields or fields[0] == b"Z"


def members_of_group(group):
    return [pid for pid in _process_ids() if _process_group(pid) == group and not _is_zombie(pid)]


def processes_naming(text):
    """Live processes whose command line holds text (a folder of this script's
    own): the browser's helpers that left its process group."""
    needle = text.encode()
    own = os.getpid()
    return [pid for pid in _process_ids()
            if pid != own and needle in _read_proc(pid, "cmdline") and not _is_zombie(pid)]


def kill_group(group):
    """SIGKILL to a process group; waits (bounded) until none of it lives."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(group, signal.SIGKILL)
    return wait_until(lambda: not members_of_group(group), WAIT_SECONDS)


def kill_processes(pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------------------
# The session: what a script started, ended whatever ends the script.


class _Stopped(BaseException):
    pass


class Reaper:
    """What ends the script's folders, and the processes that name them, when
    the script could not: a process of its own (this file, run with
    --reaper) that is no descendant of the script, so that whatever kills
    the script and its children leaves it to do its work. It reads "add
    FOLDER" and "drop FOLDER" lines; at the end of its input, the script's
    end, it deals with the folders still added, and exits."""

    def __init__(self):
        starter = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reaper"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self._pipe = starter.stdin
        # The starter forks the reaper and exits at once.
        starter.wait(WAIT_SECONDS)

    def tell(self, word, folder):
        self._pipe.write(f"{word} {folder}\n".encode())
        self._pipe.flush()

    def close(self):
        with contextlib.suppress(OSError):
            self._pipe.close()


def _reap_after_script():
    if os.fork() > 0:
        os._exit(0)
    folders = set()
    for line in sys.stdin.buffer:
        word, _, folder = line.decode().rstrip("\n").partition(" ")
        if word == "add":
            folders.add(folder)
        elif word == "drop":
            folders.discard(folder)
    for folder in folders:
        _remove_folder(folder, quietly=True)


class Session:
    """Owns temporary folders and things with a close(); closes them in
    reverse order when the with-block ends, and turns SIGTERM, SIGINT and
    SIGHUP into that end."""

    def __init__(self):
        self._stack = contextlib.ExitStack()
        self.report = Report()
        self._reaper = None

    def __enter__(self):
        self._reaper = self.own(Reaper())
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, self._on_signal)
        return self

    def __exit__(self, kind, error, trace):
        self._stack.close()
        return False

    @staticmethod
    def _on_signal(number, frame):
        raise _Stopped(signal.Signals(number).name)

    def folder(self, name):
        path = tempfile.mkdtemp(prefix=f"radiohost-panel-{name}-")
        self._reaper.tell("add", path)
        self._stack.callback(self._remove_folder, path)
        return path

    def _remove_folder(self, path):
        _remove_folder(path)
        self._reaper.tell("drop", path)

    def own(self, thing):
        """thing.close() runs when the session ends (or earlier, by hand)."""
        self._stack.callback(thing.close)
        return thing

    def radio_line(self):
        return self.own(RadioLine())

    def radio_server(self, radiohost, line=None, extra=(), http="127.0.0.1:0"):
        return self.own(RadioServer(radiohost, self.folder("serve"), line, extra, http))

    def browser(self, **size):
        return Browser(self, **size)

    def page_server(self, folder):
        return self.own(PageServer(folder))

    @contextlib.contextmanager
    def scope(self):
        """A nested session: what is started inside ends with the block."""
        outer = self._stack
        self._stack = contextlib.ExitStack()
        try:
            with self._stack:
                yield self
        finally:
            self._stack = outer


def _remove_folder(path, quietly=False):
    # A browser helper that left its group may still write into its profile.
    kill_processes(processes_naming(path))
    for _ in range(20):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.05)
        kill_processes(processes_naming(path))
    if not quietly:
        print(f"FAILED: cannot remove {path}", flush=True)


def run_script(what, body):
    """Runs body(session) and reports as tests/report.sh does: status 0 and
    "passed: WHAT", or status 1 after any failure."""
    status = 1
    try:
        with Session() as session:
            try:
                body(session)
            except Abandon as reason:
                session.report.fail(str(reason))
            except Exception as error:
                traceback.print_exc(file=sys.stdout)
                session.report.fail(f"{type(error).__name__}: {error}")
            status = 0 if session.report.failures == 0 else 1
    except _Stopped as reason:
        print(f"FAILED: stopped by {reason}", flush=True)
        status = 1
    if status == 0:
        print(f"passed: {what}", flush=True)
    sys.exit(status)


def radiohost_from_arguments():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        print(f"usage: {os.path.basename(sys.argv[0])} RADIOHOST (an executable)", file=sys.stderr)
        sys.exit(2)
    return os.path.abspath(sys.argv[1])


# ---------------------------------------------------------------------------
# The radio's serial line: a pseudo-terminal whose device side radiohost opens.


class RadioLine:
    """Reads the frames radiohost writes, from the controller side, in a
    thread. The device side stays open here so that the terminal outlives
    radiohost's opens and closes."""

    def __init__(self):
        self._controller, self._device = os.openpty()
        tty.setraw(self._device)
        self.path = os.ttyname(self._device)
        self._frames = []
        self._unfinished = b""
        self._changed = threading.Condition()
        self._ending = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while not self._ending:
            ready, _, _ = select.select([self._controller], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self._controller, 4096)
            except OSError:
                data = b""  # no device side open at this moment
            if not data:
                time.sleep(0.02)
                continue
            with self._changed:
                self._unfinished += data
                while b";" in self._unfinished:
                    frame, self._unfinished = self._unfinished.split(b";", 1)
                    self._frames.append(frame.decode("ascii", "replace") + ";")
                self._changed.notify_all()

    def frames(self):
        with self._changed:
            return list(self._frames)

    def wait_for_frames(self, *wanted, after=0, seconds=WAIT_SECONDS):
        """The frames from index after on, once they hold each wanted frame in
        that order, or at the limit."""

        def holds():
            rest = iter(self._frames[after:])
            return all(any(frame == want for frame in rest) for want in wanted)

        with self._changed:
            self._changed.wait_for(holds, seconds)
            return list(self._frames[after:])

    def frames_after_quiet(self, after=0, seconds=QUIET_SECONDS):
        time.sleep(seconds)
        return self.frames()[after:]

    def hang_up(self):
        """The radio's end goes away, as an unplugged adapter: radiohost's
        device side hangs up. Nothing is read from then on."""
        self._ending = True
        self._reader.join(WAIT_SECONDS)
        if self._controller is not None:
            os.close(self._controller)
            self._controller = None

    def close(self):
        self.hang_up()
        os.close(self._device)


# ---------------------------------------------------------------------------
# radiohost serve.


class LineClient:
    """A line-protocol client on a plain socket: one reply line a request."""

    def __init__(self, port):
        self._socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self._lines = self._socket.makefile("rb")

    def ask(self, line):
        self._socket.sendall(line.encode() + b"\n")
        return self.read_line()

    def read_line(self):
        try:
            return self._lines.readline().decode("utf-8", "replace").rstrip("\r\n")
        except socket.timeout:
            return "(no reply within the limit)"

    def close(self):
        with contextlib.suppress(OSError):
            self._lines.close()
            self._socket.close()


class RadioServer:
    """radiohost serve on a free line port and a free panel port; its
    standard output read in a thread, its standard error kept in a file."""

    def __init__(self, radiohost, folder, line=None, extra=(), http="127.0.0.1:0"):
        command = [radiohost, "serve", "--listen", "127.0.0.1:0", "--http", http]
        if line is not None:
            command += ["--port", line.path]
        command += list(extra)
        self._error_path = os.path.join(folder, "serve.err")
        with open(self._error_path, "wb") as error_file:
            self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=error_file,
                                             preexec_fn=_die_with_parent)
        self._output = []
        self._output_lock = threading.Lock()
        threading.Thread(target=self._read_output, daemon=True).start()
        self.line_port = None
        self.panel_port = None
        heading = wait_until(lambda: self.output()[:2] if len(self.output()) >= 2 else None)
        if heading:
            line_port = re.fullmatch(r"Listening on 127\.0\.0\.1:(\d+)", heading[0])
            panel_port = re.fullmatch(r"Front panel at http://127\.0\.0\.1:(\d+)/", heading[1])
            self.line_port = int(line_port.group(1)) if line_port else None
            self.panel_port = int(panel_port.group(1)) if panel_port else None
        if self.line_port is None or self.panel_port is None:
            self.close()
            raise Abandon("radiohost serve did not say where it listens: "
                          f"{self.output()!r} {self.errors()!r}")
        self.panel_url = f"http://127.0.0.1:{self.panel_port}/"

    def _read_output(self):
        for raw in self._process.stdout:
            with self._output_lock:
                self._output.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self._output_lock:
            return list(self._output)

    def errors(self):
        with open(self._error_path, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def wait_for_error(self, text, seconds=WAIT_SECONDS):
        return wait_until(lambda: text in self.errors(), seconds)

    def client(self):
        return LineClient(self.line_port)

    def ask(self, *lines):
        """Each line's reply, from a client of its own that then quits."""
        client = LineClient(self.line_port)
        try:
            return [client.ask(line) for line in lines]
        finally:
            client.close()

    def status(self):
        return self.ask("status")[0]

    def stop(self):
        """SIGTERM, then its exit status (None if it had to be killed)."""
        if self._process.poll() is None:
            self._process.terminate()
        try:
            return self._process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.close()
            return None

    def close(self):
        if self._process.poll() is None:
            self._process.kill()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self._process.wait(WAIT_SECONDS)
        self._process.stdout.close()


# ---------------------------------------------------------------------------
# Headless Chromium through chromedriver.


def _selenium():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.remote.remote_connection import RemoteConnection
    except ImportError as missing:
        raise Abandon(f"Debian's python3-selenium is needed ({missing}); "
                      "scripts/setup.sh test installs it") from missing
    return webdriver, Service, RemoteConnection


class Browser:
    """Headless Chromium with a fresh profile, home and caches in a folder of
    its own. chromedriver leads a process group of its own, and the browser's
    every process stays in it."""

    def __init__(self, session, width=1280, height=900):
        for program in (CHROMIUM, CHROMEDRIVER):
            if not os.access(program, os.X_OK):
                raise Abandon(f"{program} is not installed (scripts/setup.sh test installs it)")
        webdriver, Service, RemoteConnection = _selenium()
        # No command to chromedriver may wait forever.
        RemoteConnection.set_timeout(BROWSER_START_SECONDS)
        self.folder = session.folder("browser")
        home = os.path.join(self.folder, "home")
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"))
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--no-default-browser-check",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-breakpad", "--disable-dev-shm-usage",
                         f"--window-size={width},{height}",
                         f"--user-data-dir={os.path.join(self.folder, 'profile')}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self._service = Service(CHROMEDRIVER, env=environment,
                                log_path=os.path.join(self.folder, "chromedriver.log"),
                                popen_kw={"start_new_session": True,
                                          "preexec_fn": _die_with_parent})
        session.own(self)
        try:
            # Starts chromedriver (bounded: 30 s for it to listen), then the
            # browser.
            self.driver = webdriver.Chrome(service=self._service, options=options)
        except Exception as failure:
            raise Abandon(f"headless Chromium did not start: {failure}") from failure
        self.driver.set_page_load_timeout(WAIT_SECONDS)
        self.driver.set_script_timeout(WAIT_SECONDS)
        # The window has a least width of its own (500 pixels): the page's
        # viewport is set to the size asked for, a phone's as a phone's.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def _driver_process(self):
        return getattr(self._service, "process", None)

    def browser_processes(self):
        """The browser's processes: chromedriver's group but chromedriver."""
        driver = self._driver_process()
        if driver is None:
            return []
        return [pid for pid in members_of_group(driver.pid) if pid != driver.pid]

    def kill(self):
        """SIGKILL to the browser's process group, chromedriver included, as
        when the machine's user kills the browser; true once none lives."""
        driver = self._driver_process()
        if driver is None:
            return True
        gone = kill_group(driver.pid)
        kill_processes(processes_naming(self.folder))
        with contextlib.suppress(subprocess.TimeoutExpired):
            driver.wait(WAIT_SECONDS)
        # Selenium's own stop would ask the dead driver to shut down.
        self._service.process = None
        return bool(gone)

    def close(self):
        self.kill()

    # -- The page --

    def text(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            element_id)

    def attribute(self, element_id, name):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]);"
            " return e ? e.getAttribute(arguments[1]) : null;", element_id, name)

    def wait_for_text(self, element_id, expected, seconds=WAIT_SECONDS):
        """Polls until the element's text is expected (or, for a callable,
        satisfies it); returns the last text seen."""
        test = expected if callable(expected) else (lambda text: text == expected)
        seen = [None]

        def matches():
            seen[0] = self.text(element_id)
            return seen[0] is not None and test(seen[0])

        wait_until(matches, seconds)
        return seen[0]

    def wait_for_attribute(self, element_id, name, expected, seconds=WAIT_SECONDS):
        seen = [None]

        def matches():
            seen[0] = self.attribute(element_id, name)
            return seen[0] == expected

        wait_until(matches, seconds)
        return seen[0]

    def frames_listed(self):
        """The frames the panel lists, newest first."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#frames li code'),"
            " (code) => code.textContent);")

    def open_panel(self, server, report, deliberate=True):
        """Loads the panel and waits until it says it is connected, and, if
        deliberate, until a click on Transmit would be a deliberate one."""
        self.driver.get(server.panel_url)
        connection = self.wait_for_text("connection", "connected")
        if connection != "connected":
            report.fail_now(f"the panel did not connect: it says {connection!r}")
        if deliberate:
            # A first click into a window that lacks the focus brings it the
            # focus, which the panel takes as the window appearing: the
            # heading takes that click, and the guard's time then passes.
            from selenium.webdriver.common.by import By

            self.driver.find_element(By.TAG_NAME, "h1").click()
            time.sleep(DELIBERATE_CLICK_SECONDS + 0.1)

    def click(self, element_id, deliberate=False):
        """A click on the element; deliberate: first waits as long as a
        person would before a click on a control that just became usable."""
        from selenium.webdriver.common.by import By

        if deliberate:
            time.sleep(DELIBERATE_CLICK_SECONDS + 0.1)
        self.driver.find_element(By.ID, element_id).click()

    def buttons_named(self, name):
        """The page's buttons shown whose accessible name is name."""
        from selenium.webdriver.common.by import By

        return [button for button in self.driver.find_elements(By.TAG_NAME, "button")
                if button.is_displayed() and button.accessible_name == name]

    def within_first_screen(self, element):
        """Whether the whole element lies inside the window's visible part."""
        return self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            " return r.width > 0 && r.top >= 0 && r.left >= 0"
            " && r.bottom <= window.innerHeight && r.right <= window.innerWidth;", element)

    def live_setting(self, element_id):
        """How the accessibility tree announces the element's changes: its
        "live" property ("assertive", "polite"), or None."""
        document = self.driver.execute_cdp_cmd("DOM.getDocument", {"depth": 0})
        found = self.driver.execute_cdp_cmd("DOM.querySelector", {
            "nodeId": document["root"]["nodeId"], "selector": f"#{element_id}"})
        tree = self.driver.execute_cdp_cmd("Accessibility.getPartialAXTree", {
            "nodeId": found["nodeId"], "fetchRelatives": False})
        for node in tree.get("nodes", []):
            for prop in node.get("properties", []):
                if prop.get("name") == "live":
                    return prop.get("value", {}).get("value")
        return None

    def console(self):
        return [entry.get("message", "") for entry in self.driver.get_log("browser")]


# ---------------------------------------------------------------------------
# Pages of another origin: a folder served on 127.0.0.2.


class PageServer:
    """Serves a folder on 127.0.0.2 from a thread of this script; keeps each
    request line it got."""

    def __init__(self, folder):
        requests = self.requests = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, format, *arguments):
                requests.append(self.requestline)

            def end_headers(self):
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

        self._server = http.server.ThreadingHTTPServer(
            ("127.0.0.2", 0), functools.partial(Handler, directory=folder))
        self.port = self._server.server_address[1]
        self.origin = f"http://127.0.0.2:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def url(self, page, **query):
        from urllib.parse import urlencode
        return f"{self.origin}/{page}?{urlencode(query)}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(WAIT_SECONDS)


# ---------------------------------------------------------------------------
# Tables.


def run_rows(session, rows, run_row):
    """Runs each row in a scope of its own (what it starts ends with it);
    a row that abandons fails alone."""
    report = session.report
    for row in rows:
        failures_before = report.failures
        report.row = row.name
        try:
            with session.scope():
                try:
                    run_row(session, row)
                except Abandon as reason:
                    report.fail(str(reason))
                except Exception as error:  # a browser command that failed, say
                    traceback.print_exc(file=sys.stdout)
                    report.fail(f"{type(error).__name__}: {error}")
        finally:
            report.row = None
        if report.failures == failures_before:
            report.note(f"ok: {row.name}")


if __name__ == "__main__" and sys.argv[1:] == ["--reaper"]:
    _reap_after_script()
