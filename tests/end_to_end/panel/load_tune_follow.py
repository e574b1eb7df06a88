#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# (Debian's own Python: python3-selenium lives in its dist-packages.)
"""The front panel in headless Chromium, against radiohost serve whose radio
is a pseudo-terminal: the page loads and shows the state and the line's name;
a tune typed into the panel (Enter in Frequency, or the Tune button) puts its
frames on the line and shows on the panel; a tune by a line-protocol client
shows on the panel within a second, its frames listed; a line that hangs
up shows the transmitter's state as unknown. Each case has a
server and a line of its own; the browser is shared.

    load_tune_follow.py RADIOHOST
"""

import collections
import sys

# The source tree stays as it was: no __pycache__ beside the harness.
sys.dont_write_bytecode = True

import panel_harness as harness  # noqa: E402
from panel_harness import run_rows, run_script  # noqa: E402

# A tune by another client reaches the page as events, at once: a second is
# far more than that, and far less than the panel's reconnect delays.
FOLLOW_SECONDS = 1.0

TuneCase = collections.namedtuple("TuneCase", "name submit")
Case = collections.namedtuple("Case", "name")


def submit_by_enter(browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.driver.find_element(By.ID, "frequency-input").send_keys(Keys.ENTER)


def submit_by_button(browser):
    from selenium.webdriver.common.by import By

    browser.driver.find_element(By.ID, "tune").click()


TUNE_CASES = [
    TuneCase("tune by Enter in Frequency", submit_by_enter),
    TuneCase("tune by the Tune button", submit_by_button),
]


def start_panel(session, radiohost, browser):
    """A server on a line of its own, its panel loaded and checked; returns
    the line, the server and how many frames the line had before the panel."""
    report = session.report
    line = session.radio_line()
    server = session.radio_server(radiohost, line)
    start = line.wait_for_frames("RX0;")
    report.check_equal("the frames of the server's start", start, ["RX0;"])
    browser.open_panel(server, report)
    report.check_equal("the panel's line", browser.wait_for_text("line", line.path), line.path)
    report.check_equal("the panel's transmit state", browser.text("transmit-state"), "RECEIVE")
    report.check_equal("the panel's holder", browser.wait_for_text("holder", "nobody"), "nobody")
    report.check_equal("the panel's frequency before a tune", browser.attribute("frequency", "data-hz"),
                       "")
    return line, server, len(line.frames())


def tune_from_panel(session, row, radiohost, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    report = session.report
    line, server, before = start_panel(session, radiohost, browser)
    field = browser.driver.find_element(By.ID, "frequency-input")
    field.clear()
    field.send_keys("14.25")
    Select(browser.driver.find_element(By.ID, "mode-select")).select_by_value("1")
    row.submit(browser)

    line.wait_for_frames("FA00014250000;", "MD2;", after=before)
    report.check_equal("the frames the tune put on the line", line.frames_after_quiet(before),
                       ["FA00014250000;", "MD2;"])
    report.check_equal("the panel's frequency (data-hz)",
                       browser.wait_for_attribute("frequency", "data-hz", "14250000"), "14250000")
    report.check_equal("the panel's frequency", browser.text("frequency"), "14.250.000")
    report.check_equal("the panel's mode", browser.wait_for_text("mode", "mode 1 \u00b7 MD2"),
                       "mode 1 \u00b7 MD2")
    report.check_equal("the frames the panel lists",
                       harness.wait_until(lambda: _listed(browser, 2)), ["MD2;", "FA00014250000;"])
    report.check_equal("the panel's tune error", browser.text("tune-error"), "")
    report.check_equal("status after the panel's tune", server.status(),
                       "ok frequency=14250000 mode=1 transmitting=no")


def _listed(browser, count):
    frames = browser.frames_listed()
    return frames if len(frames) >= count else None


def follow_line_client(session, radiohost, browser):
    """A line-protocol client tunes; the panel follows within a second."""
    report = session.report
    line, server, before = start_panel(session, radiohost, browser)
    report.check_equal("the line client's tune", server.ask("tune 7074000 3"), ["ok"])
    seen = browser.wait_for_attribute("frequency", "data-hz", "7074000", FOLLOW_SECONDS)
    report.check_equal(f"the panel's frequency (data-hz) {FOLLOW_SECONDS} s after the tune", seen,
                       "7074000")
    report.check_equal("the panel's mode", browser.wait_for_text("mode", "mode 3 \u00b7 MD4",
                                                                 FOLLOW_SECONDS), "mode 3 \u00b7 MD4")
    report.check_equal("the frames the panel lists",
                       harness.wait_until(lambda: _listed(browser, 2), FOLLOW_SECONDS),
                       ["MD4;", "FA00007074000;"])
    report.check_equal("the panel's mode choice, following the radio",
                       browser.driver.execute_script(
                           "return document.getElementById('mode-select').value;"), "3")
    report.check_equal("the frames on the line", line.frames_after_quiet(before),
                       ["FA00007074000;", "MD4;"])


def line_hangs_up(session, radiohost, browser):
    """The radio's line hangs up: the panel says the transmitter's state is
    unknown and what the server is doing about it, never RECEIVE."""
    report = session.report
    line, server, _ = start_panel(session, radiohost, browser)
    line.hang_up()
    shown = browser.wait_for_text("transmit-state", lambda text: text.startswith("UNKNOWN"))
    report.check_equal("the panel's transmit state once the line hung up", shown,
                       "UNKNOWN \u00b7 the server is putting it back to receive")
    report.check_equal("status once the line hung up", server.status(),
                       "ok frequency=unknown mode=unknown transmitting=unknown")


def main(session):
    radiohost = harness.radiohost_from_arguments()
    browser = session.browser()
    run_rows(session, TUNE_CASES, lambda session, row: tune_from_panel(session, row, radiohost,
                                                                        browser))
    run_rows(session, [Case("a line client's tune shows on the panel")],
             lambda session, row: follow_line_client(session, radiohost, browser))
    run_rows(session, [Case("a line that hangs up shows as unknown")],
             lambda session, row: line_hangs_up(session, radiohost, browser))


if __name__ == "__main__":
    run_script("the panel loads, tunes the radio and follows another client's tune", main)
