// SPDX-License-Identifier: MIT
// How radiohost tells a person what went wrong: after what it printed, one
// line on standard error that starts "radiohost: ", so that it can be told
// from what the driver or the shell says.
#pragma once

#include <cstdio>
#include <string>

#include "base/exit_status.h"
#include "base/note.h"

namespace radiohost {

// Prints "radiohost: MESSAGE" on errors once output is flushed.
inline void Report(const std::string &message, std::FILE *output = stdout,
                   std::FILE *errors = stderr) {
    std::fflush(output);
    WriteNote(errors, message);
}

// Reports the message; returns the exit status.
inline int ReportFailure(const std::string &message, ExitStatus status = ExitFailure) {
    Report(message);
    return status;
}

}  // namespace radiohost
