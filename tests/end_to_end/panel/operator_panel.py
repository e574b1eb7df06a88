#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# (Debian's own Python: python3-selenium lives in its dist-packages.)
"""The panel an operator keeps open, in headless Chromium against radiohost
serve whose radio is a pseudo-terminal: on a phone, while this page
transmits, the band at the top is the Receive control, on the first screen
and still there once the page is scrolled; the transmitter's state and its
holder are announced at once; a click on Transmit right as the page appears
is ignored, Enter and Space are not; a page of another origin gets no hold
on a window of the panel it opens; a refusal goes once what it refused no
longer holds, a reconnection and a restart show, and a key taken by the
time-out is told at once; the station's transmit ranges hold for the panel
and for a line client alike.

    operator_panel.py RADIOHOST
"""

import collections
import socket
import sys

# The source tree stays as it was: no __pycache__ beside the harness.
sys.dont_write_bytecode = True

import panel_harness as harness  # noqa: E402
from panel_harness import run_rows, run_script  # noqa: E402

BAND_RECEIVE = "TRANSMIT: press to receive"
KEYED_BY_ANOTHER = "the transmitter is keyed by another client; nothing was sent"
TWENTY = "14000000-14350000"
ALLOWED = "the transmit ranges this station allows: 14.000-14.350 MHz"

Case = collections.namedtuple("Case", "name run")
Size = collections.namedtuple("Size", "name width height")

SIZES = [Size("a phone, 360x740", 360, 740), Size("a desktop, 1280x800", 1280, 800)]


def start(session, radiohost, browser, extra=(), http="127.0.0.1:0"):
    line = session.radio_line()
    server = session.radio_server(radiohost, line, extra=extra, http=http)
    line.wait_for_frames("RX0;")
    browser.open_panel(server, session.report)
    return line, server


def key_from_panel(session, line, browser):
    before = len(line.frames())
    browser.click("transmit", deliberate=True)
    session.report.check("TX0;" in line.wait_for_frames("TX0;", after=before),
                         f"Transmit sent no TX0;: {line.frames()[before:]}")
    browser.wait_for_text("transmit-state", "TRANSMIT")


def receive_in_reach(session, size, radiohost):
    report = session.report
    browser = session.browser(width=size.width, height=size.height)
    line, server = start(session, radiohost, browser)
    report.check_equal("buttons named as the band before keying", browser.buttons_named(BAND_RECEIVE),
                       [])
    key_from_panel(session, line, browser)
    for where, script in (("the top", "window.scrollTo(0, 0);"),
                          ("the bottom", "window.scrollTo(0, document.body.scrollHeight);")):
        browser.driver.execute_script(script)
        named = harness.wait_until(lambda: browser.buttons_named(BAND_RECEIVE))
        report.check(bool(named), f"no button named {BAND_RECEIVE!r} with the page at {where}")
        if named:
            report.check(browser.within_first_screen(named[0]),
                         f"{BAND_RECEIVE!r} is not on the screen with the page at {where}")
    named = browser.buttons_named(BAND_RECEIVE)
    if not named:
        return
    before = len(line.frames())
    named[0].click()
    report.check_equal("the frames the band sent", line.wait_for_frames("RX0;", after=before)[-1:],
                       ["RX0;"])
    report.check_equal("the band after Receive", browser.wait_for_text("transmit-state", "RECEIVE"),
                       "RECEIVE")
    report.check_equal("buttons named as the band after Receive",
                       harness.wait_until(lambda: not browser.buttons_named(BAND_RECEIVE)), True)
    report.check_equal("status", server.status(), "ok frequency=none mode=none transmitting=no")


def announced_and_quiet(session, radiohost, browser):
    """Live regions that announce at once, and a load that logs nothing."""
    report = session.report
    browser.driver.get_log("browser")  # what came before this case
    start(session, radiohost, browser)
    report.check_equal("the transmitter state's live setting", browser.live_setting("transmit-state"),
                       "assertive")
    report.check_equal("the holder's live setting", browser.live_setting("holder"), "assertive")
    report.check_equal("what the load logged", [entry for entry in browser.console()
                                                if "favicon" in entry or "404" in entry], [])


