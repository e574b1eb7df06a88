// SPDX-License-Identifier: MIT
// `radiohost serve`: its own options on the command line, and the run that
// loads the driver and the line once and serves them to many clients.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "radio/tx_ranges.h"

namespace radiohost {

// The options as given, read by RunServe: each value is checked there, in
// radiohost's words, before anything is loaded or opened, against the
// bounds in radio_server.h. Nothing: not given, and ServerOptions's default
// holds.
struct ServeCommandLine {
    std::optional<std::string> listen;  // "ADDRESS:PORT"
    bool allowRemote = false;
    std::optional<std::string> txTimeout;  // seconds
    std::optional<std::string> maxClients;
    std::optional<std::string> http;        // "ADDRESS:PORT" or "off"
    std::vector<std::string> allowOrigins;  // as given, each checked
};

// What serve's help says: the words that main.cpp gives the command-line
// parser when it adds the subcommand and its own options. Plain text here,
// so that the parser's heavy header is compiled in main.cpp alone.
struct ServeCommandHelp {
    std::string summary;  // one line, in radiohost --help's list
    std::string usage;    // after "Usage:"
    std::string footer;   // below the options
    std::string listen;
    std::string allowRemote;
    std::string txTimeout;
    std::string maxClients;
    std::string http;
    std::string allowOrigin;
};

ServeCommandHelp ServeHelp();

// The radio a server drives, from the app's options.
struct ServedRadio {
    std::string driver;  // empty: the default driver
    std::optional<std::string> port;
    bool trace = false;
    TxRanges txRanges;  // --tx-allow, read and checked; none: no limit
};

// Serves until stopped; the exit status (2 for options it refuses).
int RunServe(const ServeCommandLine &command, const ServedRadio &served);

}  // namespace radiohost
