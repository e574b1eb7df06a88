#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The front panel of radiohost serve, measured in a headless Chromium.

Run by hand (the tests do not run it), after the default preset has built
radiohost:

    bench/panel_benchmark.py [--radiohost PATH] [--tunes N] [--loads N] [--clients N]

It starts servers of its own (the simulated radio; every port free, taken
with port 0) and measures:

- tune to display: a line client sends `tune F 1` over TCP, and the panel,
  open in the browser, shows F: a MutationObserver on #frequency notes the
  time data-hz becomes F. Both times are wall-clock milliseconds on this
  machine (time.time() here, performance.timeOrigin + performance.now() in
  the page), and the page checks its clock against the wall clock's
  (Date.now()) before and after. One tune at a time: the next goes once the
  page has shown the last;
- first load: fresh loads of the page, each a new document after
  about:blank (Navigation Timing, relative to the navigation's start), and
  the time until #connection says "connected"; the browser's first page
  apart from the rest;
- memory: the server's VmRSS and VmHWM idle, then with the panel open beside
  16 line clients that each sent a few requests and stay connected, half of
  them watching.

It uses Debian's python3-selenium and chromium-driver (scripts/setup.sh
installs them), hence /usr/bin/python3. Every server and browser it starts
is stopped before it ends, and dies with it if it is killed.
"""

import argparse
import ctypes
import math
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
except ImportError:
    sys.exit("panel_benchmark: python3-selenium is missing (scripts/setup.sh installs it); "
             "run this with Debian's /usr/bin/python3")

SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_RADIOHOST = SOURCE_ROOT / "build" / "default" / "bin" / "radiohost"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

TUNE_GOAL_P99_MS = 50.0
LOAD_GOAL_MS = 100.0
# Generous bounds that catch a hang, not goals.
START_SECONDS = 15
SHOW_SECONDS = 10
STOP_SECONDS = 30
PR_SET_PDEATHSIG = 1


class BenchmarkFailure(Exception):
    """Something the benchmark needs did not happen; the message says what."""


def wall_ms():
    return time.time() * 1000.0


def percentile(values, fraction):
    """The nearest-rank percentile of values."""
    ordered = sorted(values)
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[rank - 1]


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


# ---- The server.


class Server:
    """radiohost serve with the simulated radio, on free loopback ports. Its
    standard output (the two lines that say where it listens, then a line
    per frame) and standard error go to files in work, so that no reader of
    ours competes with the page for time."""

    def __init__(self, radiohost, max_clients, work):
        self._output_path = pathlib.Path(work) / f"serve.{time.monotonic_ns()}.out"
        self._errors_path = self._output_path.with_suffix(".err")
        with open(self._output_path, "wb") as output, open(self._errors_path, "wb") as errors:
            self.process = subprocess.Popen(
                [str(radiohost), "serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                 "--max-clients", str(max_clients)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                preexec_fn=die_with_parent)
        ports = self._await_ports()
        if ports is None:
            self.stop()
            raise BenchmarkFailure("radiohost serve did not say where it listens: "
                                   + self.errors())
        self.line_port, panel_port = ports
        self.panel_url = f"http://127.0.0.1:{panel_port}/"

    def _await_ports(self):
        line_prefix, panel_prefix = "Listening on 127.0.0.1:", "Front panel at http://127.0.0.1:"
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            with open(self._output_path, encoding="ascii", errors="replace") as output:
                first, second = output.readline(), output.readline()
            if first.startswith(line_prefix) and second.startswith(panel_prefix):
                return (int(first[len(line_prefix):].split()[0]),
                        int(second[len(panel_prefix):].split("/")[0]))
            time.sleep(0.01)
        return None

    def errors(self):
        """What it said on standard error."""
        return self._errors_path.read_text(errors="replace").strip()

    def memory_kib(self):
        """VmRSS and VmHWM, in KiB."""
        fields = {}
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as status:
            for line in status:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    fields[name] = int(value.split()[0])
        return fields["VmRSS"], fields["VmHWM"]

    def stop(self):
        """SIGTERM, then SIGKILL if it does not end; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def stop_expecting_success(self):
        status = self.stop()
        if status != 0:
            raise BenchmarkFailure(f"radiohost serve exited {status}: {self.errors()}")


