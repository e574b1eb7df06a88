// SPDX-License-Identifier: MIT
#include "app/platform.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "base/stop_request.h"

namespace radiohost {

// As on POSIX, the record is built once on the first call and lives for the program's life. Here
// the driver is looked for only beside radiohost.exe. pseudoTerminals is false, matching the
// simulate help's "Linux only".
const PlatformHelp &ThisPlatformHelp() {
    // In the C source, "\\\\.\\COM12" is the text \\.\COM12, the device-namespace form that the
    // help gives for ports above COM9.
    static const PlatformHelp help{
        .driverOption =
            "driver library to load (default: " RADIOHOST_DRIVER_FILE_NAME " beside radiohost.exe)",
        .portOption =
            "serial port to drive (COM3; \\\\.\\COM12 above COM9), set from the "
            "driver's line settings; used by this program alone, with DTR and RTS "
            "lowered (default: simulated radio)",
        .stops = StopRequest::WhatStopsARun(),
        .keepKeyed =
            "To keep it keyed for a while, give the commands on standard input and send rx "
            "when done.\n",
        .examples =
            "  radiohost tune 14250000 1 tx rx            simulated radio\n"
            "  radiohost --port COM3 tune 7074000 1\n"
            "  radiohost --port \\\\.\\COM12 tune 7074000 1\n"
            "  radiohost --trace --port COM3 < commands.txt\n",
        .simulate =
            "Linux only: run the simulated radio on a pseudo-terminal (Windows has "
            "none; leave out --port to drive the radio simulated inside radiohost)",
        .pseudoTerminals = false,
    };
    return help;
}

// Run this before anything is written to the standard streams; output already written in text mode
// has had its "\r" added.
void UseBinaryStandardStreams() {
    // Text mode would turn "\n" into "\r\n"; the console shows either.
    for (std::FILE *stream : {stdin, stdout, stderr}) {
        // Switches the C runtime's descriptor behind each of the three streams to binary mode. The
        // previous mode that _setmode returns is not used.
        _setmode(_fileno(stream), _O_BINARY);
    }
}

}  // namespace radiohost
