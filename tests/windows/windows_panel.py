#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# radiohost.exe serve's front panel under Wine, used from this machine's
# headless Chromium through Selenium as a person would: the page connects;
# Tune (7.074, mode 1), Transmit and Receive each put their frame on the
# simulated radio (radiohost.exe's standard output) and show on the page;
# the page lists the frames it was told of; once the browser is gone the
# line port still answers, with the transmitter back on receive.
#
#   windows_panel.py WINE_SESSION PREFIX PROGRAM
#
# Debian's python3 (python3-selenium) and chromium-driver. Nothing started
# here outlives it, however it ends: the server and the browser each run
# under timeout(1), in a process group of their own that is killed at the
# end and then checked to be empty; the browser's crash handlers, which
# leave its group, are found by the work directory their command lines
# name. The test bounds itself inside CTest's time limit, so that its own
# clean-up runs rather than CTest's kill.
import importlib.util
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Time limits: the whole test, the server's and the browser's runs (a
# bound for them should the test itself be killed), one wait. They catch a
# hang, not slowness: under qemu-i386 on a busy machine one Windows program
# takes up to 40 s to start. CTest's limit is 600 s (windows.cmake).
TEST_SECONDS = 450
SERVER_SECONDS = 500
BROWSER_SECONDS = 500
WAIT_SECONDS = 120
KILL_GRACE_SECONDS = 5

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

TUNED_HZ = 7074000
TUNE_FRAMES = ["FA00007074000;", "MD2;"]


class Failure(Exception):
    """What the test found wrong; it ends the test."""


def stop_on_signal(number, _frame):
    raise SystemExit(128 + number)


def wait_for(what, check, seconds=WAIT_SECONDS):
    """Polls CHECK until it returns something true; fails naming WHAT, a
    text or a function that tells what is seen instead at the time."""
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"{what() if callable(what) else what}: not within {seconds} s")
        time.sleep(0.1)


def process_stat(pid):
    """PID's state and process group, or None once it has ended; one that
    ended and that its parent has not yet waited for counts as ended."""
    try:
        state, _parent, group = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[:3]
    except (OSError, IndexError):
        return None
    return None if state in ("Z", "X") else int(group)


def live_pids():
    return [int(entry.name) for entry in Path("/proc").iterdir() if entry.name.isdigit()]


def group_members(group):
    """The live processes of process group GROUP."""
    return [pid for pid in live_pids() if process_stat(pid) == group]


def names(pid, text):
    try:
        return text.encode() in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def processes_naming(text):
    """The live processes whose command line holds TEXT, this one aside."""
    return [pid for pid in live_pids()
            if pid != os.getpid() and names(pid, text) and process_stat(pid) is not None]


def wait_while(condition, seconds):
    deadline = time.monotonic() + seconds
    while condition() and time.monotonic() < deadline:
        time.sleep(0.1)


def end_processes_naming(text):
    """Gives the processes naming TEXT a moment to end, then kills those
    left; false if one outlives that."""
    wait_while(lambda: processes_naming(text), KILL_GRACE_SECONDS)
    for pid in processes_naming(text):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_while(lambda: processes_naming(text), KILL_GRACE_SECONDS)
    return not processes_naming(text)


