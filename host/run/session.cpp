// SPDX-License-Identifier: MIT
#include "run/session.h"

#include "run/failure_report.h"

#include <stdexcept>

#include "base/output_check.h"

namespace radiohost {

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
        commands = ParseInputLine(line);
    } catch (const std::invalid_argument &error) {
        throw std::invalid_argument("line " + std::to_string(number_) + ": " + error.what());
    }
    return Result::Commands;
}

namespace {

// What is said in the messages.
constexpr std::string_view WhatEnded = "{what}";
constexpr std::string_view WasPutBack = "; the transmitter was put back to receive";
constexpr std::string_view CannotPutBack =
    "; the transmitter may still be keyed (cannot put it back to receive: {why})";
constexpr std::string_view SentOnAFailedLine =
    "; the transmitter may still be keyed (Receive was sent again, but the line had failed)";
constexpr std::string_view EndedKeyed = "the commands ended with the transmitter keyed";

using enum Finish;
using enum Transmitter;

// clang-format off
constexpr EndingRule Rules[] = {
    // Finish    Transmitter  Status       Message (opening, transmitter clause)
    {Done,       NotKeyed,   ExitSuccess, "", ""},
    {Done,       LeftKeyed,  ExitSuccess,
     "note: the transmitter is left keyed, as --leave-keyed asks", ""},
    {Done,       PutBack,    ExitSuccess,
     "note: {what}", "; it was put back to receive (--leave-keyed keeps it keyed)"},
    {Done,       NotPutBack, ExitFailure, WhatEnded, CannotPutBack},
    {Stopped,    NotKeyed,   ExitFailure, WhatEnded, ""},
    {Stopped,    PutBack,    ExitFailure, WhatEnded, WasPutBack},
    {Stopped,    NotPutBack, ExitFailure, WhatEnded, CannotPutBack},
    {Failed,     NotKeyed,   ExitFailure, WhatEnded, ""},
    {Failed,     PutBack,    ExitFailure, WhatEnded, WasPutBack},
    {Failed,     NotPutBack, ExitFailure, WhatEnded, CannotPutBack},
    {LineFailed, NotKeyed,   ExitFailure, WhatEnded, ""},
    {LineFailed, PutBack,    ExitFailure, WhatEnded, SentOnAFailedLine},
    {LineFailed, NotPutBack, ExitFailure, WhatEnded, CannotPutBack},
};
// clang-format on

const EndingRule &RuleFor(Finish finish, Transmitter transmitter) {
    for (const EndingRule &rule : Rules) {
        if (rule.finish == finish && rule.transmitter == transmitter) {
            return rule;
        }
    }
    throw std::logic_error("no rule for how the run ended");
}

// The text with {what} and {why} filled in. Only the text is searched, not
// what is put in: a bad line's message quotes what the user wrote.
std::string Fill(std::string_view text, const std::string &what, const std::string &why) {
    constexpr std::string_view WhatMark = "{what}";
    constexpr std::string_view WhyMark = "{why}";
    std::string filled;
    while (!text.empty()) {
        if (text.starts_with(WhatMark)) {
            filled += what;
            text.remove_prefix(WhatMark.size());
        } else if (text.starts_with(WhyMark)) {
            filled += why;
            text.remove_prefix(WhyMark.size());
        } else {
            filled += text.front();
            text.remove_prefix(1);
        }
    }
    return filled;
}

struct CommandsEnd {
    Finish finish = Done;
    std::string what;  // what ended them, for the message
};

CommandsEnd StoppedBy(const StopRequest &stop) {
    return {Stopped, "stopped by " + stop.Reason()};
}

// True when the source ran out of commands; false when a stop was noticed.
// The stop is looked at before each command: a source that waits for input
// watches it itself.
bool RunToTheEnd(RadioHost &host, CommandSource &source, const StopRequest &stop,
                 std::FILE *output) {
    std::vector<Command> commands;
    while (true) {
        switch (source.Next(commands)) {
            case CommandSource::Result::End: return true;
            case CommandSource::Result::Stopped: return false;
            case CommandSource::Result::Commands: break;
        }
        for (const Command &command : commands) {
            if (stop.Requested()) {
                return false;
            }
            host.Run(command);
        }
        CheckStandardOutput(output);
    }
}

CommandsEnd RunCommands(RadioHost &host, FrameSink &line, CommandSource &source,
                        const StopRequest &stop, std::FILE *output, const SessionOptions &options) {
    try {
        // The source may see the end of its input before the stop that came
        // first, and a stop may come during the last command: either way a
        // stop is the ending, and the ending drains the line, not this wait
        // that would give way to the stop.
        if (!RunToTheEnd(host, source, stop, output) || stop.Requested()) {
            return StoppedBy(stop);
        }
        // A run that ends keyed drains after Receive, when it ends.
        if (!host.Keyed() || options.leaveKeyed) {
            line.Drain();
        }
        return {Done, std::string(EndedKeyed)};
    } catch (const LineWaitEnded &error) {
        return {Failed, error.what()};
    } catch (const LineError &error) {
        return {LineFailed, error.what()};
    } catch (const std::exception &error) {
        // A bad line or lost output noticed after a stop was requested: the
        // stop came first, and it is what ended the run.
        if (stop.Requested()) {
            return StoppedBy(stop);
        }
        return {Failed, error.what()};
    }
}

// Puts the transmitter back to receive unless it is not keyed, or is left
// keyed as asked; why says why it could not be.
Transmitter Settle(RadioHost &host, FrameSink &line, Finish finish, const SessionOptions &options,
                   std::string &why) {
    if (!host.Keyed()) {
        if (finish == Stopped || finish == Failed) {
            // What was sent before the failure still goes out whole.
            try {
                line.Drain();
            } catch (const std::exception &) {
                // What ended the commands is the message.
            }
        }
        return NotKeyed;
    }
    if (finish == Done && options.leaveKeyed) {
        return LeftKeyed;
    }
    try {
        host.Receive();
        line.Drain();
        return PutBack;
    } catch (const std::exception &error) {
        why = error.what();
        return NotPutBack;
    }
}

}  // namespace

std::span<const EndingRule> EndingRules() {
    return Rules;
}

ExitStatus RunSession(RadioHost &host, FrameSink &line, CommandSource &source,
                      const StopRequest &stop, Patience &patience, std::FILE *output,
                      std::FILE *errors, const SessionOptions &options) {
    CommandsEnd ended = RunCommands(host, line, source, stop, output, options);
    // A stop requested at any time before the ending begins is a stop, even
    // one that came while the line drained after the last command.
    if (ended.finish == Done && stop.Requested()) {
        ended = StoppedBy(stop);
    }
    // The run is ending: from here on the line's waits end at a deadline,
    // whatever stop requests come.
    patience.EndAt(Patience::Clock::now() + options.endingTime);
    std::fflush(output);

    std::string why;
    const Transmitter transmitter = Settle(host, line, ended.finish, options, why);
    std::fflush(output);
    const EndingRule &rule = RuleFor(ended.finish, transmitter);
    const std::string message =
        Fill(rule.opening, ended.what, why) + Fill(rule.transmitterClause, ended.what, why);
    if (!message.empty()) {
        Report(message, output, errors);
    }
    return rule.status;
}

}  // namespace radiohost
