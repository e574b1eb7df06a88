#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# (Debian's own Python: python3-selenium lives in its dist-packages.)
"""The transmitter keyed from the front panel, with a pseudo-terminal as the
radio. The page that keys holds the key: "TX0;" goes out, the panel says
TRANSMIT and "this page", and a line client's tx is refused. Whether the
page gives the key back (Receive, Escape) or goes (its tab closed, the tab
sent elsewhere, the browser killed), "RX0;" is the last frame on the line
and status says transmitting=no. And
when a line client holds the key, the panel's Transmit and Tune show the
refusal beside them, and nothing goes out. Each case has a server and a line
of its own.

    key_from_tab.py RADIOHOST
"""

import collections
import sys

# The source tree stays as it was: no __pycache__ beside the harness.
sys.dont_write_bytecode = True

import panel_harness as harness  # noqa: E402
from panel_harness import run_rows, run_script  # noqa: E402

KEYED_BY_ANOTHER = "the transmitter is keyed by another client; nothing was sent"
# The server's note when a web client goes holding the key.
ENDED_KEYED = "while holding the transmitter; it was put back to receive"

# page_stays: the page itself gives the key back, and shows that it did;
# otherwise the page goes and the server gives the key back for it.
Ending = collections.namedtuple("Ending", "name browser_of_its_own end page_stays")
Case = collections.namedtuple("Case", "name")


def close_tab(browser, first_tab):
    browser.driver.close()
    browser.driver.switch_to.window(first_tab)


def navigate_away(browser, first_tab):
    browser.driver.get("about:blank")
    close_tab(browser, first_tab)


def kill_browser(browser, first_tab):
    if not browser.browser_processes():
        raise harness.Abandon("no browser process in chromedriver's process group to kill")
    if not browser.kill():
        raise harness.Abandon("the browser's processes outlived SIGKILL to its group")


def press_receive(browser, first_tab):
    click(browser, "receive")


def press_escape_in_frequency(browser, first_tab):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.driver.find_element(By.ID, "frequency-input").send_keys(Keys.ESCAPE)


ENDINGS = [
    Ending("Receive is pressed", False, press_receive, True),
    Ending("Escape is pressed in the frequency field", False, press_escape_in_frequency, True),
    Ending("the keyed tab is closed", False, close_tab, False),
    Ending("the keyed tab goes to another page", False, navigate_away, False),
    Ending("the browser is killed (SIGKILL to its process group) while keyed", True, kill_browser,
           False),
]


def start_server(session, radiohost):
    line = session.radio_line()
    server = session.radio_server(radiohost, line)
    session.report.check_equal("the frames of the server's start", line.wait_for_frames("RX0;"),
                               ["RX0;"])
    return line, server


def click(browser, element_id):
    from selenium.webdriver.common.by import By

    browser.driver.find_element(By.ID, element_id).click()


def key_from_panel(session, line, server, browser):
    """Transmit from the panel: TX0; out, the page holds the key, a line
    client is refused."""
    report = session.report
    before = len(line.frames())
    click(browser, "transmit")
    line.wait_for_frames("TX0;", after=before)
    report.check_equal("the frames Transmit put on the line", line.frames_after_quiet(before),
                       ["TX0;"])
    report.check_equal("the panel's transmit state",
                       browser.wait_for_text("transmit-state", "TRANSMIT"), "TRANSMIT")
    report.check_equal("the panel's holder", browser.wait_for_text("holder", "this page"),
                       "this page")
    report.check_equal("the panel's key error", browser.text("key-error"), "")
    report.check_equal("a line client's tx and status while the page holds the key",
                       server.ask("tx", "status"),
                       [f"error {KEYED_BY_ANOTHER}",
                        "ok frequency=none mode=none transmitting=yes"])
    report.check_equal("the frames after the line client's tx", line.frames_after_quiet(before),
                       ["TX0;"])


def keyed_page_goes(session, row, radiohost, shared_browser):
    report = session.report
    line, server = start_server(session, radiohost)
    browser = session.browser() if row.browser_of_its_own else shared_browser
    first_tab = browser.driver.current_window_handle
    browser.driver.switch_to.new_window("tab")
    browser.open_panel(server, report)
    key_from_panel(session, line, server, browser)

    before = len(line.frames())
    row.end(browser, first_tab)
    line.wait_for_frames("RX0;", after=before)
    after = line.frames_after_quiet(before)
    report.check_equal("the frames after the key came back", after, ["RX0;"])
    report.check(line.frames()[-1:] == ["RX0;"],
                 f"the line's last frame is not RX0;: {line.frames()}")
    report.check_equal("status after the key came back", server.status(),
                       "ok frequency=none mode=none transmitting=no")
    if row.page_stays:
        report.check_equal("the panel's transmit state",
                           browser.wait_for_text("transmit-state", "RECEIVE"), "RECEIVE")
        report.check_equal("the panel's holder", browser.wait_for_text("holder", "nobody"),
                           "nobody")
        report.check_equal("the panel's key error", browser.text("key-error"), "")
        close_tab(browser, first_tab)
    else:
        report.check(server.wait_for_error(ENDED_KEYED),
                     f"the server's standard error does not say {ENDED_KEYED!r}: "
                     f"{server.errors()!r}")


def refusals_beside_controls(session, radiohost, browser):
    """A line client holds the key: the panel's Transmit and Tune are
    refused, each saying so beside it, and nothing goes out."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    report = session.report
    line, server = start_server(session, radiohost)
    browser.open_panel(server, report)
    holder = session.own(server.client())
    report.check_equal("the line client's tx", holder.ask("tx"), "ok")
    line.wait_for_frames("TX0;")
    report.check_equal("the panel's holder while a line client holds the key",
                       browser.wait_for_text("holder", "another client"), "another client")
    report.check_equal("the panel's transmit state",
                       browser.wait_for_text("transmit-state", "TRANSMIT"), "TRANSMIT")
    before = len(line.frames())

    click(browser, "transmit")
    report.check_equal("the panel's key error",
                       browser.wait_for_text("key-error", lambda text: text != ""),
                       f"Transmit failed: {KEYED_BY_ANOTHER}")
    field = browser.driver.find_element(By.ID, "frequency-input")
    field.send_keys("14.25", Keys.ENTER)
    report.check_equal("the panel's tune error",
                       browser.wait_for_text("tune-error", lambda text: text != ""),
                       f"Tune failed: {KEYED_BY_ANOTHER}")
    # The refusal is about the key, not the frequency typed.
    report.check_equal("the frequency field's aria-invalid",
                       browser.attribute("frequency-input", "aria-invalid"), None)
    report.check_equal("the frames after the panel's refused requests",
                       line.frames_after_quiet(before), [])
    report.check_equal("status after the panel's refused requests", holder.ask("status"),
                       "ok frequency=none mode=none transmitting=yes")


def main(session):
    radiohost = harness.radiohost_from_arguments()
    browser = session.browser()
    run_rows(session, ENDINGS, lambda session, row: keyed_page_goes(session, row, radiohost,
                                                                     browser))
    run_rows(session, [Case("a refusal shows beside its control")],
             lambda session, row: refusals_beside_controls(session, radiohost, browser))


if __name__ == "__main__":
    run_script("the page that keys holds the key, and however it goes RX0; goes out", main)
