#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# (Debian's own Python: python3-selenium lives in its dist-packages.)
"""A picture of the front panel as a person sees it: radiohost serve with the
simulated radio, the panel in headless Chromium at a desktop size, and a line
client that tunes to 14,250,000 Hz in mode 1 once the panel is connected (so
that the panel lists the tune's frames); the PNG is written once the panel
shows the tune. With --phone, the first screen of a phone, 360x740, once the
panel itself has keyed the transmitter: the band at the top is then the
Receive control. Nothing is left running, however the script ends.

    scripts/panel-screenshot.py [--phone] [--radiohost PATH] [OUTPUT.png]

OUTPUT defaults to docs/images/front-panel.png (front-panel-phone.png with
--phone); PATH to the default preset's build, build/default/bin/radiohost.
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # the source tree stays as it was
sys.path.insert(0, os.path.join(ROOT, "tests", "end_to_end", "panel"))

import panel_harness as harness  # noqa: E402

WIDTH, HEIGHT = 1280, 800
PHONE_WIDTH, PHONE_HEIGHT = 360, 740


def arguments():
    parser = argparse.ArgumentParser(description="Writes a PNG of radiohost serve's front panel.")
    parser.add_argument("output", nargs="?",
                        help="the PNG to write (default: docs/images/front-panel.png, or "
                        "front-panel-phone.png with --phone)")
    parser.add_argument("--phone", action="store_true",
                        help="a phone's first screen while the panel transmits")
    parser.add_argument("--radiohost", default=os.path.join(ROOT, "build", "default", "bin",
                                                            "radiohost"),
                        help="the radiohost to run (default: build/default/bin/radiohost)")
    parsed = parser.parse_args()
    if parsed.output is None:
        name = "front-panel-phone.png" if parsed.phone else "front-panel.png"
        parsed.output = os.path.join(ROOT, "docs", "images", name)
    if not os.access(parsed.radiohost, os.X_OK):
        parser.error(f"{parsed.radiohost} is not an executable radiohost: build it first "
                     "(cmake --preset default && cmake --build build/default --target radiohost)")
    return parsed


def show_whole_page(browser):
    """A viewport of the desktop's width and the page's whole height: the
    controls below the state are in the picture too."""
    height = browser.driver.execute_script("return document.documentElement.scrollHeight;")
    browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": WIDTH, "height": max(HEIGHT, int(height)), "deviceScaleFactor": 1,
        "mobile": False})


def picture(session, radiohost, output, phone=False):
    report = session.report
    server = session.radio_server(radiohost)
    browser = session.browser(width=PHONE_WIDTH if phone else WIDTH,
                              height=PHONE_HEIGHT if phone else HEIGHT)
    browser.open_panel(server, report)
    report.check_equal("the tune", server.ask("tune 14250000 1"), ["ok"])
    shown = browser.wait_for_attribute("frequency", "data-hz", "14250000")
    if shown != "14250000" or len(harness.wait_until(lambda: len(browser.frames_listed()) >= 2
                                                     and browser.frames_listed())) < 2:
        report.fail_now(f"the panel does not show the tune: data-hz {shown!r}, "
                        f"frames {browser.frames_listed()}")
    if phone:
        browser.click("transmit", deliberate=True)
        if browser.wait_for_text("transmit-state", "TRANSMIT") != "TRANSMIT":
            report.fail_now("the panel did not key the transmitter")
        browser.driver.execute_script("window.scrollTo(0, 0);")
    # No caret blinking in the picture, and the same picture each time.
    browser.driver.execute_script("document.activeElement && document.activeElement.blur();")
    if not phone:
        show_whole_page(browser)
    written = output + ".partial.png"
    if not browser.driver.save_screenshot(written):
        report.fail_now(f"Chromium did not write {written}")
    os.replace(written, output)
    report.note(f"wrote {output}")


def main():
    parsed = arguments()
    output = os.path.abspath(parsed.output)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    harness.run_script(f"a picture of the panel in {output}",
                       lambda session: picture(session, os.path.abspath(parsed.radiohost), output,
                                               parsed.phone))


if __name__ == "__main__":
    main()
