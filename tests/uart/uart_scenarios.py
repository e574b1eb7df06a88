#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""radiohost on a real UART: each scenario boots a guest of its own
(uart_guest.py), runs its script there (guest/SCENARIO) and checks what
reached the far end of the port, the guest's output and QEMU's trace of
the 16550.

    uart_scenarios.py KERNEL_CACHE INITRAMFS SCENARIO

The kernel and the initramfs are made first by uart_guest.py (the CTest
fixture uart_guest_files). Reports as tests/report.sh does: "FAILED: why"
lines and status 1, or "passed: what".
UART_KEEP=1 keeps a failed guest's folder (console, trace, QEMU's log).
"""

import os
import re
import sys
import time

# Nothing is written into the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uart_guest  # noqa: E402

# The frames the driver sends, whole.
FRAME = re.compile(r"FA\d{11}|MD\d+|TX\d|RX\d")
LINE_SETTINGS = (4800, "N", 8, 2)
# How long "nothing more came" is watched for, and how long a step of the
# guest may take under emulation on a busy machine; neither times anything.
STEP_SECONDS = 60


class Report:
    def __init__(self):
        self.failures = 0

    def fail(self, why):
        print(f"FAILED: {why}", flush=True)
        self.failures += 1

    def check(self, condition, why):
        if not condition:
            self.fail(why)
        return condition


def quoted(data):
    return repr(data.decode("ascii", errors="backslashreplace"))


def pieces(data):
    """The bytes cut at each ";": (pieces ended by one, what follows the last)."""
    text = data.decode("ascii", errors="replace")
    parts = text.split(";")
    return parts[:-1], parts[-1]


def is_cut_frame(piece):
    """A piece that begins a frame and stops short, as a discard leaves one."""
    return any(re.fullmatch(pattern, piece) for pattern in (
        r"F|FA\d{0,10}", r"M|MD", r"T|TX", r"R|RX"))


def guest_status(report, guest, what):
    """The status line WHAT printed on the guest's console, or None."""
    found = re.search(rf"{what} status: (\d+)", guest.console_text())
    if not report.check(found, f"the guest printed no \"{what} status\""):
        return None
    return int(found.group(1))


def mark_time(report, guest, name):
    when = guest.wait_console(f"mark: {name}", 0)
    report.check(when is not None, f"the guest never reached the mark \"{name}\"")
    return when


def check_modem_lines_at_bytes(report, events):
    """DTR and RTS low on the wire, and the line at 4800 N 8 2, whenever a
    byte goes out."""
    mcr = 0
    settings = None
    for event in events:
        if event.kind == "mcr":
            mcr = event.value
        elif event.kind == "settings":
            settings = event.settings
        elif event.kind == "byte" and uart_guest.wire_lines(mcr):
            report.fail(f"{uart_guest.line_names(uart_guest.wire_lines(mcr))} raised while the "
                        f"byte {event.value:#04x} went out")
            return
        elif event.kind == "byte" and settings != LINE_SETTINGS:
            report.fail(f"the byte {event.value:#04x} went out at {settings}, not {LINE_SETTINGS}")
            return


def check_settings_at_first_byte(report, events):
    settings = None
    for event in events:
        if event.kind == "settings":
            settings = event.settings
        elif event.kind == "byte":
            report.check(settings == LINE_SETTINGS,
                         f"the first byte went out at {settings}, not {LINE_SETTINGS}")
            return
    report.fail("the trace shows no byte sent")


def milliseconds(interval):
    start, end, _ = interval
    return "still raised" if end is None else f"{(end - start) * 1000:.2f} ms"


# ---------------------------------------------------------------------------
# The scenarios, each with the guest it runs in and its checks.


def tune(report, guest):
    """A tune, transmit and receive: the exact bytes, at 4800 N 8 2."""
    status = guest.wait_end()
    data = guest.radio.data()
    report.check(status == 0, f"the scenario ended with {status}")
    report.check(guest_status(report, guest, "radiohost") == 0, "radiohost did not exit 0")
    report.check(data == b"FA00014250000;MD2;TX0;RX0;",
                 f"the line got {quoted(data)}, not 'FA00014250000;MD2;TX0;RX0;'")
    events = guest.trace()
    check_settings_at_first_byte(report, events)
    check_modem_lines_at_bytes(report, events)
    return "the exact frames at 4800 N 8 2, DTR and RTS low at every byte"


