// SPDX-License-Identifier: MIT
// Standard output is checked like the line: a run whose output is lost
// fails, with one message whoever notices.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errors.h"

namespace radiohost {

// Flushes the output; throws StreamError when the flush or an earlier
// write failed.
inline void CheckStandardOutput(std::FILE *output) {
    if (std::fflush(output) != 0 || std::ferror(output) != 0) {
        const int error = errno;
        throw StreamError(std::string("cannot write standard output: ") + std::strerror(error));
    }
}

}  // namespace radiohost
