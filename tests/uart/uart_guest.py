#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A virtual machine with a real UART, for radiohost: Debian's kernel and its
8250 and USB-serial drivers under qemu-system-x86_64, booted straight into a
small initramfs that holds radiohost, its driver, its libraries and busybox.

- The kernel comes from Debian's linux-image-amd64 (the image package it
  depends on), fetched with `apt-get download` once and unpacked under the
  cache folder, never installed; its compressed image is unpacked here too,
  so that QEMU boots the ELF kernel directly through PVH, with no firmware
  work and no decompression under emulation.
- The guest's one 16550 (/dev/ttyS0) is the radio's port. Its far end is a
  Unix socket that the test listens on and reads with the time of each
  piece; the guest's own output goes to a virtio console (/dev/hvc0), read
  the same way, so that QEMU's trace of the serial device shows the radio's
  UART alone: every register written, with the time, and each change of
  the line settings.
- Nothing outlives the test: QEMU is killed by its id when the guest is
  done with, however the test ends, and dies with the test
  (PR_SET_PDEATHSIG) should the test itself be killed.
"""

import contextlib
import ctypes
import fcntl
import json
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"

# The kernel's modules that the guest loads, in order: the virtio console
# for the guest's own output, then USB with an xHCI controller and the
# USB-serial drivers, for the adapter that is unplugged and plugged again.
MODULES = [
    "drivers/virtio/virtio_ring.ko",
    "drivers/virtio/virtio.ko",
    "drivers/virtio/virtio_pci_modern_dev.ko",
    "drivers/virtio/virtio_pci_legacy_dev.ko",
    "drivers/virtio/virtio_pci.ko",
    "drivers/char/virtio_console.ko",
]
USB_MODULES = [
    "drivers/usb/common/usb-common.ko",
    "drivers/usb/core/usbcore.ko",
    "drivers/usb/host/xhci-hcd.ko",
    "drivers/usb/host/xhci-pci.ko",
    "drivers/usb/serial/usbserial.ko",
    "drivers/usb/serial/ftdi_sio.ko",
]

# Bounds that catch a hang; they time nothing.
BOOT_SECONDS = 180
FETCH_SECONDS = 300


class GuestError(Exception):
    """The guest could not be made or run; the message says why."""


# ---------------------------------------------------------------------------
# The kernel, fetched once into the cache folder.


def _run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=FETCH_SECONDS, **kwargs)
    if result.returncode != 0:
        raise GuestError(f"{' '.join(command)} failed (status {result.returncode}): "
                         f"{(result.stderr or result.stdout).strip()}")
    return result.stdout


def kernel_package():
    """The image package that linux-image-amd64 depends on."""
    out = _run(["apt-cache", "depends", "linux-image-amd64"])
    found = re.search(r"Depends:\s*(linux-image-[0-9][^\s]*)", out)
    if not found:
        raise GuestError("apt-cache depends linux-image-amd64 names no kernel image package "
                         "(run apt-get update)")
    return found.group(1)


def unpack_vmlinux(bzimage):
    """The ELF kernel inside a compressed x86 kernel image (xz or gzip)."""
    for magic, make in ((b"\xfd7zXZ\x00", lzma.LZMADecompressor),
                        (b"\x1f\x8b\x08\x00", lambda: zlib.decompressobj(16 + zlib.MAX_WBITS))):
        start = bzimage.find(magic)
        while start >= 0:
            try:
                elf = make().decompress(bzimage[start:])
            except (lzma.LZMAError, zlib.error):
                elf = b""
            if elf.startswith(b"\x7fELF"):
                return elf
            start = bzimage.find(magic, start + 1)
    raise GuestError("the kernel image holds no xz or gzip stream with an ELF kernel in it")


def fetch_kernel(cache):
    """The folder with vmlinux and lib/modules/VERSION/kernel/..., fetched
    and unpacked into CACHE/PACKAGE once; later calls find it there. Two
    callers at once take turns."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        package = kernel_package()
        folder = os.path.join(cache, package)
        if os.path.exists(os.path.join(folder, "ready")):
            return folder
        shutil.rmtree(folder, ignore_errors=True)
        work = tempfile.mkdtemp(dir=cache, prefix="fetch-")
        try:
            # apt-get runs the download as _apt where it can write the folder.
            os.chmod(work, 0o777)
            try:
                _run(["apt-get", "download", package], cwd=work)
            except GuestError:
                if os.geteuid() != 0:
                    raise
                _run(["apt-get", "update", "-q"])
                _run(["apt-get", "download", package], cwd=work)
            debs = [name for name in os.listdir(work) if name.endswith(".deb")]
            if len(debs) != 1:
                raise GuestError(f"apt-get download {package} left {len(debs)} packages, not one")
            tree = os.path.join(work, "tree")
            _run(["dpkg-deb", "-x", os.path.join(work, debs[0]), tree])
            images = [name for name in os.listdir(os.path.join(tree, "boot"))
                      if name.startswith("vmlinuz-")]
            if len(images) != 1:
                raise GuestError(f"{package} holds {len(images)} kernel images, not one")
            version = images[0][len("vmlinuz-"):]
            with open(os.path.join(tree, "boot", images[0]), "rb") as image:
                elf = unpack_vmlinux(image.read())
            staged = os.path.join(work, "kernel")
            os.makedirs(staged)
            with open(os.path.join(staged, "vmlinux"), "wb") as out:
                out.write(elf)
            modules = os.path.join(tree, "lib", "modules", version, "kernel")
            for module in MODULES + USB_MODULES:
                target = os.path.join(staged, "modules", module)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(os.path.join(modules, module), target)
            with open(os.path.join(staged, "version"), "w") as out:
                out.write(version + "\n")
            open(os.path.join(staged, "ready"), "w").close()
            os.rename(staged, folder)
            # An earlier kernel, which the archive no longer names, goes.
            for name in os.listdir(cache):
                if name.startswith("linux-image-") and name != package:
                    shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return folder


