#include "serial_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace radiohost {
namespace {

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

}  // namespace

SerialLine::SerialLine(const std::string &device, const LineSettings &settings) : device_(device) {
    // O_NONBLOCK only while opening: a device waiting for carrier must not
    // hang the open.
    descriptor_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0) {
        Fail("cannot open", errno);
    }
    try {
        if (isatty(descriptor_) == 0) {
            throw std::runtime_error("cannot use " + device_ + ": not a terminal");
        }
        // Opening raised DTR and RTS; on many radio interfaces they key the
        // transmitter, so they go down before anything else.
        LowerModemLines();
        Configure(settings);
        const int flags = fcntl(descriptor_, F_GETFL);
        if (flags < 0 || fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            Fail("cannot set blocking mode on", errno);
        }
    } catch (...) {
        close(descriptor_);
        throw;
    }
}

SerialLine::~SerialLine() {
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

void SerialLine::LowerModemLines() {
    int lines = TIOCM_DTR | TIOCM_RTS;
    // A device without modem lines (a pseudo-terminal) refuses; that is fine.
    if (ioctl(descriptor_, TIOCMBIC, &lines) < 0 && errno != ENOTTY && errno != EINVAL) {
        Fail("cannot lower DTR and RTS on", errno);
    }
}

void SerialLine::Configure(const LineSettings &settings) {
    const speed_t speed = SpeedConstant(settings.speed);
    if (speed == 0) {
        throw std::runtime_error("cannot set " + device_ + " to " + std::to_string(settings.speed) +
                                 " bit/s: not a standard speed");
    }
    termios wanted{};
    if (tcgetattr(descriptor_, &wanted) < 0) {
        Fail("cannot read the settings of", errno);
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
        tcsetattr(descriptor_, TCSANOW, &wanted) < 0) {
        Fail("cannot configure", errno);
    }

    // tcsetattr succeeds if any one change took: read back and compare.
    termios actual{};
    if (tcgetattr(descriptor_, &actual) < 0) {
        Fail("cannot read back the settings of", errno);
    }
    constexpr tcflag_t Checked = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    if (cfgetospeed(&actual) != speed || cfgetispeed(&actual) != speed ||
        (actual.c_cflag & Checked) != (wanted.c_cflag & Checked) ||
        (actual.c_iflag & (IXON | IXOFF)) != 0 || (actual.c_oflag & OPOST) != 0 ||
        (actual.c_lflag & ICANON) != 0) {
        throw std::runtime_error("cannot use " + device_ + ": it did not take the settings " +
                                 Describe(settings));
    }
}

void SerialLine::Send(std::string_view frame) {
    // One write per frame; a partial write or a signal continues with the
    // rest, so the frame still goes out whole and in order.
    const char *next = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        const ssize_t written = write(descriptor_, next, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("cannot write to", errno);
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
}

void SerialLine::Drain() {
    while (tcdrain(descriptor_) < 0) {
        if (errno != EINTR) {
            Fail("cannot drain", errno);
        }
    }
}

void SerialLine::Fail(const std::string &what, int error) const {
    throw std::runtime_error(what + " " + device_ + ": " + std::strerror(error));
}

}  // namespace radiohost