class LineClient:
    """One connection to the line port; a request, then its reply."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=SHOW_SECONDS)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._pending = b""

    def send(self, request):
        self.socket.sendall(request.encode() + b"\n")

    def reply(self):
        """The next line that is not an event."""
        while True:
            line = self.line()
            if not line.startswith("event "):
                return line

    def line(self):
        while b"\n" not in self._pending:
            data = self.socket.recv(65536)
            if not data:
                raise BenchmarkFailure("the server closed a line client's connection")
            self._pending += data
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode()

    def request(self, request):
        self.send(request)
        answer = self.reply()
        if answer != "ok" and not answer.startswith("ok "):
            raise BenchmarkFailure(f'"{request}" was answered "{answer}"')
        return answer

    def close(self):
        self.socket.close()


# ---- The browser.


def browser_that_dies_with_its_driver(work):
    """A program that runs Chromium, which ends when chromedriver does (its
    own helper processes end with it): killed, this benchmark leaves no
    browser behind."""
    launcher = pathlib.Path(work) / "chromium"
    launcher.write_text(f'#!/bin/sh\nexec setpriv --pdeathsig TERM {CHROMIUM} "$@"\n')
    launcher.chmod(0o700)
    return str(launcher)


def start_browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = browser_that_dies_with_its_driver(work)
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={pathlib.Path(work) / 'profile'}"):
        options.add_argument(argument)
    service = Service(CHROMEDRIVER, popen_kw={"preexec_fn": die_with_parent})
    browser = webdriver.Chrome(service=service, options=options)
    browser.set_script_timeout(SHOW_SECONDS)
    browser.set_page_load_timeout(SHOW_SECONDS)
    return browser


# Runs before the page's own script on every document (DevTools, not the
# page, so the page's Content-Security-Policy does not apply), and notes when
# #connection first says "connected".
NOTE_CONNECTED = """
(() => {
  if (location.protocol !== "http:") return;
  window.__connectedAt = null;
  const observer = new MutationObserver(() => {
    const connection = document.getElementById("connection");
    if (connection && connection.textContent === "connected") {
      window.__connectedAt = performance.now();
      observer.disconnect();
    }
  });
  observer.observe(document, { subtree: true, childList: true, characterData: true });
})();
"""

AWAIT_CONNECTED = """
const done = arguments[arguments.length - 1];
const poll = () => {
  if (window.__connectedAt !== null) done(window.__connectedAt);
  else setTimeout(poll, 1);
};
poll();
"""

NAVIGATION_TIMES = """
const entry = performance.getEntriesByType("navigation")[0];
return [entry.startTime, entry.responseStart, entry.responseEnd, entry.domContentLoadedEventEnd,
        entry.loadEventEnd];
