// A run of commands from start to end, and how it ends: whatever ends a run
// while the transmitter is keyed (the end of the commands, a bad line, a
// failed write, a stop request, standard output failing) puts it back to
// receive and drains the line before the exit status is given.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_sink.h"
#include "host_commands.h"
#include "input_lines.h"
#include "radio_host.h"
#include "stop_request.h"

namespace radiohost {

// radiohost's exit statuses.
enum ExitStatus : int {
    ExitSuccess = 0,  // every command ran
    ExitFailure = 1,  // a failure while running, or a stop request
    ExitUsage = 2,    // a wrong command line: nothing was run
};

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

struct SessionOptions {
    // At the end of a run that succeeded, leave the transmitter keyed if the
    // commands keyed it. A failure or a stop unkeys it all the same.
    bool leaveKeyed = false;
    // How long putting the transmitter back to receive and draining the line
    // may take once the run is ending.
    std::chrono::milliseconds endingTime{5000};
};

// Runs the commands on the host, whose frames go to the line. Checks the
// output after every command. Messages go to errors, each on one line and
// starting "radiohost: ". Switches the patience to its ending deadline when
// the commands are over. Returns ExitSuccess or ExitFailure.
ExitStatus RunSession(RadioHost &host, FrameSink &line, CommandSource &source,
                      const StopRequest &stop, Patience &patience, std::FILE *output,
                      std::FILE *errors, const SessionOptions &options);

}  // namespace radiohost