class ProcessGroup:
    """A command under timeout(1), which leads a process group that holds
    the command and everything it starts."""

    def __init__(self, seconds, command, log, env=None):
        self.process = subprocess.Popen(
            ["timeout", "-k", str(KILL_GRACE_SECONDS), str(seconds), *command],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        """Ends every process of the group; false if one is left."""
        group = self.process.pid
        for number in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(group, number)
            except ProcessLookupError:
                break
            wait_while(lambda: group_members(group), KILL_GRACE_SECONDS)
            if not group_members(group):
                break
        try:
            self.process.wait(timeout=KILL_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        return not group_members(group)


class WindowsServer:
    """radiohost.exe serve under the session's Wine, the radio simulated:
    its standard output carries the frames that reach the radio."""

    def __init__(self, work):
        self.work = work
        self.output = work / "server.out"
        self.group = None
        self.line_port = self.panel_port = None

    def start(self, session, prefix, program):
        errors = self.work / "server.err"
        self.output.touch()
        errors.touch()
        with (self.work / "session.log").open("wb") as log:
            self.group = ProcessGroup(
                SERVER_SECONDS,
                [session, prefix, "run", "--output", str(self.output), "--errors", str(errors),
                 program, "serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"],
                log)
        self.line_port, self.panel_port = self.read_ports()

    def stop(self):
        """Ends it and all it started; false if a process of it is left."""
        return self.group is None or self.group.stop()

    def lines(self):
        return self.output.read_text(errors="replace").replace("\r", "").splitlines()

    def read_ports(self):
        def two_lines_or_an_end():
            return len(self.lines()) >= 2 or not self.group.running()

        wait_for("radiohost.exe serve's first two lines", two_lines_or_an_end)
        lines = self.lines() + ["", ""]
        listening = re.fullmatch(r"Listening on 127\.0\.0\.1:(\d+)", lines[0])
        panel = re.fullmatch(r"Front panel at http://127\.0\.0\.1:(\d+)/", lines[1])
        if not listening or not panel:
            raise Failure("radiohost.exe serve's first lines are not \"Listening on "
                          "127.0.0.1:PORT\" and \"Front panel at http://127.0.0.1:PORT/\": "
                          f"{lines[:2]}")
        return int(listening[1]), int(panel[1])

    def frames(self):
        """The frames sent to the radio so far: the first word of each of
        the simulated radio's lines, which follow the first two."""
        return [line.split()[0] for line in self.lines()[2:] if line.strip()]

    def status(self):
        """The reply to status, asked on the line port."""
        with socket.create_connection(("127.0.0.1", self.line_port), timeout=WAIT_SECONDS) as line:
            line.sendall(b"status\nquit\n")
            reply = line.makefile("rb").readline()
        return reply.decode(errors="replace").rstrip("\r\n")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connectable(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Browser:
    """Headless Chromium driven by its chromedriver, both in one process
    group, with a profile and a home of their own in a directory of their
    own, which names their processes."""

    def __init__(self, work):
        self.work = work
        self.own = work / "browser"
        self.group = None
        self.driver = None

    def start(self):
        from selenium import webdriver

        home = self.own / "home"
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"))
        port = free_port()
        log = self.work / "chromedriver.log"
        with log.open("wb") as output:
            self.group = ProcessGroup(BROWSER_SECONDS, [CHROMEDRIVER, f"--port={port}"], output,
                                      env)
        wait_for("chromedriver's port", lambda: connectable(port) or not self.group.running())
        if not self.group.running():
            raise Failure(f"chromedriver ended at its start: {log.read_text()}")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--no-default-browser-check",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-breakpad",
                         f"--user-data-dir={self.own / 'profile'}"):
            options.add_argument(argument)
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                       options=options)
        self.driver.set_page_load_timeout(WAIT_SECONDS)

    def element(self, element_id):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.element(element_id).text

    def listed_frames(self):
        return [code.text for code in self.element("frames").find_elements("css selector", "code")]

    def close(self):
        """Quits the browser; false if a process of it is left."""
        if self.driver:
            try:
                self.driver.quit()
            except Exception:  # the group is killed below whatever state it is in
                pass
            self.driver = None
        group_ended = self.group is None or self.group.stop()
        self.group = None
        return end_processes_naming(str(self.own)) and group_ended


def expect_text(browser, element_id, expected):
    wait_for(lambda: f"the panel's #{element_id} showing \"{expected}\" (it shows "
             f"\"{browser.text(element_id)}\")",
             lambda: browser.text(element_id) == expected)


def expect_new_frames(server, before, expected):
    """Waits for EXPECTED, in order, among the frames after the first BEFORE."""
    def arrived():
        return server.frames()[before:before + len(expected)] == expected

    wait_for(lambda: f"{' '.join(expected)} on radiohost.exe's standard output (the frames "
             f"since: {server.frames()[before:]})", arrived)


def press(browser, server, button, frames):
    before = len(server.frames())
    browser.element(button).click()
    expect_new_frames(server, before, frames)


def drive_the_panel(server, browser):
    from selenium.webdriver.support.ui import Select

    browser.driver.get(f"http://127.0.0.1:{server.panel_port}/")
    expect_text(browser, "connection", "connected")

    frequency = browser.element("frequency-input")
    frequency.clear()
    frequency.send_keys("7.074")
    Select(browser.element("mode-select")).select_by_value("1")
    press(browser, server, "tune", TUNE_FRAMES)
    wait_for(lambda: f"the panel's frequency showing {TUNED_HZ} Hz (its data-hz is "
             f"\"{browser.element('frequency').get_attribute('data-hz')}\")",
             lambda: browser.element("frequency").get_attribute("data-hz") == str(TUNED_HZ))
    expect_text(browser, "frequency", "7.074.000")
    expect_text(browser, "mode", "mode 1 \u00b7 MD2")

    press(browser, server, "transmit", ["TX0;"])
    expect_text(browser, "transmit-state", "TRANSMIT")
    expect_text(browser, "holder", "this page")

    press(browser, server, "receive", ["RX0;"])
    expect_text(browser, "transmit-state", "RECEIVE")
    expect_text(browser, "holder", "nobody")

    # The start's RX0; went out before the page watched.
    listed = ["RX0;", "TX0;", *reversed(TUNE_FRAMES)]
    wait_for(lambda: f"the panel listing the frames {listed}, newest first (it lists "
             f"{browser.listed_frames()})", lambda: browser.listed_frames() == listed)
    for error_id in ("tune-error", "key-error"):
        if browser.text(error_id):
            raise Failure(f"the panel's #{error_id} says: {browser.text(error_id)}")


def check_after_the_browser(server):
    expected = ["RX0;", *TUNE_FRAMES, "TX0;", "RX0;"]
    if server.frames() != expected:
        raise Failure(f"the radio's frames are {server.frames()}, not {expected}")
    if not server.group.running():
        raise Failure("radiohost.exe serve ended when the browser went away")
    status = server.status()
    if status != f"ok frequency={TUNED_HZ} mode=1 transmitting=no":
        raise Failure(f"status on the line port after the browser went away: \"{status}\"")


def show(path, last_lines=60):
    text = path.read_text(errors="replace").replace("\r", "") if path.exists() else ""
    print(f"--- {path.name} (its last {last_lines} lines):")
    print("\n".join(text.splitlines()[-last_lines:]))


def run(session, prefix, program, work):
    """The test; the failures it found, each a sentence."""
    if importlib.util.find_spec("selenium") is None:
        return ["python3-selenium is not installed (scripts/setup.sh test installs it)"]
    failures = []
    server = WindowsServer(work)
    browser = Browser(work)
    try:
        server.start(session, prefix, program)
        browser.start()
        drive_the_panel(server, browser)
        if not browser.close():
            failures.append("a process of chromedriver or chromium outlived quitting it")
        check_after_the_browser(server)
    except Failure as failure:
        failures.append(str(failure))
    except Exception as failure:  # Selenium's and the system's errors are results too
        failures.append(f"{type(failure).__name__}: {failure}")
    finally:
        signal.alarm(0)  # the clean-up is bounded on its own
        if not browser.close():
            failures.append("a process of chromedriver or chromium could not be ended")
        if not server.stop():
            failures.append("a process of radiohost.exe serve could not be ended")
    if failures:
        for name in ("server.out", "server.err", "session.log", "chromedriver.log"):
            show(work / name)
    return failures


def out_of_time(_number, _frame):
    raise Failure(f"the test did not end within {TEST_SECONDS} s")


def main(arguments):
    if len(arguments) != 3:
        print("usage: windows_panel.py WINE_SESSION PREFIX PROGRAM", file=sys.stderr)
        return 2
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(TEST_SECONDS)
    with tempfile.TemporaryDirectory() as work:
        failures = run(*arguments, Path(work))
    for failure in failures:
        print(f"FAILED: {failure}")
    if failures:
        return 1
    print("passed: the panel of radiohost.exe under Wine connected, tuned, keyed and "
          "unkeyed the simulated radio, each frame on its output and on the page")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