"""
LOAD_COLUMNS = ("responseStart", "responseEnd", "domContentLoadedEventEnd", "loadEventEnd",
                "#connection says connected")

# Notes, for each value #frequency's data-hz takes, when it took it (the
# observer runs at the end of the task that changed it) and when the next
# rendering step after it began (requestAnimationFrame); a waiter for a value
# is told both.
WATCH_FREQUENCY = """
const frequency = document.getElementById("frequency");
const bench = { shown: new Map(), waiter: null };
window.__bench = bench;
new MutationObserver(() => {
  const shownAt = performance.timeOrigin + performance.now();
  const hz = frequency.dataset.hz;
  if (bench.shown.has(hz)) return;
  const times = { shownAt, frameAt: null };
  bench.shown.set(hz, times);
  requestAnimationFrame(() => {
    times.frameAt = performance.timeOrigin + performance.now();
    if (bench.waiter && bench.waiter.hz === hz) {
      const waiter = bench.waiter;
      bench.waiter = null;
      waiter.done([times.shownAt, times.frameAt]);
    }
  });
}).observe(frequency, { attributes: true, attributeFilter: ["data-hz"] });
"""

AWAIT_FREQUENCY = """
const hz = arguments[0], done = arguments[arguments.length - 1];
const times = window.__bench.shown.get(hz);
if (times && times.frameAt !== null) done([times.shownAt, times.frameAt]);
else window.__bench.waiter = { hz, done };
"""

# The page's clock against the system's wall clock, the one time.time()
# reads: at the moment Date.now() turns to the next millisecond, the page's
# clock minus Date.now(); the median of several such moments.
PAGE_CLOCK_OFFSET = """
const offsets = [];
for (let moment = 0; moment < 9; moment += 1) {
  const last = Date.now();
  let now = last;
  while (now === last) now = Date.now();
  offsets.push(performance.timeOrigin + performance.now() - now);
}
offsets.sort((a, b) => a - b);
return offsets[4];
"""


def open_panel(browser, server):
    browser.get(server.panel_url)
    return browser.execute_async_script(AWAIT_CONNECTED)


# ---- The three measurements.


def measure_loads(browser, server, loads):
    """Each load: the times of LOAD_COLUMNS, ms from the navigation's start.
    Each is a new document in the tab, after about:blank."""
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": NOTE_CONNECTED})
    results = []
    for _ in range(loads):
        browser.get("about:blank")
        connected = open_panel(browser, server)
        start, *navigation = browser.execute_script(NAVIGATION_TIMES)
        results.append([moment - start for moment in navigation + [connected]])
    return results


def whole_page(answer):
    """True once answer is a 200 response with all the body its
    Content-Length promises."""
    head, separator, body = answer.partition(b"\r\n\r\n")
    if not separator or not head.startswith(b"HTTP/1.1 200 "):
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def switched_to_websocket(answer):
    return answer.startswith(b"HTTP/1.1 101 ") and b"\r\n\r\n" in answer


def plain_exchange(port, request, complete):
    """ms from connecting to the panel's port to the whole answer to request,
    by a plain socket: the server's own share of a load."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=SHOW_SECONDS) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.sendall(request.encode())
        answer = b""
        while not complete(answer):
            data = connection.recv(65536)
            if not data:
                break
            answer += data
    took = (time.perf_counter() - started) * 1000.0
    if not complete(answer):
        raise BenchmarkFailure(f"the panel's port gave an incomplete answer: {answer[:200]!r}")
    return took


def measure_plain_requests(server, count):
    """Per exchange: GET / to the page's last byte, and a WebSocket handshake
    to its 101 response, in ms."""
    port = int(server.panel_url.split(":")[2].strip("/"))
    host = f"Host: 127.0.0.1:{port}\r\n"
    page = f"GET / HTTP/1.1\r\n{host}\r\n"
    handshake = (f"GET /ws HTTP/1.1\r\n{host}Upgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: cmFkaW9ob3N0IHBhbmVsIQ==\r\nSec-WebSocket-Version: 13\r\n"
                 f"Origin: http://127.0.0.1:{port}\r\n\r\n")
    results = []
    for _ in range(count):
        results.append([plain_exchange(port, page, whole_page),
                        plain_exchange(port, handshake, switched_to_websocket)])
    return results


def distinct_frequencies(count, current):
    """Frequencies across the bands, each once, none the radio is on."""
    frequencies = []
    step = 0
    while len(frequencies) < count:
        hz = 1_800_000 + (step * 7_919_371) % 48_000_000 + step % 1000
        step += 1
        if hz != current and hz not in frequencies:
            frequencies.append(hz)
    return frequencies


def measure_tunes(browser, server, tunes):
    """Per tune: send to shown, send to the next rendering step, and the line
    client's own round trip (send to its ok), in ms; and the page's clock
    against the wall clock before and after."""
    open_panel(browser, server)
    offsets = [browser.execute_script(PAGE_CLOCK_OFFSET)]
    browser.execute_script(WATCH_FREQUENCY)
    current = int(browser.execute_script(
        "return document.getElementById('frequency').dataset.hz") or 0)
    client = LineClient(server.line_port)
    shown, framed, round_trips = [], [], []
    try:
        for hz in distinct_frequencies(tunes, current):
            sent = wall_ms()
            client.request(f"tune {hz} 1")
            answered = wall_ms()
            shown_at, frame_at = browser.execute_async_script(AWAIT_FREQUENCY, str(hz))
            shown.append(shown_at - sent)
            framed.append(frame_at - sent)
            round_trips.append(answered - sent)
    finally:
        client.close()
    offsets.append(browser.execute_script(PAGE_CLOCK_OFFSET))
    return shown, framed, round_trips, offsets


