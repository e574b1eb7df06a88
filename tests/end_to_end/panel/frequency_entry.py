#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# (Debian's own Python: python3-selenium lives in its dist-packages.)
"""The frequency as an operator enters it, in headless Chromium against
radiohost serve whose radio is a pseudo-terminal: each reading of the
Frequency field (a decimal point is MHz, a whole number kHz, a unit
overrides, spaces and thousands separators allowed) is shown before Tune and
is what Tune sends; what the panel cannot read, or what the radio cannot be
told, is refused beside the field and sends nothing. Step tuning moves the
shown frequency by the place of the digit under the keys or the wheel. Text
from the server and the person lands in the page as text.

    frequency_entry.py RADIOHOST
"""

import collections
import os
import sys

# The source tree stays as it was: no __pycache__ beside the harness.
sys.dont_write_bytecode = True

import panel_harness as harness  # noqa: E402
from panel_harness import run_rows, run_script  # noqa: E402

# typed: what the person types; shown: the preview below the field (or the
# start of the refusal); hz: what Tune sends, None for a refusal.
Reading = collections.namedtuple("Reading", "name typed shown hz")
Case = collections.namedtuple("Case", "name")

READINGS = [
    Reading("a decimal point is MHz", "14.074", "Tune sends 14.074 000 MHz", 14074000),
    Reading("a whole number is kHz", "14074", "Tune sends 14.074 000 MHz", 14074000),
    Reading("a small whole number is kHz too", "14", "Tune sends 0.014 000 MHz (14 kHz)", 14000),
    Reading("Hz as a unit", "7074000 Hz", "Tune sends 7.074 000 MHz", 7074000),
    Reading("MHz as a unit", "7.074 MHz", "Tune sends 7.074 000 MHz", 7074000),
    Reading("kHz as a unit, no blank", "7074kHz", "Tune sends 7.074 000 MHz", 7074000),
    Reading("a unit in any case", "7074 KHZ", "Tune sends 7.074 000 MHz", 7074000),
    Reading("kHz with a decimal point", "7074.5 kHz", "Tune sends 7.074 500 MHz", 7074500),
    Reading("a space between thousands", "14 074", "Tune sends 14.074 000 MHz", 14074000),
    Reading("a comma between thousands", "14,074", "Tune sends 14.074 000 MHz", 14074000),
    Reading("hertz in groups with a unit", "1,234,567 Hz", "Tune sends 1.234 567 MHz", 1234567),
    Reading("hertz grouped as the panel shows them", "14.074.000", "Tune sends 14.074 000 MHz",
            14074000),
    Reading("blanks around", "  21.2  ", "Tune sends 21.200 000 MHz", 21200000),
    Reading("the radio's highest", "999999999 Hz", "Tune sends 999.999 999 MHz", 999999999),
    Reading("not a number", "abc", 'Frequency "abc" cannot be read', None),
    Reading("negative", "-7074", 'Frequency "-7074" cannot be read', None),
    Reading("finer than a hertz", "14.0740001", 'Frequency "14.0740001" is finer than 1 Hz', None),
    Reading("above the radio in MHz", "1000 MHz", 'Frequency "1000 MHz" read as MHz is above', None),
    Reading("hertz meant, kHz read: above the radio", "14074000",
            'Frequency "14074000" read as kHz is above 999.999 999 MHz', None),
    Reading("an unknown unit", "7 GHz", 'Frequency "7 GHz" cannot be read', None),
    Reading("markup typed shows as text", "<b>7</b> MHz",
            'Frequency "<b>7</b> MHz" cannot be read', None),
]


def start(session, radiohost, browser, port=None):
    line = session.radio_line()
    server = session.radio_server(radiohost, line, extra=() if port is None else ())
    line.wait_for_frames("RX0;")
    browser.open_panel(server, session.report)
    return line, server