# ---------------------------------------------------------------------------
# The initramfs: a newc cpio archive, written here.


class Cpio:
    def __init__(self, out):
        self.out = out
        self.inode = 1
        self.seen = set()

    def _entry(self, name, mode, data=b"", nlink=1):
        header = "070701" + "".join(f"{value:08x}" for value in (
            self.inode, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
        self.inode += 1
        self.out.write(header.encode() + name.encode() + b"\0")
        self._pad()
        self.out.write(data)
        self._pad()

    def _pad(self):
        self.out.write(b"\0" * (-self.out.tell() % 4))

    def folder(self, name):
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            if path not in self.seen:
                self.seen.add(path)
                self._entry(path, stat.S_IFDIR | 0o755, nlink=2)

    def file(self, name, data, mode=0o755):
        name = name.strip("/")
        if "/" in name:
            self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, data)

    def link(self, name, target):
        name = name.strip("/")
        if "/" in name:
            self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def close(self):
        self._entry("TRAILER!!!", 0)


def libraries(program):
    """Every shared library that PROGRAM loads, the loader too, as ldd sees them."""
    found = []
    for line in _run(["ldd", program]).splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match:
            found.append(match.group(1))
    return found


def make_initramfs(out_path, radiohost, kernel):
    """The guest's initramfs: busybox, radiohost with the driver beside it
    and their libraries, the modules, /init and the scenarios' scripts."""
    driver = os.path.join(os.path.dirname(radiohost), "libradiodriver.so")
    if not os.path.exists(driver):
        raise GuestError(f"no driver beside {radiohost}: {driver}")
    partial = out_path + ".partial"
    with open(partial, "wb") as out:
        archive = Cpio(out)
        for folder in ("dev", "proc", "sys", "tmp", "run", "bin"):
            archive.folder(folder)
        with open(BUSYBOX, "rb") as busybox:
            archive.file("bin/busybox", busybox.read())
        archive.link("bin/sh", "busybox")
        with open(os.path.join(HERE, "guest", "init"), "rb") as init:
            archive.file("init", init.read())
        for name in sorted(os.listdir(os.path.join(HERE, "guest"))):
            if name != "init":
                with open(os.path.join(HERE, "guest", name), "rb") as script:
                    archive.file("scenarios/" + name, script.read())
        for program in (radiohost, driver):
            with open(program, "rb") as data:
                archive.file("radiohost/" + os.path.basename(program), data.read())
        for library in sorted(set(libraries(radiohost) + libraries(driver))):
            with open(library, "rb") as data:
                archive.file(library, data.read())
        with open(os.path.join(kernel, "version")) as version:
            archive.file("modules/version", version.read().encode(), 0o644)
        order = []
        for module in MODULES + USB_MODULES:
            name = "modules/" + os.path.basename(module)
            with open(os.path.join(kernel, "modules", module), "rb") as data:
                archive.file(name, data.read(), 0o644)
            order.append(("usb " if module in USB_MODULES else "base ") + "/" + name)
        archive.file("modules/order", ("\n".join(order) + "\n").encode(), 0o644)
        archive.close()
    os.rename(partial, out_path)


def prepare(cache, radiohost, initramfs):
    """The kernel fetched (or found) and the initramfs made: what every
    guest boots."""
    kernel = fetch_kernel(cache)
    os.makedirs(os.path.dirname(os.path.abspath(initramfs)), exist_ok=True)
    make_initramfs(initramfs, radiohost, kernel)
    return kernel


# ---------------------------------------------------------------------------
# What the far end of a socket received, with the time of each piece.


class Receiver:
    """Accepts QEMU's connection to a Unix socket and reads it on a thread,
    or not while paused: a radio that stops reading."""

    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.pieces = []  # (time, bytes)
        self.lock = threading.Condition()
        self.reading = threading.Event()
        self.reading.set()
        self.ended = False
        self.connection = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        self.listener.settimeout(BOOT_SECONDS)
        try:
            self.connection, _ = self.listener.accept()
        except OSError:
            return self._end()
        # A small buffer, so that a radio that stops reading is felt soon.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        while True:
            self.reading.wait()
            try:
                data = self.connection.recv(4096)
            except OSError:
                data = b""
            if not data:
                return self._end()
            with self.lock:
                self.pieces.append((time.time(), data))
                self.lock.notify_all()

    def _end(self):
        with self.lock:
            self.ended = True
            self.lock.notify_all()

    def data(self):
        with self.lock:
            return b"".join(piece for _, piece in self.pieces)

    def wait_for(self, predicate, seconds):
        """Waits until PREDICATE(all data so far) holds; its last value."""
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                data = b"".join(piece for _, piece in self.pieces)
                if predicate(data) or self.ended:
                    return predicate(data)
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)

    def close(self):
        for end in (self.connection, self.listener):
            if end is not None:
                with contextlib.suppress(OSError):
                    end.close()


