// SPDX-License-Identifier: MIT
// The line port's framing: a connection's bytes, as they arrive in reads of
// any size, cut into request lines. It stops at the first byte that no
// request line ever holds (a control byte other than a tab or the CR right
// before the LF, or a byte over 0x7E), and at a line too long, whatever came
// before it, so that nothing of a TLS handshake or of binary data is ever
// taken for a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/requests.h"

namespace radiohost {

class LineCutter {
public:
    enum class Cut {
        Line,     // a whole line: TakeLine() has it, without its LF or CR
        More,     // every byte given was taken; the line goes on in the next read
        Foreign,  // a byte no line holds: Refusal() words it; nothing more is cut
        TooLong,  // the line cannot fit MaxRequestLength, even if its end came now
    };

    // Takes bytes from the front of input, up to and with the LF of the next
    // line, or all of it.
    Cut Next(std::string_view &input);
    // The line just cut; the next one starts empty.
    std::string TakeLine();
    // What the line so far holds: nothing, or part of a line.
    [[nodiscard]] bool InLine() const { return !line_.empty() || crPending_; }
    // "the line holds a control byte (0x16)", after Foreign.
    [[nodiscard]] const std::string &Refusal() const { return refusal_; }

private:
    std::string line_;
    bool crPending_ = false;  // a CR ended the last read; only an LF may follow it
    std::string refusal_;
};

// What the line port does with a line cut: runs its request, or nothing
// (a blank line or a comment), answers a bad request with the parser's
// error, or ends the connection: at HTTP, and at a first line that is not
// a request (requested: a line of it was one).
struct LineVerdict {
    enum class Kind { Run, Nothing, BadRequest, Http, NotARequest };
    Kind kind = Kind::Nothing;
    std::optional<Request> request;  // Run
    std::string error;               // BadRequest and NotARequest
};
LineVerdict JudgeLine(std::string_view line, bool requested);

// The request line a WebSocket text message carries: all of it, but for
// one LF at its end. Nothing if it is longer than a request line may be.
std::optional<std::string_view> MessageLine(std::string_view message);

}  // namespace radiohost
