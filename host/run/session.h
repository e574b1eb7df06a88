// SPDX-License-Identifier: MIT
// A run of commands from start to end, and how it ends: whatever ends a run
// while the transmitter is keyed (the end of the commands, a bad line, a
// failed write, a stop request, standard output failing) puts it back to
// receive and drains the line before the exit status is given.
#pragma once

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_status.h"
#include "base/input_lines.h"
#include "base/patience.h"
#include "base/stop_request.h"
#include "radio/frame_sink.h"
#include "radio/host_commands.h"
#include "radio/radio_host.h"

namespace radiohost {

// Where a run's commands come from.
class CommandSource {
public:
    enum class Result { Commands, End, Stopped };

    CommandSource() = default;
    CommandSource(const CommandSource &) = delete;
    CommandSource &operator=(const CommandSource &) = delete;
    virtual ~CommandSource() = default;

    // The next commands; throws std::invalid_argument for a bad line and
    // StreamError when the input cannot be read.
    virtual Result Next(std::vector<Command> &commands) = 0;
};

// The commands given on the command line, all at once.
class ListedCommands final : public CommandSource {
public:
    explicit ListedCommands(std::vector<Command> commands) : commands_(std::move(commands)) {}
    Result Next(std::vector<Command> &commands) override;

private:
    std::vector<Command> commands_;
    bool given_ = false;
};

// Commands read from lines ("line 3: ..." in a message).
class LineCommands final : public CommandSource {
public:
    explicit LineCommands(InputLines &lines) : lines_(lines) {}
    Result Next(std::vector<Command> &commands) override;

private:
    InputLines &lines_;
    unsigned number_ = 0;
};

// ---- How a run ends. What ended the commands and what the ending did with
// the transmitter decide the exit status and the one message; EndingRules()
// holds every combination that can happen.

// What ended the commands.
enum class Finish {
    Done,        // they ran to their end, and no stop was requested
    Stopped,     // a stop was requested before the run's ending began, even
                 // if the input's end, the last command, a bad line or lost
                 // output was noticed first (a failed line, or a wait that
                 // gave way and names the stop itself, stays as it is)
    Failed,      // a bad line, unreadable input, lost output, or a wait on the
                 // line that gave way: the line itself is sound
    LineFailed,  // the line failed: what it got is unknown
};

// What the ending did with the transmitter.
enum class Transmitter {
    NotKeyed,    // nothing: it was not keyed
    LeftKeyed,   // nothing: --leave-keyed keeps it keyed after a run that is Done
    PutBack,     // Receive was sent and the line drained
    NotPutBack,  // Receive could not be sent, or the line not drained
};

struct EndingRule {
    Finish finish;
    Transmitter transmitter;
    ExitStatus status;
    // The message after "radiohost: ", in two parts (both "" for none). In
    // them {what} stands for what ended the commands ("stopped by SIGINT",
    // the failure, or for commands that are Done "the commands ended with the
    // transmitter keyed"), and {why} for why it could not be put back.
    std::string_view opening;
    std::string_view transmitterClause;
};

// Every way a run can end, one row each.
std::span<const EndingRule> EndingRules();

struct SessionOptions {
    // At the end of a run that succeeded, leave the transmitter keyed if the
    // commands keyed it. A failure or a stop unkeys it all the same.
    bool leaveKeyed = false;
    // How long putting the transmitter back to receive and draining the line
    // may take once the run is ending.
    std::chrono::milliseconds endingTime{5000};
};

// Runs the commands on the host, whose frames go to the line. Checks the
// output after every command. Switches the patience to its ending deadline
// when the commands are over, settles the transmitter, and ends as the row
// of EndingRules() for what happened says: its message goes to errors, and
// its status is returned.
ExitStatus RunSession(RadioHost &host, FrameSink &line, CommandSource &source,
                      const StopRequest &stop, Patience &patience, std::FILE *output,
                      std::FILE *errors, const SessionOptions &options);

}  // namespace radiohost