# ---------------------------------------------------------------------------
# The trace of the 16550, as QEMU's serial_* events give it.

UART_THR, UART_LCR, UART_MCR = 0, 3, 4
MCR_DTR, MCR_RTS, MCR_LOOP = 0x01, 0x02, 0x10
LCR_DLAB = 0x80

TRACE_LINE = re.compile(r"^\d+@(\d+\.\d+):(serial_\w+) (.*)$")


class TraceEvent:
    def __init__(self, when, kind, address=None, value=None, settings=None):
        self.when = when
        self.kind = kind  # "byte", "mcr", "settings"
        self.address = address
        self.value = value
        self.settings = settings  # (baud, parity, data, stop)


def read_trace(path):
    """The events that matter on the wire: each byte sent, each write of
    the modem control register, each change of the line settings."""
    events = []
    lcr = 0
    with open(path, errors="replace") as trace:
        for line in trace:
            match = TRACE_LINE.match(line.strip())
            if not match:
                continue
            when, name, rest = float(match.group(1)), match.group(2), match.group(3)
            if name == "serial_update_parameters":
                fields = {key: value for key, _, value in re.findall(r"(\w+)=('?)(\w+)\2", rest)}
                events.append(TraceEvent(when, "settings", settings=(
                    int(fields["baudrate"]), fields["parity"], int(fields["data"]), int(fields["stop"]))))
                continue
            if name != "serial_write":
                continue
            write = re.search(r"addr 0x([0-9a-f]+) val 0x([0-9a-f]+)", rest)
            if not write:
                continue
            address, value = int(write.group(1), 16), int(write.group(2), 16)
            if address == UART_LCR:
                lcr = value
            elif address == UART_MCR:
                events.append(TraceEvent(when, "mcr", address, value))
            elif address == UART_THR and not lcr & LCR_DLAB:
                events.append(TraceEvent(when, "byte", address, value))
    return events


