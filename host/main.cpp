// radiohost: drives a radio through a driver library, on a serial line or on
// the simulated transceiver.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_library.h"
#include "host_commands.h"
#include "pseudo_terminal.h"
#include "radio_host.h"
#include "serial_line.h"
#include "simulated_radio.h"

namespace {

using namespace radiohost;

constexpr const char *Description =
    "radiohost " RADIOHOST_VERSION
    " drives a radio transceiver through a driver library's EntryPoint.\n"
    "\n"
    "Commands (on the command line, or one or more per line on standard input;\n"
    "\"#\" starts a comment):\n"
    "  tune HZ MODE   tune to HZ hertz (0 to 999999999) in mode MODE (a 32-bit integer)\n"
    "  tx             key the transmitter\n"
    "  rx             back to receive\n"
    "  signal         ask the driver to signal the host\n"
    "  settings       show the line settings and terminator the driver reports\n"
    "\n"
    "Without --port, the frames go to a simulated transceiver inside this program,\n"
    "which prints each frame and what the radio shows.\n";

constexpr const char *Examples =
    "\nExamples:\n"
    "  radiohost tune 14250000 1 tx rx            simulated radio\n"
    "  radiohost --port /dev/ttyUSB0 tune 7074000 1\n"
    "  radiohost --trace --port /dev/ttyUSB0 < commands.txt\n"
    "  radiohost simulate                         a radio on a pseudo-terminal;\n"
    "  radiohost --port /dev/pts/N tune 7074000 1   drive it from another terminal\n";

// Written only by the signal handler and handed to the simulated radio's Run; it is atomic because
// a handler sets it.
std::atomic<bool> stopRequested{false};

// Only sets the flag, so SIGINT and SIGTERM end the simulation through Run returning rather than
// by ending the process at once.
extern "C" void RequestStop(int /*signal*/) {
    stopRequested.store(true);
}

void StopOnInterrupt() {
    // The value-initialized action leaves sa_flags zero; sigemptyset means no further signals are
    // blocked while the handler runs.
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int Simulate() {
    PseudoTerminalRadio radio;
    std::printf("Simulated transceiver on %s\n", radio.Path().c_str());
    std::printf("Drive it from another terminal: radiohost --port %s tune 14250000 1\n",
                radio.Path().c_str());
    std::printf("Interrupt (Ctrl-C) to stop.\n");
    std::fflush(stdout);
    StopOnInterrupt();
    radio.Run(stdout, stopRequested);
    return 0;
}

void RunStandardInput(RadioHost &host) {
    std::string line;
    // number counts lines from 1 for error messages. A parse error stops the run after every
    // earlier line's commands have already gone to the driver.
    for (unsigned number = 1; std::getline(std::cin, line); ++number) {
        std::vector<Command> commands;
        try {
            // A whole line is parsed before any of its commands runs, so a typo at its end sends
            // nothing from that line.
            commands = ParseCommandLine(line);
        } catch (const std::invalid_argument &error) {
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
        for (const Command &command : commands) {
            host.Run(command);
        }
        // Flushed after each line, so a reader on a pipe sees a line's output as soon as it has
        // run.
        std::fflush(stdout);
    }
}

struct Options {
    std::string driver;
    std::optional<std::string> port;
    bool trace = false;
    std::vector<std::string> words;
};

int Drive(const Options &options) {
    // Every command is checked before the driver is even loaded: a typo
    // late on the command line sends nothing at all.
    std::vector<std::string> words;
    for (const std::string &argument : options.words) {
        // "--" only ends the options (before a negative number, say).
        if (argument == "--") {
            continue;
        }
        // Each argument is split again on blanks, so "tune 7074000 1" given as one quoted argument
        // counts as three words.
        for (std::string &word : SplitWords(argument)) {
            words.push_back(std::move(word));
        }
    }
    const std::vector<Command> commands = ParseCommands(words);

    const DriverLibrary driver(options.driver.empty() ? DefaultDriverPath() : options.driver);
    RadioHost host(driver.Entry(), stdout);

    std::unique_ptr<FrameSink> line;
    if (options.port) {
        // The driver is asked for its line settings before any frame is sent, and the serial
        // device is opened with them.
        line = std::make_unique<SerialLine>(*options.port, host.QueryLineSettings());
    } else {
        line = std::make_unique<SimulatedRadio>(stdout);
    }
    std::unique_ptr<FrameSink> tracer;
    if (options.trace) {
        // The tracer is given the real sink, so with --trace every frame passes through it. Being
        // declared after line, tracer is destroyed before it.
        tracer = std::make_unique<TracingSink>(*line, stderr);
    }
    host.Attach(tracer ? *tracer : *line);

    // No command words at all (none given, or only "--" or blanks) means the commands come from
    // standard input instead.
    if (words.empty()) {
        RunStandardInput(host);
    } else {
        for (const Command &command : commands) {
            host.Run(command);
        }
    }
    // Drain runs after the last command on both paths, while the sink still exists.
    line->Drain();
    return 0;
}

int RunCommandLine(int argc, char **argv) {
    CLI::App app{Description, "radiohost"};
    app.footer(Examples);
    app.set_version_flag("--version", "radiohost " RADIOHOST_VERSION, "print the version and exit");
    Options options;
    app.add_option("--driver", options.driver,
                   "driver library to load (default: libradiodriver.so beside radiohost, "
                   "else " RADIOHOST_INSTALLED_DRIVER " relative to radiohost's directory)")
        ->option_text("PATH");
    app.add_option("--port", options.port,
                   "serial device to drive, set from the driver's "
                   "line settings (default: simulated transceiver)")
        ->option_text("DEVICE");
    app.add_flag("--trace", options.trace,
                 "show each frame as it goes out, in ASCII and hex, with a timestamp (on stderr)");
    app.add_option("commands", options.words, "commands to run; none: read standard input")
        ->option_text("COMMAND...");
    CLI::App *simulate = app.add_subcommand(
        "simulate", "run the simulated transceiver on a pseudo-terminal until interrupted");
    app.require_subcommand(0, 1);
    // Positional arguments are taken only at the end of the command line.
    app.positionals_at_end();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // CLI11's exit prints the help, the version or the parse error, and returns the matching
        // exit status.
        return app.exit(error);
    }

    try {
        if (simulate->parsed()) {
            return Simulate();
        }
        return Drive(options);
    } catch (const std::exception &error) {
        // Flushing stdout first keeps what earlier commands printed ahead of the error when both
        // streams go to one terminal or file.
        std::fflush(stdout);
        std::fprintf(stderr, "radiohost: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return RunCommandLine(argc, argv);
    } catch (...) {
        // Only running out of memory while setting up the command line ends here.
        std::fprintf(stderr, "radiohost: cannot start\n");
        return 1;
    }
}
