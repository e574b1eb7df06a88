// SPDX-License-Identifier: MIT
// What a test's temporary file holds: the notes or output a run wrote to it.
#pragma once

#include <cstdio>
#include <string>

namespace radiohost::testing {

// The whole file, from its start, after what is buffered is written.
inline std::string ReadAll(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, count);
    }
    return text;
}

}  // namespace radiohost::testing
