// SPDX-License-Identifier: MIT
#include "base/input_lines.h"

#include <algorithm>

namespace radiohost {

void InputLines::ThrowReadFailure(const std::string &reason) {
    throw StreamError("cannot read standard input: " + reason);
}

void InputLines::ThrowWaitFailure(const std::string &reason) {
    throw StreamError("cannot wait for standard input: " + reason);
}

bool InputLines::TakeLine(std::string &line) {
    const size_t end = pending_.find('\n');
    // The first line, or what has come of it: too long whether or not its
    // newline came in the same read, so that how the reads fell never
    // decides.
    if (std::min(end, pending_.size()) > MaxLineLength) {
        ThrowReadFailure("a line is longer than " + std::to_string(MaxLineLength) + " bytes");
    }
    if (end == std::string::npos) {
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
        if (stop_.Requested() || !ReadMore()) {
            return Result::Stopped;
        }
    }
}

}  // namespace radiohost