def pulse(report, guest):
    """The modem lines as radiohost opens and closes the port, and as the
    next program opens it."""
    status = guest.wait_end()
    report.check(status == 0, f"the scenario ended with {status}")
    events = guest.trace()
    marks = [mark_time(report, guest, name)
             for name in ("first radiohost", "second radiohost", "next opener", "end")]
    if None in marks:
        return None
    check_modem_lines_at_bytes(report, events)
    lines = []
    for name, since, until in (("first radiohost", marks[0], marks[1]),
                               ("second radiohost", marks[1], marks[2]),
                               ("next opener", marks[2], marks[3])):
        raised = uart_guest.raised_intervals(events, since, until)
        lines.append(f"{name}: " + (", ".join(
            f"{uart_guest.line_names(lines_raised)} {milliseconds((start, end, lines_raised))}"
            for start, end, lines_raised in raised) or "never raised"))
        if name == "next opener":
            # radiohost left the port so that opening it raises nothing.
            report.check(not raised, f"the {name} raised DTR or RTS: {lines[-1]}")
        else:
            # Linux raises them once as the port opens, or (the port left
            # at B0) as the speed is set; nothing else may.
            report.check(len(raised) <= 1, f"the {name} raised DTR or RTS more than once: "
                         f"{lines[-1]}")
        for start, end, _ in raised:
            report.check(end is not None and end <= until,
                         f"the {name} left DTR or RTS raised")
            # Nothing happens on the UART while the lines are up but the
            # write that lowers them: radiohost lowers them at once.
            between = [event for event in events
                       if start < event.when < (end or until) and event.kind != "mcr"]
            report.check(not between, f"the {name} held DTR or RTS up across "
                         f"{len(between)} other writes to the UART")
    report.check(uart_guest.lines_at_end(events) == 0, "DTR or RTS raised when the guest stopped")
    report.check(guest_status(report, guest, "stty") == 0, "stty -F did not exit 0")
    print("modem lines raised on the wire, per program: " + "; ".join(lines))
    return "DTR and RTS at open and close, and at the next program's open"


def stall(report, guest):
    """A keyed transmitter on a line that takes no more, then a stop:
    "RX0;" last, the cut frame closed."""
    stopping = guest.wait_console("mark: stopping", STEP_SECONDS)
    if not report.check(stopping is not None, "the guest never sent the stop"):
        return None
    report.check(not guest.radio.data(), "the radio read while paused")
    # The radio reads again: what the line still holds goes out.
    time.sleep(0.5)
    guest.radio.reading.set()
    status = guest.wait_end()
    report.check(status == 0, f"the scenario ended with {status}")
    console = guest.console_text()
    sent = re.findall(r"sent (?:before|after): .* tx:(\d+)", console)
    report.check(len(sent) == 2 and sent[0] == sent[1],
                 f"the UART's count of bytes sent moved while the radio did not read: {sent}")
    report.check(guest_status(report, guest, "radiohost") == 1, "radiohost did not exit 1 on SIGTERM")
    report.check("put back to receive" in console, "radiohost did not say it put the transmitter "
                 "back to receive")
    data = guest.radio.data()
    ended, rest = pieces(data)
    report.check(not rest, f"the line ends with {rest!r}, not with a frame's \";\"")
    report.check(ended and ended[-1] == "RX0", f"the last frame is not \"RX0;\": {quoted(data[-40:])}")
    report.check("TX0" in ended, "the transmitter was never keyed")
    report.check(len(ended) < 2000, "every tune went out: the line never stalled")
    cut = [piece for piece in ended if not FRAME.fullmatch(piece)]
    report.check(all(is_cut_frame(piece) for piece in cut), f"pieces that are no frame: {cut[:5]}")
    events = guest.trace()
    check_modem_lines_at_bytes(report, events)
    return (f"{len(ended)} frames, {len(cut)} cut and closed by \";\", \"RX0;\" last, after the "
            f"UART sent nothing for a second")