# The page's own clock: when the tab last came to the front (focus or
# visibility) and when the last press on Transmit came.
WATCH_APPEARING = """
window.appearing = { shown: 0, pressed: 0 };
const shown = () => { window.appearing.shown = performance.now(); };
window.addEventListener('focus', shown);
document.addEventListener('visibilitychange', shown);
document.getElementById('transmit').addEventListener('mousedown', () => {
  window.appearing.pressed = performance.now(); });
const r = document.getElementById('transmit').getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
"""


def press_at(browser, x, y):
    """A person's click at the point: one press and release, as trusted input."""
    for kind in ("mousePressed", "mouseReleased"):
        browser.driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})


def deliberate_clicks(session, radiohost, browser):
    """A click that comes within 0.5 s of the panel's tab coming back to the
    front does not key (the page's own clock says when it came); a later one
    does, and so do Enter and Space on the focused button at once."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    report = session.report
    line, server = start(session, radiohost, browser)
    panel = browser.driver.current_window_handle
    browser.driver.execute_script("window.scrollTo(0, 0);")
    x, y = browser.driver.execute_script(WATCH_APPEARING)
    browser.driver.switch_to.new_window("tab")
    browser.driver.get("about:blank")
    other = browser.driver.current_window_handle
    # A busy machine may be slower than the guard: try until a press lands
    # within it.
    landed = False
    for _ in range(8):
        browser.driver.switch_to.window(other)
        browser.driver.switch_to.window(panel)
        before = len(line.frames())
        press_at(browser, x, y)
        gap = browser.driver.execute_script(
            "return window.appearing.pressed - window.appearing.shown;")
        if gap < 1000 * harness.DELIBERATE_CLICK_SECONDS:
            landed = True
            break
        if "TX0;" in line.frames_after_quiet(before):
            browser.click("receive")
    if not report.check(landed, "no press came within 0.5 s of the tab coming back"):
        return
    report.check_equal(f"the frames after a click {gap:.0f} ms after the tab came back",
                       line.frames_after_quiet(before), [])
    report.check(browser.text("key-error").startswith("Transmit ignored a click"),
                 f"the panel says nothing of the ignored click: {browser.text('key-error')!r}")
    browser.click("transmit", deliberate=True)
    report.check("TX0;" in line.wait_for_frames("TX0;", after=before),
                 f"a deliberate click sent no TX0;: {line.frames()[before:]}")
    # The frame reaches the radio before the reply that clears the error
    # reaches the page.
    report.check_equal("the key error after the deliberate click",
                       browser.wait_for_text("key-error", ""), "")
    before = len(line.frames())
    browser.click("receive")
    line.wait_for_frames("RX0;", after=before)

    for key in (Keys.ENTER, Keys.SPACE):
        browser.driver.switch_to.window(other)
        browser.driver.switch_to.window(panel)
        before = len(line.frames())
        transmit = browser.driver.find_element(By.ID, "transmit")
        browser.driver.execute_script("arguments[0].focus();", transmit)
        transmit.send_keys(key)
        report.check("TX0;" in line.wait_for_frames("TX0;", after=before),
                     f"{key!r} on the focused Transmit sent no TX0;: {line.frames()[before:]}")
        browser.click("receive")
        line.wait_for_frames("RX0;", after=before + 1)
    browser.driver.switch_to.window(other)
    browser.driver.close()
    browser.driver.switch_to.window(panel)


def opened_by_another_origin(session, radiohost, browser):
    """A page of another origin that opens the panel keeps no handle on it."""
    report = session.report
    line, server = start(session, radiohost, browser)
    folder = session.folder("other-origin")
    with open(f"{folder}/blank.html", "w", encoding="utf-8") as page:
        page.write("<!DOCTYPE html><title>another origin</title>")
    pages = session.page_server(folder)
    first = browser.driver.current_window_handle
    browser.driver.get(pages.url("blank.html"))
    closed = browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const opened = window.open(arguments[0]);"
        "if (!opened) { done('no window opened'); return; }"
        "setTimeout(() => done(opened.closed), 3000);", server.panel_url)
    report.check_equal("the opener's handle on the panel's window (closed: none)", closed, True)
    for handle in browser.driver.window_handles:
        if handle != first:
            browser.driver.switch_to.window(handle)
            browser.driver.close()
    browser.driver.switch_to.window(first)


def stale_refusal_goes(session, radiohost, browser):
    """Refused while a line client holds the key; the refusals go when it
    goes, and the frequency field was never marked."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    report = session.report
    line, server = start(session, radiohost, browser)
    holder = server.client()
    report.check_equal("the line client's tx", holder.ask("tx"), "ok")
    browser.wait_for_text("holder", "another client")
    report.check_equal("the band while another client transmits",
                       browser.buttons_named(BAND_RECEIVE), [])
    browser.click("transmit")
    report.check_equal("the key error", browser.wait_for_text("key-error", lambda t: t != ""),
                       f"Transmit failed: {KEYED_BY_ANOTHER}")
    browser.driver.find_element(By.ID, "frequency-input").send_keys("14.25", Keys.ENTER)
    report.check_equal("the tune error", browser.wait_for_text("tune-error", lambda t: t != ""),
                       f"Tune failed: {KEYED_BY_ANOTHER}")
    report.check_equal("the frequency field's aria-invalid",
                       browser.attribute("frequency-input", "aria-invalid"), None)
    holder.close()
    report.check_equal("the key error once the holder left", browser.wait_for_text("key-error", ""),
                       "")
    report.check_equal("the tune error once the holder left", browser.wait_for_text("tune-error", ""),
                       "")
    report.check_equal("the holder", browser.text("holder"), "nobody")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def restart_shows(session, radiohost, browser):
    """The server restarts on the same port: the panel says it is not
    connected meanwhile, connects again by itself, drops the refusal made
    over the old connection, and marks the restart in the frames list."""
    report = session.report
    http = f"127.0.0.1:{free_port()}"
    line = session.radio_line()
    with session.scope():
        server = session.radio_server(radiohost, line, http=http)
        line.wait_for_frames("RX0;")
        browser.open_panel(server, report)
        holder = server.client()
        report.check_equal("the line client's tx", holder.ask("tx"), "ok")
        browser.wait_for_text("holder", "another client")
        browser.click("transmit")
        browser.wait_for_text("key-error", lambda t: t != "")
        report.check_equal("the server's exit on SIGTERM", server.stop(), 0)
        holder.close()
        seen = browser.wait_for_text("connection", lambda t: t != "connected")
        report.check(seen is not None and seen != "connected",
                     f"the panel still says {seen!r} with its server gone")
    server = session.radio_server(radiohost, line, http=http)
    report.check_equal("the panel once the server is back",
                       browser.wait_for_text("connection", "connected", seconds=15), "connected")
    report.check_equal("the refusal made before the restart", browser.wait_for_text("key-error", ""),
                       "")
    separator = harness.wait_until(lambda: browser.driver.execute_script(
        "const s = document.querySelector('#frames li.separator'); return s && s.textContent;"))
    report.check(bool(separator) and "stopped by SIGTERM" in separator,
                 f"the frames list marks no restart: {separator!r}")
    report.check_equal("a tune on the new server", server.ask("tune 7074000 1"), ["ok"])
    report.check_equal("the panel following the new server",
                       browser.wait_for_attribute("frequency", "data-hz", "7074000"), "7074000")


