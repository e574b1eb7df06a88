#include "serial_line_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#  include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstring>

#include "serial_line.h"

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
    bool IsPseudoTerminal(int descriptor) override {
#ifdef __linux__
        // The Unix 98 pseudo-terminals' device side: majors 136 to 143.
        struct stat status {};
        if (fstat(descriptor, &status) != 0 || !S_ISCHR(status.st_mode)) {
            return false;
        }
        const unsigned int number = major(status.st_rdev);
        return number >= 136 && number <= 143;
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

// What a refused ioctl says when the device does not have that feature.
bool NotSupported(int error) {
    return error == ENOTTY || error == EINVAL;
}

}  // namespace

SerialCalls &SystemSerialCalls() {
    static SystemCalls calls;
    return calls;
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
    : SerialLine(terminator), device_(std::move(device)), patience_(patience), calls_(calls) {
    // Not the controlling terminal: a hang-up of the radio's line must not
    // end this program. O_NONBLOCK: a device waiting for carrier must not
    // hang the open, and a blocked write must not hang the run.
    descriptor_ = calls_.Open(device_, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0) {
        const int error = errno;
        if (error == EBUSY) {
            throw LineError("cannot use " + device_ + ": busy, in use by another program (" +
                            std::strerror(error) + ")");
        }
        Fail("cannot open", error);
    }
    try {
        TakeExclusively();
        // Setting the speed may raise DTR and RTS again: they go down after.
        Configure(settings);
        LowerModemLines();
    } catch (...) {
        Release();
        throw;
    }
}

PosixSerialLine::~PosixSerialLine() {
    Release();
}

void PosixSerialLine::Release() noexcept {
    if (descriptor_ < 0) {
        return;
    }
    if (exclusive_) {
        // Another program may open the device again once this one is done,
        // even while a third keeps it open (as `radiohost simulate` does).
        calls_.Ioctl(descriptor_, TIOCNXCL, nullptr);
        exclusive_ = false;
    }
    calls_.Close(descriptor_);
    descriptor_ = -1;
}

void PosixSerialLine::TakeExclusively() {
    // The advisory lock first: it also holds against programs with the
    // privilege to open past TIOCEXCL, and until it is held this program
    // changes nothing on a device that another may be using.
    if (calls_.Flock(descriptor_, LOCK_EX | LOCK_NB) < 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw LineError("cannot use " + device_ +
                            ": busy, in use by another program (it holds a lock on it)");
        }
        Fail("cannot lock", error);
    }
    if (calls_.Ioctl(descriptor_, TIOCEXCL, nullptr) < 0) {
        const int error = errno;
        if (error == ENOTTY) {
            throw LineError("cannot use " + device_ + ": not a terminal");
        }
        throw LineError("cannot take " + device_ +
                        " for this program alone: " + std::strerror(error));
    }
    exclusive_ = true;
}

void PosixSerialLine::Configure(const LineSettings &settings) {
    const speed_t speed = SpeedConstant(settings.speed);
    if (speed == 0) {
        throw LineError("cannot set " + device_ + " to " + std::to_string(settings.speed) +
                        " bit/s: not a standard speed");
    }
    termios wanted{};
    if (calls_.GetAttributes(descriptor_, &wanted) < 0) {
        const int error = errno;
        if (error == ENOTTY) {
            throw LineError("cannot use " + device_ + ": not a terminal");
        }
        Fail("cannot read the settings of", error);
    }
    cfmakeraw(&wanted);
    wanted.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    wanted.c_cflag |= CLOCAL | CREAD | SizeFlag(settings.dataBits) | ParityFlags(settings.parity);
    if (settings.stopBits == 2) {
        wanted.c_cflag |= CSTOPB;
    }
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    if (cfsetispeed(&wanted, speed) < 0 || cfsetospeed(&wanted, speed) < 0 ||
        calls_.SetAttributes(descriptor_, wanted) < 0) {
        Fail("cannot configure", errno);
    }

    // tcsetattr succeeds if any one change took: read back and compare.
    termios actual{};
    if (calls_.GetAttributes(descriptor_, &actual) < 0) {
        Fail("cannot read back the settings of", errno);
    }
    constexpr tcflag_t Checked = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    if (cfgetospeed(&actual) != speed || cfgetispeed(&actual) != speed ||
        (actual.c_cflag & Checked) != (wanted.c_cflag & Checked) ||
        (actual.c_iflag & (IXON | IXOFF)) != 0 || (actual.c_oflag & OPOST) != 0 ||
        (actual.c_lflag & ICANON) != 0) {
        throw LineError("cannot use " + device_ + ": it did not take the settings " +
                        Describe(settings));
    }
}