def serve(report, guest):
    """radiohost serve: a client keys and vanishes; "RX0;" follows at once."""
    status = guest.wait_end()
    report.check(status == 0, f"the scenario ended with {status}")
    vanished = mark_time(report, guest, "client vanishes")
    stopping = mark_time(report, guest, "stopping server")
    data = guest.radio.data()
    report.check(guest_status(report, guest, "server") == 0, "radiohost serve did not exit 0")
    ended, rest = pieces(data)
    report.check(not rest and ended and ended[-1] == "RX0",
                 f"the line does not end with \"RX0;\": {quoted(data)}")
    report.check("TX0" in ended, f"the client never keyed: {quoted(data)}")
    if vanished and stopping:
        # The server unkeyed when the client went, before the stop.
        before_stop = b"".join(piece for when, piece in guest.radio.pieces if when < stopping)
        keyed = before_stop.rfind(b"TX0;")
        report.check(keyed >= 0 and b"RX0;" in before_stop[keyed:],
                     f"no \"RX0;\" after \"TX0;\" before the server was stopped: {quoted(before_stop)}")
    check_modem_lines_at_bytes(report, guest.trace())
    return "\"RX0;\" once the keying client vanished, and last"


def usb(report, guest):
    """A USB serial adapter unplugged while radiohost serve holds it keyed,
    and plugged in again: "RX0;" is the first thing it gets, with no
    client asking."""
    if not report.check(guest.wait_console("mark: keyed", STEP_SECONDS), "the client never keyed"):
        return None
    report.check(guest.radio.wait_for(lambda data: b"TX0;" in data, STEP_SECONDS),
                 f"the adapter never got \"TX0;\": {quoted(guest.radio.data())}")
    guest.monitor("device_del", id="adapter")
    if not report.check(guest.wait_console("mark: adapter gone", STEP_SECONDS),
                        "the guest never saw the adapter go"):
        return None
    gone = len(guest.radio.data())
    # QEMU frees the adapter's chardev once the device is gone.
    for attempt in range(50):
        try:
            guest.monitor("device_add", driver="usb-serial", id="adapter", bus="xhci.0",
                          chardev="radio")
            break
        except uart_guest.GuestError:
            if attempt == 49:
                raise
            time.sleep(0.1)
    if not report.check(guest.wait_console("mark: adapter back", STEP_SECONDS),
                        "the guest never saw the adapter come back"):
        return None
    stopping = guest.wait_console("mark: stopping server", STEP_SECONDS)
    status = guest.wait_end()
    report.check(status == 0, f"the scenario ended with {status}")
    after = b"".join(piece for when, piece in guest.radio.pieces if stopping and when < stopping)[gone:]
    reply = re.search(r"status reply: (.*)", guest.console_text())
    report.check(reply and "transmitting=no" in reply.group(1),
                 f"status after the adapter came back: {reply.group(1) if reply else 'none'}")
    report.check(after.startswith(b"RX0;"),
                 f"the adapter's first bytes after it came back were {quoted(after)}, not \"RX0;\"")
    return "\"RX0;\" first on the adapter when it came back, before the server was stopped"


SCENARIOS = {
    "tune": (tune, {}),
    "pulse": (pulse, {}),
    "stall": (stall, {"paused": True}),
    "serve": (serve, {}),
    "usb": (usb, {"usb": True, "qmp": True}),
}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in SCENARIOS:
        print(f"usage: uart_scenarios.py KERNEL_CACHE INITRAMFS {'|'.join(SCENARIOS)}",
              file=sys.stderr)
        return 2
    cache, initramfs, name = sys.argv[1:]
    missing = uart_guest.qemu_missing()
    if missing:
        print(f"FAILED: {missing}")
        return 1
    check, options = SCENARIOS[name]
    report = Report()
    started = time.monotonic()
    try:
        kernel = uart_guest.fetch_kernel(cache)
        with uart_guest.Guest(kernel, initramfs, name, usb=options.get("usb", False),
                              qmp=options.get("qmp", False)) as guest:
            if options.get("paused"):
                guest.radio.reading.clear()
            try:
                what = check(report, guest)
            finally:
                if report.failures:
                    print("--- the guest's console:\n" + guest.console_text())
                    print("--- QEMU:\n" + guest.qemu_log())
    except (uart_guest.GuestError, OSError) as error:
        report.fail(str(error))
        what = None
    if report.failures or what is None:
        report.check(report.failures, "the scenario stopped without a result")
        return 1
    print(f"passed: {name}: {what} ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