def watch_events(client):
    try:
        while True:
            client.line()
    except (OSError, BenchmarkFailure):
        pass


def measure_memory(browser, radiohost, clients, work):
    """The server's (VmRSS, VmHWM) in KiB idle, and with the panel open beside
    line clients that sent a few requests each and stay connected, half of
    them watching while one more client tunes 100 times."""
    server = Server(radiohost, max_clients=clients + 16, work=work)
    connected = []
    try:
        time.sleep(0.5)  # past its start-up
        idle = server.memory_kib()
        open_panel(browser, server)
        for index in range(clients):
            client = LineClient(server.line_port)
            connected.append(client)
            for request in ("status", f"tune {7_000_000 + index * 1000} 1", "signal",
                            "settings"):
                client.request(request)
            if index % 2 == 0:
                client.request("watch")
                threading.Thread(target=watch_events, args=(client,), daemon=True).start()
        tuner = connected[1]
        for step in range(100):
            tuner.request(f"tune {14_000_000 + step * 100} 1")
        time.sleep(0.5)  # the watchers' events delivered
        busy = server.memory_kib()
        browser.get("about:blank")
    finally:
        for client in connected:
            client.close()
        server.stop_expecting_success()
    return idle, busy


def remove_directory(path):
    """Removes path, again while the browser's last processes still write
    into the profile in it after quitting."""
    deadline = time.monotonic() + STOP_SECONDS
    while os.path.exists(path) and time.monotonic() < deadline:
        shutil.rmtree(path, ignore_errors=True)
        time.sleep(0.1)


# ---- The report.


def describe_machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    version = subprocess.run([CHROMIUM, "--version"], capture_output=True, text=True,
                             check=False).stdout.strip()
    return (f"machine: {os.cpu_count()} CPUs, {model}; load average "
            f"{os.getloadavg()[0]:.2f} at start; {version}")


def shown_path(path):
    """path from the source tree's root when it is inside it."""
    resolved = pathlib.Path(path).resolve()
    if resolved.is_relative_to(SOURCE_ROOT):
        return str(resolved.relative_to(SOURCE_ROOT))
    return str(path)


def print_spread(name, values, columns):
    cells = [f"{function(values):9.2f}" for function in columns.values()]
    print(f"{name:38}" + "".join(cells))


def report_tunes(tunes):
    shown, framed, round_trips, offsets = tunes
    print(f"tune to display, ms ({len(shown)} tunes, one at a time)")
    columns = {
        "min": min, "median": statistics.median, "p90": lambda v: percentile(v, 0.90),
        "p99": lambda v: percentile(v, 0.99), "max": max,
    }
    print(f"{'':38}" + "".join(f"{name:>9}" for name in columns))
    print_spread("tune sent to #frequency shown", shown, columns)
    print_spread("tune sent to the next rendering step", framed, columns)
    print_spread("tune sent to its ok (line client)", round_trips, columns)
    print(f"the page's clock minus the wall clock: {offsets[0]:+.2f} ms before the tunes, "
          f"{offsets[1]:+.2f} ms after")


# The browser's first page is apart: it pays for the browser's own start
# (its renderer, its network service), which a person who opens the panel in
# a browser already running does not wait for.
def report_loads(loads, plain):
    first, later = loads[0], loads[1:]
    print(f"first load, ms from the navigation's start (the browser's first page, "
          f"then {len(later)} loads)")
    print(f"{'':38}{'first':>9}{'median':>9}{'max':>9}")
    for index, name in enumerate(LOAD_COLUMNS):
        values = [load[index] for load in later]
        print(f"{name:38}{first[index]:9.2f}{statistics.median(values):9.2f}{max(values):9.2f}")
    print(f"the server alone, by a plain socket ({len(plain)} of each)")
    for index, name in enumerate(("GET /, to the page's last byte", "WebSocket handshake, to 101")):
        values = [exchange[index] for exchange in plain]
        print(f"{name:38}{'':9}{statistics.median(values):9.2f}{max(values):9.2f}")


