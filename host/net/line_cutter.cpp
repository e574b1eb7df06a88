// SPDX-License-Identifier: MIT
#include "net/line_cutter.h"

#include <stdexcept>
#include <utility>

namespace radiohost {

LineCutter::Cut LineCutter::Next(std::string_view &input) {
    while (!input.empty()) {
        const char character = input.front();
        const auto byte = static_cast<unsigned char>(character);
        // crPending_ may come from a CR earlier in this read or at the end of the previous one.
        if (crPending_) {
            // A CR anywhere but right before the LF is foreign, as any control byte.
            if (byte != '\n') {
                refusal_ = ByteRefusal('\r');
                return Cut::Foreign;
            }
            crPending_ = false;
        }
        if (byte == '\n') {
            input.remove_prefix(1);
            return Cut::Line;
        }
        if (byte == '\r') {
            input.remove_prefix(1);
            crPending_ = true;
            continue;
        }
        if (!IsLineByte(byte)) {
            refusal_ = ByteRefusal(byte);
            return Cut::Foreign;
        }
        // The length is checked only before storing another byte. So a line of exactly
        // MaxRequestLength bytes can still end with LF, while one byte more gives TooLong without
        // taking that byte.
        if (line_.size() == MaxRequestLength) {
            return Cut::TooLong;
        }
        line_.push_back(character);
        input.remove_prefix(1);
    }
    return Cut::More;
}

std::string LineCutter::TakeLine() {
    crPending_ = false;
    return std::exchange(line_, {});
}

LineVerdict JudgeLine(std::string_view line, bool requested) {
    // HTTP lines are recognized before parsing, so they end the connection rather than being
    // answered as bad requests.
    if (IsHttpLine(line)) {
        return {LineVerdict::Kind::Http, std::nullopt, {}};
    }
    try {
        std::optional<Request> request = ParseRequest(line);
        if (!request) {
            // No request means a blank line or a comment, which the default verdict treats as
            // Nothing.
            return {};
        }
        return {LineVerdict::Kind::Run, request, {}};
    } catch (const std::invalid_argument &error) {
        return {requested ? LineVerdict::Kind::BadRequest : LineVerdict::Kind::NotARequest,
                std::nullopt, error.what()};
    }
}

std::optional<std::string_view> MessageLine(std::string_view message) {
    if (message.ends_with('\n')) {
        message.remove_suffix(1);
    }
    // A final CR is not counted against the limit, just as the line port never stores one.
    if ((message.ends_with('\r') ? message.size() - 1 : message.size()) > MaxRequestLength) {
        return std::nullopt;
    }
    return message;
}

}  // namespace radiohost
