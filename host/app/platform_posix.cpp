// SPDX-License-Identifier: MIT
#include "app/platform.h"

#include "base/stop_request.h"

namespace radiohost {

// Builds the help once, on the first call, as a function-local static, and returns the same record
// for the rest of the program, so callers may keep the reference. The two driver paths come from
// macros defined outside this file and are joined to the literal text by string-literal
// concatenation. The stop text is the only field computed at run time.
const PlatformHelp &ThisPlatformHelp() {
    static const PlatformHelp help{
        .driverOption = "driver library to load (default: " RADIOHOST_DRIVER_FILE_NAME
                        " beside radiohost, "
                        "else " RADIOHOST_INSTALLED_DRIVER " relative to radiohost's directory)",
        .portOption =
            "serial device to drive, set from the driver's line settings; used by this "
            "program alone, with DTR and RTS lowered (default: simulated radio)",
        .stops = StopRequest::WhatStopsARun(),
        .keepKeyed =
            "To keep it keyed for a while:\n"
            "  (echo tx; sleep 10; echo rx) | radiohost --port DEVICE\n",
        .examples =
            "  radiohost tune 14250000 1 tx rx            simulated radio\n"
            "  radiohost --port /dev/ttyUSB0 tune 7074000 1\n"
            "  radiohost --trace --port /dev/ttyUSB0 < commands.txt\n"
            "  radiohost simulate                         a radio on a pseudo-terminal;\n"
            "  radiohost --port /dev/pts/N tune 7074000 1   drive it from another "
            "terminal\n",
        .simulate =
            "run the simulated radio on a pseudo-terminal until interrupted; takes no "
            "options",
        .pseudoTerminals = true,
    };
    return help;
}

// Does nothing here, since POSIX streams already pass "\n" and every other byte through unchanged;
// there is no text mode to leave.
void UseBinaryStandardStreams() {}

}  // namespace radiohost
