// SPDX-License-Identifier: MIT
// radiohost: drives a radio through a driver library, on a serial line or on
// the in-process radio; `radiohost simulate` is a radio on a pseudo-terminal.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line_parser.h"
#include "app/platform.h"
#include "app/serve_command.h"
#include "app/tx_allow_option.h"
#include "base/input_lines.h"
#include "base/output_check.h"
#include "base/patience.h"
#include "base/stop_request.h"
#include "base/word_list.h"
#include "client/server_client.h"
#include "radio/driver_library.h"
#include "radio/host_commands.h"
#include "radio/radio_host.h"
#include "radio/tracing_sink.h"
#include "run/failure_report.h"
#include "run/session.h"
#include "run/tx_limit.h"
#include "serial/serial_line.h"
#include "simulated/in_process_radio.h"
#include "simulated/pseudo_terminal_radio.h"

namespace {

using namespace radiohost;

// What radiohost is, then its commands: the help's text above the options.
std::string Description() {
    return "radiohost " RADIOHOST_VERSION
           " drives a radio transceiver through a driver library's EntryPoint, on a serial "
           "line or on a radio simulated inside it; simulate runs a radio on a "
           "pseudo-terminal, serve shares one radio with many programs over TCP, and "
           "--connect sends the commands to such a server.\n"
           "\n"
           "Commands (on the command line, or one or more per line on standard input when "
           "none are given; \"#\" starts a comment):\n" +
           CommandHelp() +
           "\n"
           "Each run loads the driver afresh, and the driver's mode memory starts at 0: a "
           "run's first tune in mode 0 sends no mode frame, and radiohost says so on standard "
           "error. To set mode 0, tune in another mode first.\n";
}

// The help's text below the subcommands: the transmitter, the exit
// statuses, the examples.
std::string Footer() {
    const PlatformHelp &platform = ThisPlatformHelp();
    return "The transmitter is not left keyed: whatever ends a run while it is keyed (the end "
           "of the commands, a bad line, a failed write, a closed standard output, " +
           platform.stops +
           ") sends Receive and drains the line first. Only --leave-keyed keeps it keyed, at "
           "the end of a run that succeeded. " +
           platform.keepKeyed +
           "\n"
           "Exit status:\n"
           "  0  every command ran\n"
           "  1  a failure while running (a bad line on standard input, the driver, the line, "
           "standard input or output; with --connect an error reply or the connection), or "
           "stopped by " +
           platform.stops +
           "\n"
           "  2  a usage error: a wrong option or command on the command line; nothing ran\n"
           "\n"
           "Examples:\n" +
           platform.examples +
           "  radiohost --connect 7373 tune 14250000 1 status\n"
           "\n"
           "radiohost serve --help tells how the server works.";
}

// The four ways to run radiohost, first in its help; the description says
// what each is for, in the same order.
std::vector<std::string> UsageForms() {
    return {
        "radiohost [OPTIONS] [COMMAND...]",
        "radiohost simulate",
        "radiohost serve [OPTIONS]",
        "radiohost --connect [ADDRESS:]PORT [COMMAND...]",
    };
}

// What simulate's help says below its usage, where it runs.
std::string SimulateFooter() {
    if (!ThisPlatformHelp().pseudoTerminals) {
        return {};
    }
    return "It prints the pseudo-terminal's path, then each frame it gets and what the radio "
           "shows. Drive it from another terminal:\n"
           "  radiohost --port /dev/pts/N tune 7074000 1";
}

constexpr const char *TxAllowHelp =
    "key the transmitter only on a frequency inside these ranges (a serve holds every client "
    "to them): LOW-HIGH, separated by commas; a whole number is Hz, or give a unit, as "
    "14000000-14350000,7.0-7.2MHz,1810-2000kHz; @FILE reads them from a file, one or more a "
    "line, \"#\" starting a comment";

struct Options {
    std::string driver;
    std::optional<std::string> port;
    bool trace = false;
    bool leaveKeyed = false;
    std::optional<std::string> txAllow;  // RANGES or @FILE, read by ReadTxAllowOption
    std::vector<std::string> words;
};

int Simulate() {
    StopRequest stop;
    stop.InstallSignalHandlers();
    PseudoTerminalRadio radio;
    std::printf("Simulated transceiver on %s\n", radio.Path().c_str());
    std::printf("Drive it from another terminal: radiohost --port %s tune 14250000 1\n",
                radio.Path().c_str());
    std::printf("Interrupt (Ctrl-C) to stop.\n");
    CheckStandardOutput(stdout);
    radio.Run(stdout, stop);
    return ExitSuccess;
}

// The command line's words after the options; a quoted argument may hold
// several ("radiohost 'tune 7074000 1' tx").
std::vector<std::string> CommandWords(const std::vector<std::string> &arguments) {
    std::vector<std::string> words;
    for (const std::string &argument : arguments) {
        for (std::string &word : SplitWords(argument)) {
            words.push_back(std::move(word));
        }
    }
    return words;
}

int Drive(const Options &options) {
    // Every command is checked before the driver is even loaded: a typo
    // late on the command line sends nothing at all.
    const std::vector<std::string> words = CommandWords(options.words);
    std::vector<Command> commands;
    TxRanges txRanges;
    try {
        commands = ParseCommands(words);
        if (options.txAllow) {
            txRanges = ReadTxAllowOption(*options.txAllow);
            // The whole command line is held to the ranges before anything
            // is loaded, as it is checked for typos.
            TxLimit(txRanges).Check(commands);
        }
    } catch (const std::invalid_argument &error) {
        return ReportFailure(error.what(), ExitUsage);
    }

    // From here on a stop request ends the run the safe way.
    StopRequest stop;
    stop.InstallSignalHandlers();
    Patience patience(stop);
    try {
        const DriverLibrary driver(options.driver.empty() ? DefaultDriverPath() : options.driver);
        RadioHost host(driver.Entry(), stdout, stderr);
        std::unique_ptr<FrameSink> line;
        if (options.port) {
            line = OpenSerialLine(*options.port, host.QueryLineSettings(), host.QueryTerminator(),
                                  patience);
        } else {
            line = std::make_unique<InProcessRadio>(stdout);
        }
        std::unique_ptr<FrameSink> tracer;
        if (options.trace) {
            tracer = std::make_unique<TracingSink>(*line, stderr);
        }
        FrameSink &front = tracer ? *tracer : *line;
        host.Attach(front);

        InputLines input(0, stop);
        LineCommands fromInput(input);
        ListedCommands listed(commands);
        TxLimitedCommands limitedInput(fromInput, txRanges);
        CommandSource &source = words.empty() ? static_cast<CommandSource &>(limitedInput) : listed;
        SessionOptions session;
        session.leaveKeyed = options.leaveKeyed;
        return RunSession(host, front, source, stop, patience, stdout, stderr, session);
    } catch (const std::exception &error) {
        return ReportFailure(error.what());
    }
}

// radiohost --connect: the requests go to a server, which drives the radio.
int Connect(const std::string &where, const std::vector<std::string> &arguments) {
    const std::vector<std::string> words = CommandWords(arguments);
    ServerAddress address;
    std::vector<Request> requests;
    try {
        address = ParseServerAddress(where);
        requests = ParseRequests(words);
        std::ranges::for_each(requests, RefuseWatch);
    } catch (const std::invalid_argument &error) {
        return ReportFailure(error.what(), ExitUsage);
    }
    StopRequest stop;
    stop.InstallSignalHandlers();
    InputLines input(0, stop);
    LineRequests fromInput(input);
    ListedRequests listed(std::move(requests));
    RequestSource &source = words.empty() ? static_cast<RequestSource &>(fromInput) : listed;
    return RunClient(address, source, stop, stdout, stderr);
}

// serve takes the options of the radio it drives, and nothing that belongs
// to a run of commands.
int ServeFromCommandLine(const Options &options, const ServeCommandLine &serve) {
    if (options.leaveKeyed) {
        return ReportFailure(
            "serve takes no --leave-keyed: the server puts the transmitter "
            "back to receive whenever its holder goes",
            ExitUsage);
    }
    if (!options.words.empty()) {
        return ReportFailure("serve takes no commands (\"" + options.words.front() +
                                 "\" was given): its clients send them",
                             ExitUsage);
    }
    ServedRadio served{options.driver, options.port, options.trace, {}};
    if (options.txAllow) {
        try {
            served.txRanges = ReadTxAllowOption(*options.txAllow);
        } catch (const std::invalid_argument &error) {
            return ReportFailure(error.what(), ExitUsage);
        }
    }
    return RunServe(serve, served);
}

// Adds the serve subcommand and its own options to the app. The options it
// shares with a run that drives a radio (--driver, --port, --trace) stay
// the app's: they may come before or after "serve".
CLI::App *AddServeCommand(CLI::App &app, ServeCommandLine &options) {
    const ServeCommandHelp help = ServeHelp();
    CLI::App *serve = app.add_subcommand("serve", help.summary);
    serve->footer(help.footer);
    UseHelpFormatter(*serve, {help.usage});
    // --driver, --port and --trace after "serve" are the app's.
    serve->fallthrough();
    // The values are taken as text and read by RunServe, as every number
    // radiohost reads: the parser's own reading takes "010" for octal.
    serve->add_option("--listen", options.listen, help.listen)->option_text("ADDRESS:PORT");
    serve->add_flag("--allow-remote", options.allowRemote, help.allowRemote);
    serve->add_option("--tx-timeout", options.txTimeout, help.txTimeout)->option_text("SECONDS");
    serve->add_option("--max-clients", options.maxClients, help.maxClients)->option_text("N");
    serve->add_option("--http", options.http, help.http)->option_text("ADDRESS:PORT|off");
    serve->add_option("--allow-origin", options.allowOrigins, help.allowOrigin)
        ->option_text("ORIGIN")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return serve;
}

bool AnyGiven(const std::vector<CLI::Option *> &options) {
    return std::ranges::any_of(options,
                               [](const CLI::Option *option) { return option->count() > 0; });
}

// "--driver, --port, --trace and --leave-keyed"
std::string NamesListed(const std::vector<CLI::Option *> &options,
                        std::string_view conjunction = "and") {
    std::vector<std::string> names;
    names.reserve(options.size());
    for (const CLI::Option *option : options) {
        names.push_back(option->get_name());
    }
    return JoinAsList(names, conjunction);
}

// The version, then the copyright and the licence as LICENSE states them;
// help2man makes the lines after the first the man page's COPYRIGHT.
std::string VersionText() {
    std::string text = "radiohost " RADIOHOST_VERSION "\n";
    text += RADIOHOST_COPYRIGHT "\n";
    text +=
        "License " RADIOHOST_LICENSE ": <https://spdx.org/licenses/" RADIOHOST_LICENSE ".html>\n";
    text += "This is free software: you are free to change and redistribute it.\n";
    text += "There is NO WARRANTY, to the extent permitted by law.";
    return text;
}

// --help and --version: their text on standard output, checked like any output.
int PrintAndSucceed(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    try {
        CheckStandardOutput(stdout);
    } catch (const StreamError &error) {
        return ReportFailure(error.what());
    }
    return ExitSuccess;
}

int RunCommandLine(int argc, char **argv) {
    CLI::App app{Description(), "radiohost"};
    // Before the subcommands are added: each takes the app's help option.
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", VersionText(), "print the version and exit");
    Options options;
    const PlatformHelp &platform = ThisPlatformHelp();
    // The options of a run that drives a radio: simulate refuses them, and
    // its message names them from this list.
    const std::vector<CLI::Option *> driveOptions = {
        app.add_option("--driver", options.driver, platform.driverOption)->option_text("PATH"),
        app.add_option("--port", options.port, platform.portOption)->option_text("DEVICE"),
        app.add_flag("--trace", options.trace,
                     "show each frame as it goes out, in ASCII and hex, with a timestamp (on "
                     "stderr)"),
        app.add_flag("--leave-keyed", options.leaveKeyed,
                     "at the end of a run that succeeded, leave the transmitter keyed if the "
                     "commands keyed it (a failure or a stop still puts it back to receive)"),
        app.add_option("--tx-allow", options.txAllow, TxAllowHelp)->option_text("RANGES|@FILE"),
    };
    std::optional<std::string> server;
    app.add_option("--connect", server,
                   "send the commands (and status, quit) to radiohost serve at this address "
                   "(default address " +
                       std::string(DefaultListenAddress) +
                       ") and print each reply; an error reply ends the run")
        ->option_text("[ADDRESS:]PORT");
    // Listed as the help's Commands, and in its usage; not again as a
    // positional.
    app.add_option("commands", options.words, "commands to run; none: read standard input")
        ->option_text("COMMAND...")
        ->group("");
    CLI::App *simulate = app.add_subcommand("simulate", platform.simulate);
    simulate->footer(SimulateFooter());
    UseHelpFormatter(*simulate);
    ServeCommandLine serveOptions;
    CLI::App *serve = AddServeCommand(app, serveOptions);
    // After the subcommands, which would take the app's footer and
    // formatter as their own.
    app.footer(Footer());
    UseHelpFormatter(app, UsageForms());
    app.require_subcommand(0, 1);
    app.positionals_at_end();
    TakeRepeatedValues(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return PrintAndSucceed(app.help());
    } catch (const CLI::CallForVersion &) {
        return PrintAndSucceed(app.version() + "\n");
    } catch (const CLI::ParseError &error) {
        return ReportFailure(ParserRefusal(app, error), ExitUsage);
    }
    if (const std::optional<std::string> refusal = RefusedValue(app)) {
        return ReportFailure(*refusal, ExitUsage);
    }

    try {
        if (server) {
            if (AnyGiven(driveOptions)) {
                return ReportFailure("--connect takes no " + NamesListed(driveOptions, "or") +
                                         ": the server drives the radio",
                                     ExitUsage);
            }
            if (!app.get_subcommands().empty()) {
                return ReportFailure("--connect and " + app.get_subcommands().front()->get_name() +
                                         " cannot be given together",
                                     ExitUsage);
            }
            return Connect(*server, options.words);
        }
        if (simulate->parsed()) {
            if (AnyGiven(driveOptions)) {
                return ReportFailure("simulate takes no options: " + NamesListed(driveOptions) +
                                         " are for the radiohost that drives the radio",
                                     ExitUsage);
            }
            if (!platform.pseudoTerminals) {
                return ReportFailure(
                    "simulate runs on Linux only: it needs a pseudo-terminal; "
                    "without --port radiohost drives the radio simulated "
                    "inside it",
                    ExitUsage);
            }
            return Simulate();
        }
        if (serve->parsed()) {
            return ServeFromCommandLine(options, serveOptions);
        }
        return Drive(options);
    } catch (const std::exception &error) {
        return ReportFailure(error.what());
    }
}

}  // namespace

int main(int argc, char **argv) {
    radiohost::UseBinaryStandardStreams();
    try {
        return RunCommandLine(argc, argv);
    } catch (...) {
        // Only running out of memory while setting up the command line ends
        // here; the message is short enough to need no memory of its own.
        return ReportFailure("cannot start");
    }
}
