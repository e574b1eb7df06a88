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

ExitStatus RunSession(RadioHost &host, FrameSink &line, CommandSource &source,
                      const StopRequest &stop, Patience &patience, std::FILE *output,
                      std::FILE *errors, const SessionOptions &options) {
    std::string failure;
    bool lineFailed = false;
    try {
        std::vector<Command> commands;
        bool more = true;
        while (more && failure.empty()) {
            if (stop.Requested()) {
                failure = "stopped by " + stop.Reason();
                break;
            }
            switch (source.Next(commands)) {
                case CommandSource::Result::End: more = false; continue;
                case CommandSource::Result::Stopped:
                    failure = "stopped by " + stop.Reason();
                    continue;
                case CommandSource::Result::Commands: break;
            }
            for (const Command &command : commands) {
                if (stop.Requested()) {
                    failure = "stopped by " + stop.Reason();
                    break;
                }
                host.Run(command);
            }
            CheckOutput(output);
        }
        if (failure.empty() && !(host.Keyed() && !options.leaveKeyed)) {
            line.Drain();
        }
    } catch (const LineWaitEnded &error) {
        failure = error.what();
    } catch (const LineError &error) {
        failure = error.what();
        lineFailed = true;
    } catch (const std::exception &error) {
        failure = error.what();
    }

    // The run is ending: from here on the line's waits end at a deadline,
    // whatever stop requests come.
    patience.EndAt(Patience::Clock::now() + options.endingTime);
    const bool succeeded = failure.empty();
    std::fflush(output);

    if (!host.Keyed() || (succeeded && options.leaveKeyed)) {
        if (!succeeded) {
            if (!lineFailed) {
                // What was sent before the failure still goes out whole.
                try {
                    line.Drain();
                } catch (const std::exception &) {
                    // The failure already ends the run; it is the message.
                }
            }
            std::fprintf(errors, "radiohost: %s\n", failure.c_str());
            return ExitFailure;
        }
        if (host.Keyed()) {
            std::fprintf(errors,
                         "radiohost: note: the transmitter is left keyed, as --leave-keyed asks\n");
        }
        return ExitSuccess;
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
    if (succeeded) {
        if (unkeyFailure.empty()) {
            std::fprintf(errors,
                         "radiohost: note: the commands ended with the transmitter keyed; it was "
                         "put back to receive (--leave-keyed keeps it keyed)\n");
            return ExitSuccess;
        }
        std::fprintf(errors,
                     "radiohost: the commands ended with the transmitter keyed, and the "
                     "transmitter may still be keyed: cannot put it back to receive: %s\n",
                     unkeyFailure.c_str());
        return ExitFailure;
    }
    if (!unkeyFailure.empty()) {
        std::fprintf(errors,
                     "radiohost: %s; the transmitter may still be keyed: cannot put it back to "
                     "receive: %s\n",
                     failure.c_str(), unkeyFailure.c_str());
    } else if (lineFailed) {
        std::fprintf(errors,
                     "radiohost: %s; the transmitter may still be keyed: Receive was sent after "
                     "the line failed\n",
                     failure.c_str());
    } else {
        std::fprintf(errors, "radiohost: %s; the transmitter was put back to receive\n",
                     failure.c_str());
    }
    return ExitFailure;
}

}  // namespace radiohost
