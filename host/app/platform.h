// SPDX-License-Identifier: MIT
// What radiohost's command line does differently on each operating system:
// what the help says (the default driver, how ports are named, what stops a
// run, the examples) and how the standard streams are set up. Made per
// operating system (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <string>

namespace radiohost {

struct PlatformHelp {
    const char *driverOption;  // the --driver option's help
    const char *portOption;    // the --port option's help
    std::string stops;         // what stops a run, from the stop request's causes
    const char *keepKeyed;     // how to keep the transmitter keyed a while:
                               // it ends a paragraph
    const char *examples;      // the help's examples, one per line
    const char *simulate;      // the simulate command's help
    // Whether `simulate` runs here: it needs pseudo-terminals.
    bool pseudoTerminals;
};

const PlatformHelp &ThisPlatformHelp();

// Makes the standard streams carry bytes as they are, so that the output is
// the same on every system ("\n" stays "\n" on Windows too).
void UseBinaryStandardStreams();

}  // namespace radiohost
