/*
 * Opens a pseudo-terminal pair, keeps both ends open, and feeds every byte a host writes on the
 * device end into a SimulatedTransceiver, printing each decoded frame and writing the
 * transceiver's replies back. The constructor sets up both descriptors before Run can be used. Run
 * polls the controller end with a 100 ms timeout, so the stop flag is rechecked at least that
 * often. The destructor closes both descriptors.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "simulated_radio.h"
#include "simulated_transceiver.h"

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
    // grantpt and unlockpt must succeed before the device end can be opened. Each failure closes
    // the controller before throwing, because the destructor does not run for a constructor that
    // throws.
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
    // If reading the attributes fails, the line is left as it is and no error is raised.
    if (tcgetattr(device_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(device_, TCSANOW, &raw);
    }
}

PseudoTerminalRadio::~PseudoTerminalRadio() {
    close(device_);
    close(controller_);
}

void PseudoTerminalRadio::Run(std::FILE *output, const std::atomic<bool> &stop) {
    SimulatedTransceiver transceiver;
    const auto print = [output](const SimulatedTransceiver::Frame &frame,
                                const RadioDisplay &display) {
        PrintFrame(output, frame, display);
        std::fflush(output);
    };
    char buffer[4096];
    while (!stop.load()) {
        pollfd ready{controller_, POLLIN, 0};
        const int count = poll(&ready, 1, 100);
        // EINTR is treated like a timeout, so the loop goes back and rechecks the stop flag.
        if (count < 0 && errno != EINTR) {
            Fail("cannot wait for " + path_);
        }
        if (count <= 0) {
            continue;
        }
        const ssize_t received = read(controller_, buffer, sizeof buffer);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            Fail("cannot read from " + path_);
        }
        transceiver.Receive(std::string_view(buffer, static_cast<size_t>(received)), print);
        // The answers go back on the line; a host that never reads them must
        // not stall the radio, so they are dropped when the line is full.
        const std::string replies = transceiver.TakeReplies();
        if (!replies.empty()) {
            const int flags = fcntl(controller_, F_GETFL);
            // O_NONBLOCK is set only around this write and the old flags are restored afterwards;
            // whatever a short or failed write leaves unsent is dropped.
            fcntl(controller_, F_SETFL, flags | O_NONBLOCK);
            [[maybe_unused]] const ssize_t sent =
                write(controller_, replies.data(), replies.size());
            fcntl(controller_, F_SETFL, flags);
        }
    }
}

}  // namespace radiohost
