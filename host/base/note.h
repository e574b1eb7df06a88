// SPDX-License-Identifier: MIT
// The one way radiohost writes a line for a person: "radiohost: " and the
// text on the stream given (standard error, most often), flushed at once, so
// that it can be told from what the driver or the shell says.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace radiohost {

// Nothing for a null stream: a caller that wants no notes passes none.
inline void WriteNote(std::FILE *stream, std::string_view text) {
    if (stream == nullptr) {
        return;
    }
    std::fprintf(stream, "radiohost: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stream);
}

// Text from a client, fit to quote in a note: in double quotes, its own
// double quotes and backslashes escaped with a backslash, a CR shown as
// \r, anything else outside printable ASCII a "?", cut short with "...".
// The note stays one line whose quote ends where the client's text does.
inline std::string QuotedForNote(std::string_view text) {
    constexpr size_t Longest = 60;
    std::string quoted = "\"";
    for (const char character : text.substr(0, Longest)) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '"' || character == '\\') {
            quoted.push_back('\\');
            quoted.push_back(character);
        } else if (character == '\r') {
            quoted += "\\r";
        } else {
            quoted += byte >= 0x20 && byte < 0x7F ? character : '?';
        }
    }
    return quoted + (text.size() > Longest ? "...\"" : "\"");
}

}  // namespace radiohost
