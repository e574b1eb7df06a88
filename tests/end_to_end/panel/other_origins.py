#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# (Debian's own Python: python3-selenium lives in its dist-packages.)
"""Pages of other origins against radiohost serve's two ports, with a
pseudo-terminal as the radio. A page on 127.0.0.2 (other_origin.html) opens
the panel's WebSocket, posts with a no-cors fetch and with a form to both
ports, opens a WebSocket to the line port and frames the panel: nothing but
the start's "RX0;" reaches the line, status finds no tune, the server's
standard error notes the refusals, and the frame holds no panel. Given
--allow-origin for that page's origin, the same page's WebSocket is served.
A request whose Host header names another server is refused with 403 and
closed. Each case has a server of its own.

    other_origins.py RADIOHOST
"""

import collections
import os
import socket
import sys

# The source tree stays as it was: no __pycache__ beside the harness.
sys.dont_write_bytecode = True

import panel_harness as harness  # noqa: E402
from panel_harness import run_rows, run_script  # noqa: E402

PAGES = os.path.dirname(os.path.abspath(__file__))
# Seven attempts one after the other, each bounded at 8 s in the page.
ATTACK_SECONDS = 70
NO_TUNE = "ok frequency=none mode=none transmitting=no"

OriginCase = collections.namedtuple("OriginCase", "name")
HostCase = collections.namedtuple("HostCase", "name request")


def run_page(browser, page_server, server, attack):
    """Loads the page of the other origin and returns what it saw."""
    browser.driver.get(page_server.url("other_origin.html", panel=server.panel_port,
                                       line=server.line_port, attack=attack))
    done = harness.wait_until(lambda: browser.driver.execute_script("return window.attackDone;"),
                              ATTACK_SECONDS, interval=0.1)
    results = browser.driver.execute_script("return window.attackResults;")
    if not done:
        raise harness.Abandon(f"the page of another origin did not finish: {results}")
    return results


def framed_panel(browser):
    """What the frame of the panel holds, seen from inside it."""
    from selenium.webdriver.common.by import By

    driver = browser.driver
    driver.switch_to.frame(driver.find_element(By.ID, "panel-frame"))
    try:
        return driver.execute_script(
            "return { address: location.href,"
            " panel: document.getElementById('transmit') !== null"
            "        || document.getElementById('frequency') !== null,"
            " text: document.body ? document.body.innerText.slice(0, 200) : '' };")
    finally:
        driver.switch_to.default_content()


def other_origin_refused(session, row, radiohost, browser, page_server):
    report = session.report
    line = session.radio_line()
    server = session.radio_server(radiohost, line)
    report.check_equal("the frames of the server's start", line.wait_for_frames("RX0;"), ["RX0;"])

    results = run_page(browser, page_server, server, "all")
    for attempt in ("panel WebSocket", "line WebSocket"):
        report.check_equal(f"the page's {attempt}", results.get(attempt), "refused")
    report.check_equal("the frames on the line", line.frames_after_quiet(), ["RX0;"])
    report.check_equal("status after the page's attempts", server.status(), NO_TUNE)

    # Each kind of refusal is noted at most once a second, and the page's
    # attempts come within one: the first of each kind is noted.
    notes = [
        f'was refused a WebSocket for a page of origin "{page_server.origin}"',
        'only GET is served; refused',
        'sent an HTTP request ("',
    ]
    for note in notes:
        report.check(server.wait_for_error(note),
                     f"the server's standard error does not say {note!r}")
    if report.failures:
        report.note(f"--- the page saw: {results}\n--- standard error:\n{server.errors()}")

    frame = framed_panel(browser)
    report.check(not frame["panel"], f"the panel rendered inside another origin's frame: {frame}")
    console = browser.console()
    report.check(any("frame-ancestors" in message for message in console),
                 f"the browser's console does not say frame-ancestors kept the panel out of the "
                 f"frame: {console}")


def allowed_origin_served(session, row, radiohost, browser, page_server):
    report = session.report
    line = session.radio_line()
    server = session.radio_server(radiohost, line, ["--allow-origin", page_server.origin])
    line.wait_for_frames("RX0;")
    results = run_page(browser, page_server, server, "status")
    report.check_equal("the allowed page's WebSocket", results.get("panel WebSocket status"),
                       f"opened; first reply: {NO_TUNE}")
    report.check("was refused a WebSocket" not in server.errors(),
                 f"the server refused the allowed origin: {server.errors()!r}")
    report.check_equal("the frames on the line", line.frames_after_quiet(), ["RX0;"])


ORIGIN_CASES = [
    (OriginCase("a page of another origin reaches nothing"), other_origin_refused),
    (OriginCase("--allow-origin serves that page's WebSocket"), allowed_origin_served),
]


def exchange(port, request):
    """Sends the request and reads until the server closes; the bytes and
    whether it did close within the limit."""
    with socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_SECONDS) as peer:
        peer.sendall(request.encode())
        received = b""
        try:
            while True:
                data = peer.recv(65536)
                if not data:
                    return received, True
                received += data
        except socket.timeout:
            return received, False


HOST_CASES = [
    HostCase("a name of another site", "GET / HTTP/1.1\r\nHost: radio.example:{panel}\r\n\r\n"),
    HostCase("another loopback address", "GET / HTTP/1.1\r\nHost: 127.0.0.2:{panel}\r\n\r\n"),
    HostCase("localhost with another port", "GET / HTTP/1.1\r\nHost: localhost:{line}\r\n\r\n"),
    HostCase("no Host header", "GET / HTTP/1.1\r\nUser-Agent: test\r\n\r\n"),
    HostCase("a WebSocket handshake for a name of another site, of that site's origin",
             "GET /ws HTTP/1.1\r\nHost: radio.example:{panel}\r\n"
             "Origin: http://radio.example:{panel}\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n"),
]


def foreign_host_refused(session, row, radiohost):
    report = session.report
    server = session.radio_server(radiohost)
    request = row.request.format(panel=server.panel_port, line=server.line_port)
    received, closed = exchange(server.panel_port, request)
    status_line = received.split(b"\r\n", 1)[0].decode("ascii", "replace")
    report.check_equal("the response's status line", status_line, "HTTP/1.1 403 Forbidden")
    report.check(closed, "the server did not close the connection after its 403")
    report.check(server.wait_for_error("for another host"),
                 f"the server's standard error does not note the refusal: {server.errors()!r}")
    report.check_equal("status after the request", server.status(), NO_TUNE)


def main(session):
    radiohost = harness.radiohost_from_arguments()
    run_rows(session, HOST_CASES, lambda session, row: foreign_host_refused(session, row, radiohost))
    browser = session.browser()
    page_server = session.page_server(PAGES)
    for case, run_case in ORIGIN_CASES:
        run_rows(session, [case],
                 lambda session, row: run_case(session, row, radiohost, browser, page_server))


if __name__ == "__main__":
    run_script("no page of another origin reaches the radio, and no foreign Host is served", main)
