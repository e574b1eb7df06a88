// SPDX-License-Identifier: MIT
// The pseudo-terminal radio, for Linux only despite the file's name:
// ptsname_r and cfmakeraw are the GNU C library's rather than POSIX, and so
// is O_CLOEXEC given to posix_openpt. Another POSIX system would need its
// own file.
#include "simulated/pseudo_terminal_radio.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/output_check.h"
#include "simulated/transceiver_model.h"

namespace radiohost {
namespace {

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PseudoTerminalRadio::PseudoTerminalRadio() {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0) {
        Fail("cannot create a pseudo-terminal");
    }
    if (grantpt(controller_) < 0 || unlockpt(controller_) < 0) {
        close(controller_);
        Fail("cannot unlock the pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(controller_, name, sizeof name) != 0) {
        close(controller_);
        Fail("cannot name the pseudo-terminal");
    }
    path_ = name;
    device_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device_ < 0) {
        close(controller_);
        Fail("cannot open " + path_);
    }
    // Raw from the start, so that nothing a host writes before it sets the
    // line itself is changed on the way.
    termios raw{};
    if (tcgetattr(device_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(device_, TCSANOW, &raw);
    }
}

PseudoTerminalRadio::~PseudoTerminalRadio() {
    close(device_);
    close(controller_);
}

void PseudoTerminalRadio::Run(std::FILE *output, const StopRequest &stop) {
    TransceiverModel model;
    const auto print = [output](const TransceiverModel::Frame &frame, const RadioDisplay &display) {
        std::fputs(FrameLine(frame, display).c_str(), output);
        CheckStandardOutput(output);
    };
    char buffer[4096];
    while (!stop.Requested()) {
        pollfd ready[2] = {{controller_, POLLIN, 0}, {stop.Wake(), POLLIN, 0}};
        const int count = poll(ready, 2, 1000);
        if (count < 0 && errno != EINTR) {
            Fail("cannot wait for " + path_);
        }
        if (count <= 0 || ready[0].revents == 0) {
            continue;
        }
        const ssize_t received = read(controller_, buffer, sizeof buffer);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            Fail("cannot read from " + path_);
        }
        model.Receive(std::string_view(buffer, static_cast<size_t>(received)), print);
        // The answers go back on the line; a host that never reads them must
        // not stall the radio, so they are dropped when the line is full.
        const std::string replies = model.TakeReplies();
        if (!replies.empty()) {
            const int flags = fcntl(controller_, F_GETFL);
            fcntl(controller_, F_SETFL, flags | O_NONBLOCK);
            [[maybe_unused]] const ssize_t sent =
                write(controller_, replies.data(), replies.size());
            fcntl(controller_, F_SETFL, flags);
        }
    }
}

}  // namespace radiohost
