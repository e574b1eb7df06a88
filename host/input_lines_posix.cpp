/*
 * Reads standard input line by line on POSIX, so that a stop request can end a blocked wait. poll
 * watches the input descriptor and the stop request's wake descriptor together. Next loops in
 * order: take a whole buffered line; else, once input has ended, take the unterminated tail; else
 * check for a stop, wait, and append up to 4096 read bytes to pending_.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input_lines.h"

namespace radiohost {

bool InputLines::TakeLine(std::string &line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        // Only a line whose LF has not come yet is measured, so a line is refused once more than
        // MaxLineLength bytes gather without an end.
        if (pending_.size() > MaxLineLength) {
            throw StreamError("cannot read standard input: a line is longer than " +
                              std::to_string(MaxLineLength) + " bytes");
        }
        return false;
    }
    line.assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    return true;
}

InputLines::Result InputLines::Next(std::string &line) {
    while (true) {
        if (TakeLine(line)) {
            return Result::Line;
        }
        if (ended_) {
            if (pending_.empty()) {
                return Result::End;
            }
            line.swap(pending_);
            pending_.clear();
            return Result::Line;
        }
        if (stop_.Requested()) {
            return Result::Stopped;
        }
        pollfd ready[2] = {{descriptor_, POLLIN, 0}, {stop_.Wake(), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw StreamError(std::string("cannot wait for standard input: ") +
                              std::strerror(errno));
        }
        // Any event on the input, a hangup included, leads on to read. When only the wake
        // descriptor fired, the loop returns to the stop check.
        if (ready[0].revents == 0) {
            continue;  // the stop request woke the wait
        }
        char buffer[4096];
        const ssize_t count = read(descriptor_, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throw StreamError(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        // A read of zero bytes is end of input; the next pass then hands over or ends with
        // whatever is left in pending_.
        if (count == 0) {
            ended_ = true;
        } else {
            pending_.append(buffer, static_cast<size_t>(count));
        }
    }
}

}  // namespace radiohost
