// SPDX-License-Identifier: MIT
// radiohost serve: one radio shared over TCP by many programs. Accepts
// clients, reads their request lines, runs each through the radio (a
// RequestHandler: the SharedRadio) in
// the order it came and sends back its reply; bounds what every client may
// send and leave unread; stops on a stop request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/patience.h"
#include "base/stop_request.h"
#include "net/listen_address.h"
#include "net/requests.h"
#include "server/request_handler.h"

namespace radiohost {

// The defaults and bounds of serve's options: the command line, its
// checks and its help are made from these.
inline constexpr std::chrono::seconds DefaultTxTimeout{600};
inline constexpr std::chrono::seconds LongestTxTimeout{std::chrono::hours(24)};
inline constexpr size_t DefaultMaxClients = 16;
// Each client holds a descriptor of the process.
inline constexpr size_t MostClients = 1000;

struct ServerOptions {
    // Where to listen, each on its own socket; port 0 takes any free port.
    std::vector<ListenAddress> listen = DefaultListenAddresses();
    // Where the front panel listens (HTTP and WebSocket), each on its own
    // socket; none: no panel.
    std::vector<ListenAddress> http = DefaultListenAddresses(DefaultPanelPort);
    // Origins besides the panel's own whose pages may open the panel's
    // WebSocket ("http://dashboard.example:8080"), as the browser writes them.
    std::vector<std::string> allowedOrigins;
    // The line the radio is on, for watchers: "simulated" or the device.
    std::string lineName = "simulated";
    // Anything but a loopback address is refused without it.
    bool allowRemote = false;
    // A holder keyed this long loses the key; zero: never.
    std::chrono::seconds txTimeout = DefaultTxTimeout;
    size_t maxClients = DefaultMaxClients;
    // A client whose replies waiting to be sent pass this many bytes is
    // dropped: it sends but does not read.
    size_t maxUnsentReplyBytes = size_t{64} * 1024;
};

// Listens, prints "Listening on ADDRESS:PORT" ("[::1]:PORT"; two addresses
// joined by "and") as the first line on output, and "Front panel at
// http://ADDRESS:PORT/" (the same way) as the second unless there is none, puts the transmitter
// back to receive before the first client (the last server may have ended keyed), and serves until
// a stop is requested; then stops accepting, has the radio put the transmitter back to receive and
// drain the line, tells each client with one "error" line, closes, and returns the exit status: 0,
// or 1 if the transmitter may still be keyed. Throws std::runtime_error naming the address and the
// reason if it cannot listen or start, and std::invalid_argument for options it refuses; whatever
// ends the serving early, the radio is stopped first.
int Serve(RequestHandler &radio, const ServerOptions &options, const StopRequest &stop,
          Patience &patience, std::FILE *output, std::FILE *errors);

}  // namespace radiohost
