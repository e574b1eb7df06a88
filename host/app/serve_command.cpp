// SPDX-License-Identifier: MIT
#include "app/serve_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/patience.h"
#include "base/stop_request.h"
#include "net/listen_address.h"
#include "net/requests.h"
#include "radio/driver_library.h"
#include "radio/radio_host.h"
#include "run/failure_report.h"
#include "run/session.h"
#include "serial/serial_line.h"
#include "server/radio_server.h"
#include "server/shared_radio.h"
#include "simulated/in_process_radio.h"

namespace radiohost {
namespace {

// The default listen addresses as one text. The help's default and the "Listening on" line in the
// footer both use this text, so they always agree.
std::string DefaultListen() {
    return ListenAddressesText(DefaultListenAddresses());
}

// "http://127.0.0.1:7374/ and http://[::1]:7374/"
std::string PanelUrls() {
    // Joins one URL per default panel address. An empty result string marks the first address,
    // which gets no " and " before it.
    std::string urls;
    for (const ListenAddress &listen : DefaultListenAddresses(DefaultPanelPort)) {
        urls.append(urls.empty() ? "" : " and ")
            .append("http://" + ListenAddressText(listen.address, listen.port) + "/");
    }
    return urls;
}

std::string ListenHelp() {
    return "where to listen (default " + DefaultListen() +
           "; IPv6 as [::1]:PORT); port 0 takes a free port";
}
constexpr const char *AllowRemoteHelp =
    "allow --listen and --http on an address that is not loopback: anyone who can reach the "
    "port can key the transmitter";

std::string HttpHelp() {
    return "where the front panel listens, a page for browsers and its WebSocket /ws (default " +
           ListenAddressesText(DefaultListenAddresses(DefaultPanelPort)) + "); off: no panel";
}
constexpr const char *AllowOriginHelp =
    "let pages of this origin (http://HOST:PORT, as the browser names it) open the panel's "
    "WebSocket, besides the panel itself; may be repeated";
// "a day", "2 hours", "90 s": a bound as the help says it.
std::string DurationText(std::chrono::seconds duration) {
    // The units are tried from largest to smallest. 172800 s reads "2 days" rather than "48
    // hours", and 5400 s, which is not a whole number of hours, falls through to "5400 s".
    constexpr std::pair<int64_t, const char *> Units[] = {{24 * 60 * 60, "day"}, {60 * 60, "hour"}};
    const int64_t seconds = duration.count();
    for (const auto &[length, unit] : Units) {
        // The seconds > 0 test stops zero from matching every unit as "0 days". Zero and negative
        // durations fall through to the seconds form.
        if (seconds > 0 && seconds % length == 0) {
            const int64_t count = seconds / length;
            return count == 1 ? std::string("a ") + unit : std::to_string(count) + " " + unit + "s";
        }
    }
    return std::to_string(seconds) + " s";
}

std::string TxTimeoutHelp() {
    // The default and the upper bound are taken from the server's named constants, so this help
    // changes with them.
    return "put the transmitter back to receive when its holder keeps it keyed longer (default " +
           std::to_string(DefaultTxTimeout.count()) + "; 0: never; at most " +
           DurationText(LongestTxTimeout) + ")";
}

std::string MaxClientsHelp() {
    // The "one more" in this text is the client past maxClients.
    return "clients served at once (default " + std::to_string(DefaultMaxClients) + ", at most " +
           std::to_string(MostClients) + "); one more gets an error line and is closed";
}

// What serve's help says below its options: how the server runs, what
// its clients send, how it treats the transmitter, its exit statuses.
std::string ServeFooter() {
    // Every number and word list in the footer comes from a named constant or function, as does
    // the exit-status text, which is built here once per call. This keeps the help in step with
    // those values.
    const std::string stops = StopRequest::WhatStopsARun();
    return "The driver is loaded and the line opened once, for the server's life; each "
           "client's requests run in turn, whole. --driver, --port and --trace are as for a "
           "run that drives the radio (radiohost --help); without --port the simulated "
           "radio's lines follow on standard output. The first line on standard output names "
           "where it listens, and the second the front panel's page:\n"
           "  Listening on " +
           DefaultListen() + "\n  Front panel at " + PanelUrls() +
           "\n"
           "\n"
           "Clients send lines of ASCII (LF or CR LF, at most " +
           std::to_string(MaxRequestLength) + " bytes): the commands of radiohost --help, " +
           ServerRequestWords() +
           ", one per line. Each gets one reply line, in order: \"ok\", \"ok\" and "
           "key=value words, or \"error\" and a message. Blank lines get none, and \"#\" "
           "starts a comment, checked like the rest of the line. An HTTP request (a web page) "
           "closes its connection, and none of it runs. After \"watch\", event lines "
           "(\"event state ...\", \"event frame FA00014250000;\") come between the replies.\n"
           "\n"
           "The front panel shows the radio live in a browser, with Tune, Transmit and "
           "Receive; its WebSocket, /ws, speaks the same protocol, one request per message. "
           "Only the panel's own page and --allow-origin origins may open it from a browser, "
           "and only requests whose Host names this server are served. A tab that holds the "
           "transmitter gives it back when it closes.\n"
           "\n"
           "The client whose tx keyed the transmitter holds it until its rx; meanwhile other "
           "clients' tune, tx and rx are refused. When the holder's connection ends in any "
           "way, or it stays keyed past --tx-timeout, Receive goes out and the line drains "
           "before anything else runs. A command that the line holds up longer than " +
           std::to_string(LineStallLimit.count()) +
           " s fails. Receive also goes out before the first client, and on Ctrl-Z before the "
           "server is suspended. A holder that watches is told at once when the key is taken "
           "from it (\"event lost ...\").\n"
           "\n"
           "--tx-allow (radiohost --help) holds every client to the station's transmit ranges: "
           "tx is refused unless the tuned frequency is known and inside one, and so is a tune "
           "outside them while keyed; status and \"event state\" name them "
           "(\"tx-allow=14000000-14350000\"). @FILE reads them from a file, one or more a "
           "line, \"#\" starting a comment: the service's way.\n"
           "\n"
           "Exit status:\n"
           "  0  stopped by " +
           stops +
           ": the transmitter was put back to receive and each client told\n"
           "  1  it cannot start (the driver, the port, the address), or cannot confirm the "
           "transmitter unkeyed\n"
           "  2  a usage error: a wrong option on the command line; nothing was loaded or "
           "opened\n"
           "\n"
           "Examples:\n"
           "  radiohost serve --tx-timeout 60        the simulated radio\n"
           "  radiohost --connect 7373 tune 14250000 1 status";
}

}  // namespace

namespace {

// A failure that ends the serving early: Serve has already stopped the
// radio before letting it out; asking once more says whether the
// transmitter is back to receive (a second try where the first could not),
// for the one message.
int ServeSafely(SharedRadio &radio, const ServerOptions &options, const StopRequest &stop,
                Patience &patience) {
    // Only failures thrown out of Serve reach the handler. A normal return passes Serve's own exit
    // status through.
    try {
        return Serve(radio, options, stop, patience, stdout, stderr);
    } catch (const std::exception &error) {
        // Gives the patience an end five seconds from now, before the radio is asked to stop a
        // second time.
        patience.EndAt(Patience::Clock::now() + std::chrono::seconds(5));
        // Stop's result says whether the transmitter is confirmed back to receive. Only when it is
        // not does the message gain the warning that it may still be keyed.
        const bool unkeyed = radio.Stop(error.what());
        return ReportFailure(std::string(error.what()) +
                             (unkeyed ? "" : "; the transmitter may still be keyed"));
    }
}

}  // namespace

// Builds every help string afresh on each call. Help that depends on constants is computed here,
// and fixed text is taken from the constexpr strings.
ServeCommandHelp ServeHelp() {
    return {
        .summary = "serve one radio to many programs over TCP",
        .usage = "radiohost serve [--driver PATH] [--port DEVICE] [--trace] [OPTIONS]",
        .footer = ServeFooter(),
        .listen = ListenHelp(),
        .allowRemote = AllowRemoteHelp,
        .txTimeout = TxTimeoutHelp(),
        .maxClients = MaxClientsHelp(),
        .http = HttpHelp(),
        .allowOrigin = AllowOriginHelp,
    };
}

namespace {

std::vector<ListenAddress> PanelAddressesFrom(const std::string &text, bool allowRemote) {
    // "off" is checked before any parsing, so it is never read as an address and gives an empty
    // list: no panel.
    if (text == "off") {
        return {};
    }
    const HostAndPort parsed = ParseAddress(text, PanelForm);
    const ListenAddress listen{parsed.host, parsed.port};
    // Same rule as --listen: an address that is not loopback is refused unless --allow-remote is
    // given. The refusal comes while options are read, before anything is loaded or opened.
    if (!IsLoopbackAddress(listen.address) && !allowRemote) {
        throw std::invalid_argument("--http " + text +
                                    " is not a loopback address: anyone who can reach it could "
                                    "key the transmitter; add --allow-remote to allow it");
    }
    return {listen};
}

// "http://HOST[:PORT]" or https, as a browser writes an origin: no path, no
// wildcard. Kept in lower case, as compared.
std::string ParseOrigin(const std::string &text) {
    std::string origin;
    for (const char character : text) {
        origin += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    // Without "://", schemeEnd is npos, so the scheme becomes the whole text and rest is empty.
    // "localhost:8080" therefore fails the check below.
    const size_t schemeEnd = origin.find("://");
    const std::string scheme = origin.substr(0, schemeEnd);
    const std::string rest = schemeEnd == std::string::npos ? "" : origin.substr(schemeEnd + 3);
    const bool fits = (scheme == "http" || scheme == "https") && !rest.empty() &&
                      std::ranges::all_of(rest, [](unsigned char character) {
                          return std::isalnum(character) || character == '.' || character == '-' ||
                                 character == ':' || character == '[' || character == ']';
                      });
    if (!fits) {
        throw std::invalid_argument("--allow-origin \"" + text +
                                    "\" is not an origin: write it as the browser names it, "
                                    "such as http://dashboard.example:8080 (no path, no *)");
    }
    return origin;
}

// The server's options from the command line's, each value checked;
// std::invalid_argument names the first one refused.
ServerOptions ServerOptionsFrom(const ServeCommandLine &command) {
    // Starts from ServerOptions's defaults, and each option given replaces its default. The order
    // of the checks (listen, tx-timeout, max-clients, http, origins) decides which refusal is
    // named when several options are wrong.
    ServerOptions options;
    if (command.listen) {
        const ListenAddress listen = ParseListenAddress(*command.listen);
        CheckRemoteAllowed(listen, command.allowRemote);
        // The one address given replaces the whole default list, so with --listen the server
        // listens on that address alone.
        options.listen = {listen};
    }
    // Copied whether or not --listen is given, because --http is checked against it too.
    options.allowRemote = command.allowRemote;
    if (command.txTimeout) {
        // The range starts at 0, which the help gives as "never".
        options.txTimeout = std::chrono::seconds(
            ParseOptionNumber("--tx-timeout", *command.txTimeout, 0, LongestTxTimeout.count()));
    }
    if (command.maxClients) {
        // ParseOptionNumber has already held the value to 1 through MostClients, so converting it
        // to size_t leaves it unchanged.
        options.maxClients = static_cast<size_t>(ParseOptionNumber(
            "--max-clients", *command.maxClients, 1, static_cast<int64_t>(MostClients)));
    }
    if (command.http) {
        options.http = PanelAddressesFrom(*command.http, command.allowRemote);
    }
    // Each origin is lowered and checked in the order given. Repeats are kept.
    for (const std::string &origin : command.allowOrigins) {
        options.allowedOrigins.push_back(ParseOrigin(origin));
    }
    return options;
}

}  // namespace

// The order matters. Options are refused first, with the usage status. Then the stop handlers are
// installed, the driver is loaded, and the radio is built and served.
int RunServe(const ServeCommandLine &command, const ServedRadio &served) {
    ServerOptions options;
    try {
        // Refused before the driver is loaded or the port opened: a server
        // that would listen where it must not never touches the radio.
        options = ServerOptionsFrom(command);
    } catch (const std::invalid_argument &error) {
        return ReportFailure(error.what(), ExitUsage);
    }

    StopRequest stop;
    // Installed before the driver is loaded or the line opened, so a stop request from here on
    // reaches stop and patience.
    stop.InstallSignalHandlers();
    Patience patience(stop);
    try {
        // An empty driver path means the default path. driver is declared before host and radio,
        // so it is destroyed after both.
        const DriverLibrary driver(served.driver.empty() ? DefaultDriverPath() : served.driver);
        RadioHost host(driver.Entry(), stdout, stderr);
        SharedRadio::LineOpener open;
        if (served.port) {
            options.lineName = *served.port;
            // The opener keeps host and patience by reference and the device name by copy. It is
            // used by radio, which is declared later in this same block, so both references
            // outlive it. The line settings and terminator are asked of the driver each time the
            // line is opened.
            open = [&host, &patience, device = *served.port] {
                return OpenSerialLine(device, host.QueryLineSettings(), host.QueryTerminator(),
                                      patience);
            };
        } else {
            // Without --port, the line is the radio simulated inside radiohost, writing its lines
            // to standard output.
            open = [] { return std::make_unique<InProcessRadio>(stdout); };
        }
        // Trace lines go to standard error only with --trace; otherwise the trace stream is
        // nullptr.
        SharedRadio radio(host, std::move(open), served.trace ? stderr : nullptr, stderr);
        // The station's transmit ranges are set before any client is served.
        radio.LimitTransmit(served.txRanges);
        return ServeSafely(radio, options, stop, patience);
    } catch (const std::exception &error) {
        return ReportFailure(error.what());
    }
}

}  // namespace radiohost
