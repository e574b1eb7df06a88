// SPDX-License-Identifier: MIT
// Standard input on POSIX systems: poll() watches the input and the stop
// request's pipe together.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/input_lines.h"

namespace radiohost {

// Holds only the descriptor. The defaulted destructor closes nothing, so the caller keeps
// ownership.
struct InputLines::State {
    int descriptor;
};

InputLines::InputLines(int descriptor, const StopRequest &stop)
    : state_(std::make_unique<State>(State{descriptor})), stop_(stop) {}

InputLines::~InputLines() = default;

bool InputLines::ReadMore() {
    while (true) {
        if (stop_.Requested()) {
            return false;
        }
        // The second entry is the stop request's pipe, which becomes readable once Request writes
        // its byte. The byte is never drained, so the check above must return before poll would
        // wake at once forever.
        pollfd ready[2] = {{state_->descriptor, POLLIN, 0}, {stop_.Wake(), POLLIN, 0}};
        // Signals are installed without SA_RESTART, so a stop signal surfaces here as EINTR and
        // loops back to the stop check.
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowWaitFailure(std::strerror(errno));
        }
        // Only the pipe woke the wait. Looping back finds Requested() true, because the reason is
        // stored before the byte is written.
        if (ready[0].revents == 0) {
            continue;  // the stop request woke the wait
        }
        char buffer[4096];
        const ssize_t count = read(state_->descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            ThrowReadFailure(std::strerror(errno));
        }
        // A read of 0 bytes marks the end of input. Returning true lets Next hand out any
        // unterminated last line.
        if (count == 0) {
            ended_ = true;
        } else {
            pending_.append(buffer, static_cast<size_t>(count));
        }
        return true;
    }
}

}  // namespace radiohost
