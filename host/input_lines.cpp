/*
 * Cuts buffered standard input into lines. Next first takes a whole line already in pending_. Once
 * the input has ended, it hands over a last line that has no LF. Otherwise it reads more, unless a
 * stop was requested.
 */
#include "input_lines.h"

namespace radiohost {

bool InputLines::TakeLine(std::string &line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        if (pending_.size() > MaxLineLength) {
            throw StreamError("cannot read standard input: a line is longer than " +
                              std::to_string(MaxLineLength) + " bytes");
        }
        return false;
    }
    line.assign(pending_, 0, end);
    // Erasing the LF too makes the next find start at the following line.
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
        if (stop_.Requested() || !ReadMore()) {
            return Result::Stopped;
        }
    }
}

}  // namespace radiohost
