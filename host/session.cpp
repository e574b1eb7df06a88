#include "session.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace radiohost {
namespace {

// Standard output is checked like the line: a run whose output is lost
// fails.
void CheckOutput(std::FILE *output) {
    if (std::fflush(output) != 0 || std::ferror(output) != 0) {
        const int error = errno;
        throw StreamError(std::string("cannot write standard output: ") + std::strerror(error));
    }
}

}  // namespace

CommandSource::Result ListedCommands::Next(std::vector<Command> &commands) {
    if (given_) {
        return Result::End;
    }
    given_ = true;
    commands = commands_;
    return Result::Commands;
}

CommandSource::Result LineCommands::Next(std::vector<Command> &commands) {
    std::string line;
    switch (lines_.Next(line)) {
        case InputLines::Result::End: return Result::End;
        case InputLines::Result::Stopped: return Result::Stopped;
        case InputLines::Result::Line: break;
    }
    ++number_;
    try {
        commands = ParseCommandLine(line);
    } catch (const std::invalid_argument &error) {
        throw std::invalid_argument("line " + std::to_string(number_) + ": " + error.what());
    }
    return Result::Commands;
}

namespace {

// How the commands ended: "" when they all ran.
struct Ending {
    std::string failure;
    bool lineFailed = false;  // the line itself failed: what it got is unknown
};

Ending RunCommands(RadioHost &host, FrameSink &line, CommandSource &source, const StopRequest &stop,
                   std::FILE *output, const SessionOptions &options) {
    Ending ending;
    try {
        std::vector<Command> commands;
        while (true) {
            if (stop.Requested()) {
                ending.failure = "stopped by " + stop.Reason();
                return ending;
            }
            const CommandSource::Result next = source.Next(commands);
            if (next == CommandSource::Result::End) {
                break;
            }
            if (next == CommandSource::Result::Stopped) {
                ending.failure = "stopped by " + stop.Reason();
                return ending;
            }
            for (const Command &command : commands) {
                if (stop.Requested()) {
                    ending.failure = "stopped by " + stop.Reason();
                    return ending;
                }
                host.Run(command);
            }
            CheckOutput(output);
        }
        // A run that ends keyed drains after Receive, when it ends.
        if (!host.Keyed() || options.leaveKeyed) {
            line.Drain();
        }
    } catch (const LineWaitEnded &error) {
        ending.failure = error.what();
    } catch (const LineError &error) {
        ending.failure = error.what();
        ending.lineFailed = true;
    } catch (const std::exception &error) {
        ending.failure = error.what();
    }
    return ending;
}

}  // namespace

ExitStatus RunSession(RadioHost &host, FrameSink &line, CommandSource &source,
                      const StopRequest &stop, Patience &patience, std::FILE *output,
                      std::FILE *errors, const SessionOptions &options) {
    const Ending ending = RunCommands(host, line, source, stop, output, options);
    const bool succeeded = ending.failure.empty();
    const char *failure = ending.failure.c_str();

    // The run is ending: from here on the line's waits end at a deadline,
    // whatever stop requests come.
    patience.EndAt(Patience::Clock::now() + options.endingTime);
    std::fflush(output);

    if (!host.Keyed() || (succeeded && options.leaveKeyed)) {
        if (succeeded) {
            if (host.Keyed()) {
                std::fprintf(errors,
                             "radiohost: note: the transmitter is left keyed, as "
                             "--leave-keyed asks\n");
            }
            return ExitSuccess;
        }
        if (!ending.lineFailed) {
            // What was sent before the failure still goes out whole.
            try {
                line.Drain();
            } catch (const std::exception &) {
                // The failure that ended the run is the message.
            }
        }
        std::fprintf(errors, "radiohost: %s\n", failure);
        return ExitFailure;
    }

    // Keyed: put the transmitter back to receive through the driver, and
    // wait until the frame has left.
    std::string unkeyFailure;
    try {
        host.Receive();
        line.Drain();
    } catch (const std::exception &error) {
        unkeyFailure = error.what();
    }
    std::fflush(output);
    if (succeeded && unkeyFailure.empty()) {
        std::fprintf(errors,
                     "radiohost: note: the commands ended with the transmitter keyed; it "
                     "was put back to receive (--leave-keyed keeps it keyed)\n");
        return ExitSuccess;
    }
    if (succeeded) {
        failure = "the commands ended with the transmitter keyed";
    }
    if (!unkeyFailure.empty()) {
        std::fprintf(errors,
                     "radiohost: %s; the transmitter may still be keyed (cannot put it back to "
                     "receive: %s)\n",
                     failure, unkeyFailure.c_str());
    } else if (ending.lineFailed) {
        std::fprintf(errors,
                     "radiohost: %s; the transmitter may still be keyed (Receive was sent again, "
                     "but the line had failed)\n",
                     failure);
    } else {
        std::fprintf(errors, "radiohost: %s; the transmitter was put back to receive\n", failure);
    }
    return ExitFailure;
}

}  // namespace radiohost