void PosixSerialLine::LowerModemLines() {
    // On many radio interfaces DTR or RTS keys the transmitter: they are
    // lowered, and read back, before any frame is sent.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (calls_.Ioctl(descriptor_, TIOCMBIC, &lines) < 0) {
        const int error = errno;
        // Only a pseudo-terminal, which has no modem lines, may refuse.
        if (NotSupported(error) && calls_.IsPseudoTerminal(descriptor_)) {
            return;
        }
        throw LineError("cannot lower DTR and RTS on " + device_ + ": " + std::strerror(error) +
                        "; they may key the transmitter, so nothing was sent");
    }
    int state = 0;
    if (calls_.Ioctl(descriptor_, TIOCMGET, &state) < 0) {
        const int error = errno;
        throw LineError("cannot read back DTR and RTS on " + device_ + ": " + std::strerror(error) +
                        "; they may key the transmitter, so nothing was sent");
    }
    if ((state & (TIOCM_DTR | TIOCM_RTS)) != 0) {
        const std::string raised = (state & TIOCM_DTR) != 0 && (state & TIOCM_RTS) != 0
                                       ? "DTR and RTS"
                                   : (state & TIOCM_DTR) != 0 ? "DTR"
                                                              : "RTS";
        throw LineError("cannot use " + device_ + ": " + raised +
                        " stayed raised after lowering; they may key the transmitter, so "
                        "nothing was sent");
    }
}

void PosixSerialLine::WriteAll(std::string_view bytes, size_t &done) {
    // A short write, a signal or a full line continues with the rest, so
    // the bytes still go out whole and in order; only a failure, or a wait
    // that must give way (a stop request, or the deadline when ending),
    // ends it.
    while (done < bytes.size()) {
        const ssize_t written = calls_.Write(descriptor_, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR) {
            if (patience_.Exhausted()) {
                throw LineWaitEnded("cannot write to " + device_ + ": " + patience_.Why());
            }
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            WaitUntilWritable();
            continue;
        }
        Fail("cannot write to", error);
    }
}

void PosixSerialLine::WaitUntilWritable() {
    while (true) {
        if (patience_.Exhausted()) {
            throw LineWaitEnded("cannot write to " + device_ + ": " + patience_.Why() +
                                " while the line took no more data");
        }
        pollfd ready[2] = {{descriptor_, POLLOUT, 0}, {patience_.Wake(), POLLIN, 0}};
        const nfds_t count = ready[1].fd != StopRequest::NoWake ? 2 : 1;
        const int result = calls_.Poll(ready, count, patience_.WaitMilliseconds(1000));
        if (result < 0 && errno != EINTR) {
            Fail("cannot wait for", errno);
        }
        // Writable, or an error that the next write reports.
        if (result > 0 && ready[0].revents != 0) {
            return;
        }
    }
}

void PosixSerialLine::Drain() {
    // The bytes still queued are waited for in short steps, so that the wait
    // gives way as the patience says; tcdrain then returns at once.
    while (true) {
        int queued = 0;
        if (calls_.Ioctl(descriptor_, TIOCOUTQ, &queued) < 0) {
            const int error = errno;
            if (NotSupported(error)) {
                break;
            }
            Fail("cannot drain", error);
        }
        if (queued <= 0) {
            break;
        }
        if (patience_.Exhausted()) {
            throw LineWaitEnded("cannot drain " + device_ + ": " + patience_.Why() + " with " +
                                std::to_string(queued) + " bytes not yet sent");
        }
        pollfd wake{patience_.Wake(), POLLIN, 0};
        calls_.Poll(&wake, wake.fd != StopRequest::NoWake ? 1 : 0, patience_.WaitMilliseconds(10));
    }
    while (calls_.Drain(descriptor_) < 0) {
        const int error = errno;
        if (error != EINTR) {
            Fail("cannot drain", error);
        }
        if (patience_.Exhausted()) {
            throw LineWaitEnded("cannot drain " + device_ + ": " + patience_.Why());
        }
    }
}

void PosixSerialLine::Fail(const std::string &what, int error) const {
    throw LineError(what + " " + device_ + ": " + std::strerror(error));
}

}  // namespace radiohost
