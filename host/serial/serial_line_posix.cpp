// SPDX-License-Identifier: MIT
// The serial line on Linux. Linux's own facts here: the majors of its
// pseudo-terminals (which have no modem lines), and <sys/sysmacros.h>; on
// another POSIX system no device counts as a pseudo-terminal.
#include "serial/serial_line_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#  include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/stop_request.h"
#include "serial/serial_line.h"

namespace radiohost {
namespace {

class SystemCalls final : public SerialCalls {
public:
    int Open(const std::string &path, int flags) override { return open(path.c_str(), flags); }
    int Close(int descriptor) override { return close(descriptor); }
    int Flock(int descriptor, int operation) override { return flock(descriptor, operation); }
    int Ioctl(int descriptor, unsigned long request, int *argument) override {
        return ioctl(descriptor, request, argument);
    }
    int GetAttributes(int descriptor, termios *attributes) override {
        return tcgetattr(descriptor, attributes);
    }
    int SetAttributes(int descriptor, const termios &attributes) override {
        return tcsetattr(descriptor, TCSANOW, &attributes);
    }
    ssize_t Write(int descriptor, const char *bytes, size_t count) override {
        return write(descriptor, bytes, count);
    }
    int Poll(pollfd *descriptors, nfds_t count, int milliseconds) override {
        return poll(descriptors, count, milliseconds);
    }
    int Drain(int descriptor) override { return tcdrain(descriptor); }
    int Flush(int descriptor, int queue) override { return tcflush(descriptor, queue); }
    bool IsPseudoTerminal(int descriptor) override {
#ifdef __linux__
        // The Unix 98 pseudo-terminals' device side: majors 136 to 143.
        struct stat status {};
        if (fstat(descriptor, &status) != 0 || !S_ISCHR(status.st_mode)) {
            return false;
        }
        return IsPseudoTerminalMajor(major(status.st_rdev));
#else
        (void)descriptor;
        return false;
#endif
    }
};

tcflag_t SizeFlag(unsigned dataBits) {
    switch (dataBits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

tcflag_t ParityFlags(Parity parity) {
    switch (parity) {
        case Parity::Even: return PARENB;
        case Parity::Odd: return PARENB | PARODD;
        case Parity::None: break;
    }
    return 0;
}

// The errno of the last call, as the shared line takes it.
SerialLine::ErrorCode LastError() {
    return static_cast<SerialLine::ErrorCode>(errno);
}

}  // namespace

SerialCalls &SystemSerialCalls() {
    static SystemCalls calls;
    return calls;
}

bool IsPseudoTerminalMajor(unsigned major) {
    return major >= 136 && major <= 143;
}

speed_t SpeedConstant(unsigned speed) {
    switch (speed) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default: return 0;
    }
}

std::unique_ptr<FrameSink> OpenSerialLine(const std::string &device, const LineSettings &settings,
                                          int32_t terminator, const Patience &patience) {
    return std::make_unique<PosixSerialLine>(device, settings, terminator, patience);
}

PosixSerialLine::PosixSerialLine(std::string device, const LineSettings &settings,
                                 int32_t terminator, const Patience &patience, SerialCalls &calls)
    : SerialLine(std::move(device), terminator, patience), calls_(calls) {
    Open(settings);
}

PosixSerialLine::~PosixSerialLine() {
    Release();
}

SerialLine::ErrorCode PosixSerialLine::OpenDevice() {
    // Not the controlling terminal: a hang-up of the radio's line must not
    // end this program. O_NONBLOCK: a device waiting for carrier must not
    // hang the open, and a blocked write must not hang the run.
    descriptor_ = calls_.Open(Device(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return descriptor_ < 0 ? LastError() : 0;
}

void PosixSerialLine::Release() noexcept {
    if (descriptor_ < 0) {
        return;
    }
    if (hasModemLines_ && !failed_ && Drained()) {
        LeaveModemLinesDown();
    }
    if (exclusive_) {
        // Another program may open the device again once this one is done,
        // even while a third keeps it open (as `radiohost simulate` does).
        calls_.Ioctl(descriptor_, TIOCNXCL, nullptr);
        exclusive_ = false;
    }
    if (Stalled()) {
        // Closing waits for the queue to empty (for half a minute on a
        // UART), and a line that took no data will not empty it.
        DiscardQueued();
    }
    calls_.Close(descriptor_);
    descriptor_ = -1;
}

void PosixSerialLine::TakeForThisProgram() {
    // The advisory lock first: it also holds against programs with the
    // privilege to open past TIOCEXCL, and until it is held this program
    // changes nothing on a device that another may be using.
    if (calls_.Flock(descriptor_, LOCK_EX | LOCK_NB) < 0) {
        const ErrorCode error = LastError();
        if (error == EWOULDBLOCK) {
            ThrowBusy("it holds a lock on it");
        }
        ThrowFailure("cannot lock", error);
    }
    // Opening raised DTR and RTS (unless the device's saved speed is B0),
    // and on many interfaces they key the transmitter: down at once, now
    // that no other program is using the device. A refusal is the checked
    // lowering's to report, after the line settings.
    int lines = TIOCM_DTR | TIOCM_RTS;
    calls_.Ioctl(descriptor_, TIOCMBIC, &lines);
    if (calls_.Ioctl(descriptor_, TIOCEXCL, nullptr) < 0) {
        const ErrorCode error = LastError();
        if (const std::string notALine = NotALine(error); !notALine.empty()) {
            ThrowUnusable(notALine);
        }
        throw LineError("cannot take " + Device() + " for this program alone: " + ErrorText(error));
    }
    exclusive_ = true;
}

SerialLine::ErrorCode PosixSerialLine::ReadSettings() {
    return calls_.GetAttributes(descriptor_, &wanted_) < 0 ? LastError() : 0;
}

SerialLine::ErrorCode PosixSerialLine::WriteSettings(const LineSettings &settings) {
    speed_ = SpeedConstant(settings.speed);
    if (speed_ == 0) {
        throw LineError("cannot set " + Device() + " to " + std::to_string(settings.speed) +
                        " bit/s: not a standard speed");
    }
    // Raw, whatever an earlier program left: no flow control of any kind,
    // no hang-up on close, the modem's status lines ignored.
    cfmakeraw(&wanted_);
    wanted_.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    wanted_.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    wanted_.c_cflag |= CLOCAL | CREAD | SizeFlag(settings.dataBits) | ParityFlags(settings.parity);
    if (settings.stopBits == 2) {
        wanted_.c_cflag |= CSTOPB;
    }
    wanted_.c_cc[VMIN] = 1;
    wanted_.c_cc[VTIME] = 0;
    if (cfsetispeed(&wanted_, speed_) < 0 || cfsetospeed(&wanted_, speed_) < 0 ||
        calls_.SetAttributes(descriptor_, wanted_) < 0) {
        return LastError();
    }
    return 0;
}

SerialLine::ErrorCode PosixSerialLine::ReadBackSettings() {
    // tcsetattr succeeds if any one change took.
    return calls_.GetAttributes(descriptor_, &actual_) < 0 ? LastError() : 0;
}

bool PosixSerialLine::TookSettings() const {
    constexpr tcflag_t Checked = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    return cfgetospeed(&actual_) == speed_ && cfgetispeed(&actual_) == speed_ &&
           (actual_.c_cflag & Checked) == (wanted_.c_cflag & Checked) &&
           (actual_.c_iflag & (IXON | IXOFF)) == 0 && (actual_.c_oflag & OPOST) == 0 &&
           (actual_.c_lflag & ICANON) == 0;
}

void PosixSerialLine::LeaveModemLinesDown() noexcept {
    // Linux keeps a serial port's settings from one open to the next, and
    // raises DTR and RTS on every open unless the saved speed is B0: the
    // next program that merely opens the port (to read its settings, say)
    // then keys nothing. Setting B0 also drops DTR and RTS; HUPCL drops them
    // at the close of a program that sets a speed. Only once every byte has
    // left: B0 sets the UART's divisor as well.
    termios left = actual_;
    cfsetispeed(&left, B0);
    cfsetospeed(&left, B0);
    left.c_cflag |= HUPCL;
    calls_.SetAttributes(descriptor_, left);
}

SerialLine::ModemReply PosixSerialLine::LowerModemLinesCalls() {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (calls_.Ioctl(descriptor_, TIOCMBIC, &lines) == 0) {
        // A pseudo-terminal that takes the call still has no lines to key.
        hasModemLines_ = !calls_.IsPseudoTerminal(descriptor_);
        return {};
    }
    const ErrorCode error = LastError();
    // A pseudo-terminal, which has no modem lines, refuses them as a
    // feature it lacks; nothing else may.
    if (NotSupported(error) && calls_.IsPseudoTerminal(descriptor_)) {
        return {ModemAnswer::NoModemLines};
    }
    return {ModemAnswer::Failed, error};
}

SerialLine::ModemReply PosixSerialLine::ReadModemLines(RaisedModemLines &raised) {
    int state = 0;
    if (calls_.Ioctl(descriptor_, TIOCMGET, &state) < 0) {
        return {ModemAnswer::Failed, LastError()};
    }
    raised.dtr = (state & TIOCM_DTR) != 0;
    raised.rts = (state & TIOCM_RTS) != 0;
    return {};
}

void PosixSerialLine::WriteAll(std::string_view bytes, size_t &done) {
    // A short write, a signal or a full line continues with the rest, so
    // the bytes still go out whole and in order; only a failure, a wait
    // that must give way (a stop request, or the deadline when ending), or
    // one past the patience's bound ends it.
    while (done < bytes.size()) {
        const ssize_t written = calls_.Write(descriptor_, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        const ErrorCode error = written < 0 ? LastError() : EAGAIN;
        if (Interrupted(error)) {
            GiveWayWhileWriting();
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            WaitUntilWritable();
            continue;
        }
        failed_ = true;
        ThrowWriteFailure(error);
    }
}

void PosixSerialLine::WaitUntilWritable() {
    while (true) {
        GiveWayWhileTheLineIsFull();
        const Patience &patience = LinePatience();
        pollfd ready[2] = {{descriptor_, POLLOUT, 0}, {patience.Wake(), POLLIN, 0}};
        const nfds_t count = ready[1].fd != StopRequest::NoWake ? 2 : 1;
        const int result = calls_.Poll(ready, count, patience.WaitMilliseconds(1000));
        if (result < 0 && errno != EINTR) {
            ThrowFailure("cannot wait for", LastError());
        }
        // Writable, or an error that the next write reports.
        if (result > 0 && ready[0].revents != 0) {
            return;
        }
    }
}

SerialLine::ErrorCode PosixSerialLine::QueuedBytes(size_t &queued) {
    int count = 0;
    if (calls_.Ioctl(descriptor_, TIOCOUTQ, &count) < 0) {
        return LastError();
    }
    queued = static_cast<size_t>(std::max(count, 0));
    return 0;
}

void PosixSerialLine::WaitSlice(int milliseconds) {
    pollfd wake{LinePatience().Wake(), POLLIN, 0};
    calls_.Poll(&wake, wake.fd != StopRequest::NoWake ? 1 : 0, milliseconds);
}

SerialLine::ErrorCode PosixSerialLine::FinalDrain() {
    return calls_.Drain(descriptor_) < 0 ? LastError() : 0;
}

void PosixSerialLine::DiscardQueued() noexcept {
    if (descriptor_ >= 0) {
        calls_.Flush(descriptor_, TCOFLUSH);
    }
}

bool PosixSerialLine::LineHungUp() noexcept {
    if (descriptor_ < 0) {
        return true;
    }
    // No events asked for: poll reports a hang-up and an error all the same,
    // and a radio's replies waiting to be read do not count.
    pollfd watched{descriptor_, 0, 0};
    const int ready = calls_.Poll(&watched, 1, 0);
    const bool hungUp = ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // Gone or broken, as after a failed write: it is only closed.
    failed_ = failed_ || hungUp;
    return hungUp;
}

std::string PosixSerialLine::ErrorText(ErrorCode error) const {
    return std::strerror(static_cast<int>(error));
}

bool PosixSerialLine::InUseElsewhere(ErrorCode error) const {
    return error == EBUSY;
}

std::string PosixSerialLine::NotALine(ErrorCode error) const {
    return error == ENOTTY ? "not a terminal" : "";
}

bool PosixSerialLine::NotSupported(ErrorCode error) const {
    // What a refused ioctl says when the device does not have that feature.
    return error == ENOTTY || error == EINVAL;
}

bool PosixSerialLine::Interrupted(ErrorCode error) const {
    return error == EINTR;
}

}  // namespace radiohost