def wire_lines(mcr):
    """The modem lines raised on the wire by a value of the modem control
    register: none in loopback, where the outputs stay inside the chip."""
    if mcr & MCR_LOOP:
        return 0
    return mcr & (MCR_DTR | MCR_RTS)


def raised_intervals(events, since=0.0, until=float("inf")):
    """Each stretch of time in [since, until] with DTR or RTS raised on the
    wire: (start, end, lines), end None while still raised at the end."""
    intervals = []
    current = None
    for event in events:
        if event.kind != "mcr":
            continue
        lines = wire_lines(event.value)
        if lines and current is None:
            current = [event.when, None, lines]
        elif current is not None:
            if lines:
                current[2] |= lines
            else:
                current[1] = event.when
                intervals.append(tuple(current))
                current = None
    if current is not None:
        intervals.append(tuple(current))
    return [interval for interval in intervals
            if interval[0] >= since and interval[0] <= until]


def lines_at_end(events):
    mcr = [event for event in events if event.kind == "mcr"]
    return wire_lines(mcr[-1].value) if mcr else 0


def line_names(lines):
    return " and ".join(name for bit, name in ((MCR_DTR, "DTR"), (MCR_RTS, "RTS")) if lines & bit)


# ---------------------------------------------------------------------------
# One guest.

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Guest:
    """A guest that runs one scenario script (guest/SCENARIO) and powers
    off. Use as a context manager: the guest is killed on the way out."""

    def __init__(self, kernel, initramfs, scenario, usb=False, qmp=False):
        self.folder = tempfile.mkdtemp(prefix=f"uart-{scenario}-")
        self.scenario = scenario
        self.radio = Receiver(os.path.join(self.folder, "radio.sock"))
        self.console = Receiver(os.path.join(self.folder, "console.sock"))
        self.trace_path = os.path.join(self.folder, "trace.log")
        self.qmp_path = os.path.join(self.folder, "qmp.sock") if qmp else None
        self.usb = usb
        self.kernel = kernel
        self.initramfs = initramfs
        self.process = None
        self.qmp = None
        self.started = None

    def command(self):
        events = os.path.join(self.folder, "events")
        with open(events, "w") as out:
            out.write("serial_write\nserial_update_parameters\n")
        # The guest runs nothing but the test's programs: the kernel's
        # defences against speculation, costly under emulation, are off.
        append = f"quiet panic=-1 mitigations=off rdinit=/init scenario={self.scenario}"
        if self.usb:
            append += " usb=1"
        command = [
            QEMU, "-machine", "pc", "-accel", "tcg", "-m", "256", "-smp", "1",
            "-nodefaults", "-no-reboot", "-display", "none",
            "-kernel", os.path.join(self.kernel, "vmlinux"), "-initrd", self.initramfs,
            "-append", append, "-msg", "timestamp=on",
            "-chardev", f"socket,id=console,path={self.console.path}",
            "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=console",
            "-chardev", f"socket,id=radio,path={self.radio.path}",
            "-trace", f"events={events},file={self.trace_path}",
        ]
        if self.usb:
            command += ["-device", "qemu-xhci,id=xhci",
                        "-device", "usb-serial,id=adapter,bus=xhci.0,chardev=radio"]
        else:
            command += ["-serial", "chardev:radio"]
        if self.qmp_path:
            command += ["-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        return command

    def __enter__(self):
        self.radio.start()
        self.console.start()
        self.started = time.time()
        self.log = open(os.path.join(self.folder, "qemu.log"), "w")
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        return self

    def __exit__(self, *exception):
        if self.process and self.process.poll() is None:
            self.process.kill()
        if self.process:
            self.process.wait()
        self.log.close()
        if self.qmp:
            self.qmp.close()
        self.radio.close()
        self.console.close()
        if os.environ.get("UART_KEEP"):
            print(f"guest's files kept in {self.folder}")
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def console_text(self):
        return self.console.data().decode(errors="replace")

    def wait_console(self, text, seconds=BOOT_SECONDS):
        """Waits for TEXT on the guest's console; the time it came, or None."""
        if not self.console.wait_for(lambda data: text.encode() in data, seconds):
            return None
        with self.console.lock:
            seen = b""
            for when, piece in self.console.pieces:
                seen += piece
                if text.encode() in seen:
                    return when
        return None

    def wait_end(self, seconds=BOOT_SECONDS):
        """Waits for the guest to power off; its scenario's status, or None."""
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        # The console's last words, until QEMU's end closes it.
        self.console.wait_for(lambda data: False, 2)
        found = re.search(r"scenario ended: (\d+)", self.console_text())
        return int(found.group(1)) if found else None

    def trace(self):
        return read_trace(self.trace_path)

    def qemu_log(self):
        with open(os.path.join(self.folder, "qemu.log"), errors="replace") as log:
            return log.read()

    # QEMU's monitor, QMP.
    def monitor(self, command, **arguments):
        if self.qmp is None:
            self.qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.qmp.settimeout(10)
            self.qmp.connect(self.qmp_path)
            self.qmp_file = self.qmp.makefile("rwb")
            self._qmp_reply()  # the greeting
            self.monitor("qmp_capabilities")
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.qmp_file.write(json.dumps(message).encode() + b"\n")
        self.qmp_file.flush()
        return self._qmp_reply()

    def _qmp_reply(self):
        while True:
            line = self.qmp_file.readline()
            if not line:
                raise GuestError("QEMU's monitor closed")
            reply = json.loads(line)
            if "event" in reply:
                continue
            if "error" in reply:
                raise GuestError(f"QEMU's monitor refused: {reply['error'].get('desc')}")
            return reply.get("return", reply)


def qemu_missing():
    """Why no guest can run here, or None."""
    for program in (QEMU, BUSYBOX, "apt-get", "dpkg-deb", "ldd"):
        if shutil.which(program) is None and not os.path.exists(program):
            return f"{program} is not installed (scripts/setup.sh test installs it)"
    return None


if __name__ == "__main__":
    # uart_guest.py CACHE [RADIOHOST INITRAMFS]: fetch the kernel (once), and
    # make the initramfs.
    if len(sys.argv) not in (2, 4):
        print("usage: uart_guest.py CACHE [RADIOHOST INITRAMFS]", file=sys.stderr)
        sys.exit(2)
    missing = qemu_missing()
    if missing:
        print(f"FAILED: {missing}")
        sys.exit(1)
    try:
        started = time.monotonic()
        folder = prepare(*sys.argv[1:]) if len(sys.argv) == 4 else fetch_kernel(sys.argv[1])
        with open(os.path.join(folder, "version")) as version:
            kernel_version = version.read().strip()
        made = " and initramfs" if len(sys.argv) == 4 else ""
        print(f"passed: kernel {kernel_version}{made} ready in {time.monotonic() - started:.1f} s")
    except (GuestError, OSError, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        sys.exit(1)