def report_memory(memory, clients):
    (idle_rss, idle_hwm), (busy_rss, busy_hwm) = memory
    print("the server's memory, KiB                  VmRSS    VmHWM")
    print(f"{'idle':38}{idle_rss:9}{idle_hwm:9}")
    print(f"{f'panel + {clients} line clients':38}{busy_rss:9}{busy_hwm:9}")


def report_goals(loads, tunes):
    p99 = percentile(tunes[0], 0.99)
    print(f"tune to display p99 = {p99:6.2f} ms   goal <= {TUNE_GOAL_P99_MS:.0f} ms  "
          f"{'met' if p99 <= TUNE_GOAL_P99_MS else 'MISSED'}")
    connected = [load[-1] for load in loads[1:]]
    median, longest = statistics.median(connected), max(connected)
    print(f"load to connected, median = {median:6.2f} ms   goal < {LOAD_GOAL_MS:.0f} ms  "
          f"{'met' if median < LOAD_GOAL_MS else 'MISSED'}  (longest {longest:.2f} ms; "
          f"the browser's first page {loads[0][-1]:.2f} ms)")


def report(arguments, loads, plain, tunes, memory):
    print()
    report_tunes(tunes)
    print()
    report_loads(loads, plain)
    print()
    report_memory(memory, arguments.clients)
    print()
    report_goals(loads, tunes)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radiohost", type=pathlib.Path, default=DEFAULT_RADIOHOST,
                        help="the radiohost to serve (default: this tree's default build)")
    parser.add_argument("--tunes", type=int, default=500, help="tunes timed (default 500)")
    parser.add_argument("--loads", type=int, default=20,
                        help="page loads timed, the browser's first among them (default 20)")
    parser.add_argument("--clients", type=int, default=16,
                        help="line clients beside the panel for the memory figure (default 16)")
    arguments = parser.parse_args()
    if not os.access(arguments.radiohost, os.X_OK):
        parser.error(f"{arguments.radiohost} is not a program to run; build it with "
                     "cmake --preset default && cmake --build --preset default")
    if arguments.tunes < 1 or arguments.loads < 2 or arguments.clients < 2:
        parser.error("--tunes takes at least 1, --loads and --clients at least 2")
    return arguments


def run(arguments):
    print(describe_machine())
    print(f"radiohost serve: {shown_path(arguments.radiohost)}, the radio simulated; "
          "the panel in headless Chromium")
    work = tempfile.mkdtemp(prefix="panel_benchmark.")
    browser = None
    server = None
    try:
        browser = start_browser(work)
        server = Server(arguments.radiohost, max_clients=16, work=work)
        loads = measure_loads(browser, server, arguments.loads)
        plain = measure_plain_requests(server, arguments.loads)
        tunes = measure_tunes(browser, server, arguments.tunes)
        browser.get("about:blank")
        server.stop_expecting_success()
        memory = measure_memory(browser, arguments.radiohost, arguments.clients, work)
    finally:
        if server is not None:
            server.stop()
        if browser is not None:
            browser.quit()
        remove_directory(work)
    print(f"load average {os.getloadavg()[0]:.2f} at the end")
    report(arguments, loads, plain, tunes, memory)


def main():
    arguments = parse_arguments()
    # A SIGTERM ends the run through the same clean-up as Ctrl-C.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        run(arguments)
    except (BenchmarkFailure, WebDriverException, OSError) as failure:
        sys.exit(f"panel_benchmark: {failure}")
    except KeyboardInterrupt:
        sys.exit("panel_benchmark: interrupted; the server and the browser were stopped")


if __name__ == "__main__":
    main()