def reading(session, row, line, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    report = session.report
    field = browser.driver.find_element(By.ID, "frequency-input")
    report.check_equal("the frequency field's type", field.get_attribute("type"), "text")
    field.clear()
    field.send_keys(row.typed)
    report.check_equal("the field's value as typed", field.get_attribute("value"), row.typed)
    shown = browser.wait_for_text("frequency-preview", lambda text: text.startswith(row.shown))
    report.check(shown is not None and shown.startswith(row.shown),
                 f"the preview before Tune: {shown!r}, expected it to start {row.shown!r}")
    before = len(line.frames())
    field.send_keys(Keys.ENTER)
    if row.hz is None:
        error = browser.wait_for_text("tune-error", lambda text: text != "")
        report.check(error is not None and error.startswith(row.shown),
                     f"the refusal beside the field: {error!r}")
        report.check_equal("the refusal's markup (none: it is text)",
                           browser.driver.execute_script(
                               "return document.getElementById('tune-error').children.length;"), 0)
        report.check_equal("the field's aria-invalid",
                           browser.attribute("frequency-input", "aria-invalid"), "true")
        report.check_equal("the frames after a refused entry", line.frames_after_quiet(before), [])
        return
    frame = f"FA{row.hz:011d};"
    frames = line.wait_for_frames(frame, after=before)
    report.check(frame in frames, f"the frames Tune sent: {frames}, expected {frame}")
    report.check_equal("the panel's frequency (data-hz)",
                       browser.wait_for_attribute("frequency", "data-hz", str(row.hz)), str(row.hz))
    report.check_equal("the tune error", browser.text("tune-error"), "")
    report.check_equal("the field's aria-invalid",
                       browser.attribute("frequency-input", "aria-invalid"), None)


def digit(browser, place):
    from selenium.webdriver.common.by import By

    return browser.driver.find_element(By.CSS_SELECTOR, f'#frequency .digit[data-place="{place}"]')


def step_tuning(session, radiohost, browser):
    """Keys on a digit, and the wheel over one, step by its place."""
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    report = session.report
    line, server = start(session, radiohost, browser)
    report.check_equal("a line client's tune", server.ask("tune 14074000 3"), ["ok"])
    browser.wait_for_attribute("frequency", "data-hz", "14074000")
    steps = [
        ("ArrowUp on the 1 kHz digit", 3, Keys.ARROW_UP, "14075000"),
        ("ArrowDown on the 10 Hz digit", 1, Keys.ARROW_DOWN, "14074990"),
        ("ArrowUp on the 1 MHz digit", 6, Keys.ARROW_UP, "15074990"),
    ]
    for what, place, key, expected in steps:
        before = len(line.frames())
        digit(browser, place).click()
        digit(browser, place).send_keys(key)
        frame = f"FA{int(expected):011d};"
        report.check(frame in line.wait_for_frames(frame, after=before),
                     f"{what}: the frames {line.frames()[before:]}, expected {frame}")
        report.check_equal(f"{what}: the panel's frequency",
                           browser.wait_for_attribute("frequency", "data-hz", expected), expected)
        report.check_equal(f"{what}: the digit keeps the focus",
                           browser.driver.execute_script(
                               "return document.activeElement.dataset.place;"), str(place))
    # Left moves to the next digit up; two steps in a row add up.
    before = len(line.frames())
    digit(browser, 3).click()
    active = browser.driver.switch_to.active_element
    active.send_keys(Keys.ARROW_LEFT)
    browser.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
    report.check_equal("two steps down on the 10 kHz digit",
                       browser.wait_for_attribute("frequency", "data-hz", "15054990"), "15054990")
    report.check_equal("the frames of the two steps", line.frames_after_quiet(before),
                       ["FA00015064990;", "FA00015054990;"])
    # The wheel over the 100 kHz digit: away from the person is up.
    before = len(line.frames())
    ActionChains(browser.driver).scroll_from_origin(ScrollOrigin.from_element(digit(browser, 5)),
                                                    0, -100).perform()
    report.check(
        "FA00015154990;" in line.wait_for_frames("FA00015154990;", after=before),
        f"the wheel up over the 100 kHz digit: the frames {line.frames()[before:]}")
    report.check_equal("status after the steps", server.status(),
                       "ok frequency=15154990 mode=3 transmitting=no")


def server_text_is_text(session, radiohost, browser):
    """A line whose name holds markup: the page shows the name, as text."""
    report = session.report
    line = session.radio_line()
    folder = session.folder("names")
    name = os.path.join(folder, "radio<img src=x onerror=window.injected=1><b>bold</b>")
    # A slash may not be in a file's name: the markup closes nothing.
    name = name.replace("</b>", "")
    os.symlink(line.path, name)
    server = session.radio_server(radiohost, line=None, extra=("--port", name))
    browser.open_panel(server, report)
    report.check_equal("the line's name on the panel", browser.wait_for_text("line", name), name)
    report.check_equal("elements made from the name",
                       browser.driver.execute_script(
                           "return document.getElementById('line').children.length;"), 0)
    report.check_equal("script run from the name",
                       browser.driver.execute_script("return window.injected === undefined;"), True)


def main(session):
    radiohost = harness.radiohost_from_arguments()
    browser = session.browser()
    line, server = start(session, radiohost, browser)

    def one_reading(session, row):
        reading(session, row, line, browser)

    run_rows(session, READINGS, one_reading)
    run_rows(session, [Case("step tuning by the digits")],
             lambda session, row: step_tuning(session, radiohost, browser))
    run_rows(session, [Case("the server's text shows as text")],
             lambda session, row: server_text_is_text(session, radiohost, browser))


if __name__ == "__main__":
    run_script("the frequency is read as operators write it, and stepped by its digits", main)
