// SPDX-License-Identifier: MIT
// The one way radiohost writes a line for a person: "radiohost: " and the
// text on the stream given (standard error, most often), flushed at once, so
// that it can be told from what the driver or the shell says.
#pragma once

#include <cstdio>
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

}  // namespace radiohost