def time_out_told(session, radiohost, browser):
    """--tx-timeout takes the key: the page says why at once, and its next
    Transmit keys again."""
    report = session.report
    line, server = start(session, radiohost, browser, extra=("--tx-timeout", "1"))
    key_from_panel(session, line, browser)
    said = browser.wait_for_text("key-error", lambda t: "--tx-timeout" in t, seconds=4)
    report.check_equal("what the page says when the time-out takes the key", said,
                       "The transmitter was taken from this page: you kept the transmitter keyed "
                       "for more than 1 s (--tx-timeout), and it was put back to receive.")
    report.check_equal("the band", browser.text("transmit-state"), "RECEIVE")
    before = len(line.frames())
    browser.click("transmit")
    report.check("TX0;" in line.wait_for_frames("TX0;", after=before),
                 f"Transmit after the time-out sent no TX0;: {line.frames()[before:]}")
    report.check_equal("the key error after keying again",
                       browser.wait_for_text("key-error", ""), "")
    browser.click("receive")


def limits_from_the_panel(session, radiohost, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    report = session.report
    line, server = start(session, radiohost, browser, extra=("--tx-allow", TWENTY))
    report.check_equal("the ranges shown", browser.wait_for_text("tx-ranges", lambda t: "14.000" in t),
                       "14.000\u201314.350 MHz")
    from selenium.webdriver.support.ui import Select

    # Mode 1: its frame goes out with the first tune, and status knows it.
    Select(browser.driver.find_element(By.ID, "mode-select")).select_by_value("1")
    field = browser.driver.find_element(By.ID, "frequency-input")
    transmit = browser.driver.find_element(By.ID, "transmit")
    report.check_equal("Transmit before any tune is enabled", transmit.is_enabled(), False)
    for typed, hz, allowed in (("14.4", "14400000", False), ("14.2", "14200000", True)):
        field.clear()
        field.send_keys(typed, Keys.ENTER)
        browser.wait_for_attribute("frequency", "data-hz", hz)
        harness.wait_until(lambda: transmit.is_enabled() == allowed)
        report.check_equal(f"Transmit enabled on {typed} MHz", transmit.is_enabled(), allowed)
        reason = browser.text("transmit-blocked")
        if allowed:
            report.check_equal(f"the reason on {typed} MHz", reason, "")
        else:
            report.check("14.400 MHz is outside the transmit ranges" in reason,
                         f"the reason Transmit is off on {typed} MHz: {reason!r}")
    key_from_panel(session, line, browser)
    before = len(line.frames())
    field.clear()
    field.send_keys("14.4", Keys.ENTER)
    refusal = browser.wait_for_text("tune-error", lambda t: t != "")
    report.check_equal("the tune outside while keyed", refusal,
                       f"Tune failed: 14.400 MHz is outside {ALLOWED}; the transmitter is keyed "
                       "and stays on 14.200 MHz; nothing was sent")
    report.check_equal("the frequency field's aria-invalid",
                       browser.attribute("frequency-input", "aria-invalid"), "true")
    report.check_equal("the frames after the refused tune", line.frames_after_quiet(before), [])
    report.check_equal("status", server.status(),
                       f"ok frequency=14200000 mode=1 transmitting=yes tx-allow={TWENTY}")
    browser.click("receive")
    report.check_equal("the refusal of the tune once the transmitter is unkeyed",
                       browser.wait_for_text("tune-error", ""), "")


def limits_from_a_line_client(session, radiohost, browser):
    report = session.report
    line, server = start(session, radiohost, browser, extra=("--tx-allow", TWENTY))
    before = len(line.frames())
    report.check_equal("a line client's tune outside and tx", server.ask("tune 14400000 1", "tx"),
                       ["ok", f"error 14.400 MHz is outside {ALLOWED}; nothing was sent"])
    report.check_equal("the frames", line.frames_after_quiet(before), ["FA00014400000;", "MD2;"])
    report.check_equal("the panel's Transmit", browser.driver.execute_script(
        "return document.getElementById('transmit').disabled;"), True)
    report.check("outside" in browser.wait_for_text("transmit-blocked", lambda t: "outside" in t),
                 "the panel does not say why Transmit is off")


CASES = [
    Case("a live region announces at once, and the load logs no missing file",
         announced_and_quiet),
    Case("a click as the tab comes back is ignored", deliberate_clicks),
    Case("a page of another origin keeps no handle on the panel it opens",
         opened_by_another_origin),
    Case("a refusal goes once the holder left", stale_refusal_goes),
    Case("a restart shows, and the panel connects again", restart_shows),
    Case("the time-out is told at once", time_out_told),
    Case("--tx-allow from the panel", limits_from_the_panel),
    Case("--tx-allow from a line client", limits_from_a_line_client),
]


def main(session):
    radiohost = harness.radiohost_from_arguments()
    run_rows(session, SIZES, lambda session, row: receive_in_reach(session, row, radiohost))
    browser = session.browser()
    run_rows(session, CASES, lambda session, row: row.run(session, radiohost, browser))


if __name__ == "__main__":
    run_script("the panel an operator keeps open", main)
