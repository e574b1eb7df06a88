// SPDX-License-Identifier: MIT
#include "app/serve_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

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

// The longest --tx-timeout: a day.
constexpr int64_t LongestTxTimeout = int64_t{24} * 60 * 60;
// The most clients at once: each holds a descriptor of the process.
constexpr int64_t MostClients = 1000;

std::string DefaultListen() {
    return ListenAddressesText(DefaultListenAddresses());
}

std::string ListenHelp() {
    return "where to listen (default " + DefaultListen() +
           "; IPv6 as [::1]:PORT); port 0 takes a free port";
}
constexpr const char *AllowRemoteHelp =
    "allow --listen on an address that is not loopback: anyone who can reach the port can key "
    "the transmitter";
constexpr const char *TxTimeoutHelp =
    "put the transmitter back to receive when its holder keeps it keyed longer (default 600; "
    "0: never; at most a day)";
constexpr const char *MaxClientsHelp =
    "clients served at once (default 16, at most 1000); one more gets an error line and is "
    "closed";

// The options' help, one line each, as --help lays them out; the help's
// serve section lists them beside the text.
std::string ListedOption(const std::string &name, const std::string &text) {
    std::string line = "  " + name;
    line.resize(std::max<size_t>(line.size() + 2, 30), ' ');
    return line + text + "\n";
}

}  // namespace

std::string ServeHelp() {
    return "\nServing one radio to many programs:\n"
           "  radiohost serve [--driver PATH] [--port DEVICE] [--trace] [OPTION...]\n"
           "The driver is loaded and the line opened once, for the server's life; each\n"
           "client's requests run in turn, whole. --driver, --port and --trace as above;\n"
           "without --port the simulated radio's lines follow on standard output. The\n"
           "first line on standard output names where it listens:\n"
           "  Listening on " +
           DefaultListen() +
           "\n"
           "Clients send lines of ASCII (LF or CR LF, at most " +
           std::to_string(MaxRequestLength) +
           " bytes): the commands\n"
           "above, " +
           ServerRequestWords() +
           ", one per line. Each gets one reply line, in order:\n"
           "\"ok\", \"ok\" and key=value words, or \"error\" and a message. Blank lines\n"
           "get none, and \"#\" starts a comment, checked like the rest of the line. An\n"
           "HTTP request (a web page) closes its connection, and none of it runs. The\n"
           "client whose tx keyed the transmitter holds it until its rx; meanwhile\n"
           "other clients' tune, tx and rx are refused. When the holder's connection\n"
           "ends in any way, or it stays keyed past --tx-timeout, Receive goes out and\n"
           "the line drains before anything else runs. A command that the line holds\n"
           "up longer than " +
           std::to_string(LineStallLimit.count()) +
           " s fails. Receive also goes out before the first client, and\n"
           "on Ctrl-Z before the server is suspended. " +
           StopRequest::WhatStopsARun() +
           "\nstop the server: it puts the transmitter back to receive, tells each client\n"
           "and exits 0; it exits 1 if it cannot start (the driver, the port, the\n"
           "address) or cannot confirm the transmitter unkeyed, and 2 for a usage\n"
           "error. Its own options:\n" +
           ListedOption("--listen ADDRESS:PORT", ListenHelp()) +
           ListedOption("--allow-remote", AllowRemoteHelp) +
           ListedOption("--tx-timeout SECONDS", TxTimeoutHelp) +
           ListedOption("--max-clients N", MaxClientsHelp);
}

namespace {

// Whatever ends the serving, the transmitter is not left keyed: a failure
// that ends it early puts it back to receive as a stop does.
int ServeSafely(SharedRadio &radio, const ServerOptions &options, const StopRequest &stop,
                Patience &patience) {
    try {
        return Serve(radio, options, stop, patience, stdout, stderr);
    } catch (const std::exception &error) {
        patience.EndAt(Patience::Clock::now() + std::chrono::seconds(5));
        const bool unkeyed = radio.Stop(error.what());
        return ReportFailure(std::string(error.what()) +
                             (unkeyed ? "" : "; the transmitter may still be keyed"));
    }
}

}  // namespace

CLI::App *AddServeCommand(CLI::App &app, ServeCommandLine &options) {
    CLI::App *serve = app.add_subcommand(
        "serve",
        "serve one radio to many programs over TCP (see \"Serving one radio to many "
        "programs\" below)");
    // --driver, --port and --trace after "serve" are the app's.
    serve->fallthrough();
    // The values are taken as text and read by RunServe, as every number
    // radiohost reads: the parser's own reading takes "010" for octal.
    serve->add_option("--listen", options.listen, ListenHelp())->option_text("ADDRESS:PORT");
    serve->add_flag("--allow-remote", options.allowRemote, AllowRemoteHelp);
    serve->add_option("--tx-timeout", options.txTimeout, TxTimeoutHelp)->option_text("SECONDS");
    serve->add_option("--max-clients", options.maxClients, MaxClientsHelp)->option_text("N");
    return serve;
}

namespace {

// The server's options from the command line's, each value checked;
// std::invalid_argument names the first one refused.
ServerOptions ServerOptionsFrom(const ServeCommandLine &command) {
    ServerOptions options;
    if (command.listen) {
        const ListenAddress listen = ParseListenAddress(*command.listen);
        CheckRemoteAllowed(listen, command.allowRemote);
        options.listen = {listen};
    }
    options.allowRemote = command.allowRemote;
    if (command.txTimeout) {
        options.txTimeout = std::chrono::seconds(
            ParseOptionNumber("--tx-timeout", *command.txTimeout, 0, LongestTxTimeout));
    }
    if (command.maxClients) {
        options.maxClients = static_cast<size_t>(
            ParseOptionNumber("--max-clients", *command.maxClients, 1, MostClients));
    }
    return options;
}

}  // namespace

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
    stop.InstallSignalHandlers();
    Patience patience(stop);
    try {
        const DriverLibrary driver(served.driver.empty() ? DefaultDriverPath() : served.driver);
        RadioHost host(driver.Entry(), stdout, stderr);
        SharedRadio::LineOpener open;
        if (served.port) {
            open = [&host, &patience, device = *served.port] {
                return OpenSerialLine(device, host.QueryLineSettings(), host.QueryTerminator(),
                                      patience);
            };
        } else {
            open = [] { return std::make_unique<InProcessRadio>(stdout); };
        }
        SharedRadio radio(host, std::move(open), served.trace ? stderr : nullptr, stderr);
        return ServeSafely(radio, options, stop, patience);
    } catch (const std::exception &error) {
        return ReportFailure(error.what());
    }
}

}  // namespace radiohost
