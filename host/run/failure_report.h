// SPDX-License-Identifier: MIT
// How radiohost ends a run that did not succeed: after what it printed,
// one message on standard error.
#pragma once

#include <cstdio>
#include <string>

#include "run/session.h"

namespace radiohost {

// Prints "radiohost: MESSAGE" once standard output is flushed; returns the
// exit status.
inline int ReportFailure(const std::string &message, ExitStatus status = ExitFailure) {
    std::fflush(stdout);
    std::fprintf(stderr, "radiohost: %s\n", message.c_str());
    return status;
}

}  // namespace radiohost
