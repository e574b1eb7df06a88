// How a run ends, with the real driver library and a line that records what
// it is given and fails when told to: every way of ending a run while the
// transmitter is keyed puts it back to receive and drains the line, and the
// exit status and the one message say what happened.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_library.h"
#include "radio_host.h"
#include "row_name.h"
#include "session.h"

namespace {

using radiohost::Command;
using radiohost::CommandSource;
using radiohost::DriverLibrary;
using radiohost::ExitStatus;
using radiohost::FrameSink;
using radiohost::LineError;
using radiohost::LineWaitEnded;
using radiohost::Patience;
using radiohost::RadioHost;
using radiohost::StopRequest;
using K = Command::Kind;

// Records frames, and "|" for each drain; fails as told.
class RecordingLine final : public FrameSink {
public:
    // How a scripted failure is thrown: WaitEnded throws LineWaitEnded, and both None and Line
    // throw LineError, so a failure set up with None still throws a LineError.
    enum class Failure { None, Line, WaitEnded };

    void Send(std::string_view frame) override {
        // The count goes up before any check, so the first frame is number 1 and a frame that
        // fails or triggers a stop is still counted.
        ++frames_;
        // The stop is requested before the failure check and before the frame is recorded, so the
        // frame that triggers it still reaches the record unless it is also in the failing range.
        // In StoppedBetweenCommandsOfOneLine, stopAt 1 lets TX0; through, and the rest of that
        // line's commands are expected not to be sent.
        if (frames_ == stopAt_ && stop_ != nullptr) {
            stop_->Request(SIGINT);
        }
        // A failing frame throws before it is appended, so the record holds only frames that were
        // taken. With the defaults (from 1 << 30 to 0) the range is empty and no frame fails.
        if (frames_ >= failFrom_ && frames_ <= failTo_) {
            Throw("cannot write to /dev/ttyTEST: Input/output error");
        }
        record += frame;
    }
    void Drain() override {
        // Once FailDrain is called, every drain fails and no "|" is recorded, which is why the
        // rows with a failed drain expect a line without one.
        if (failDrain_) {
            Throw("cannot drain /dev/ttyTEST: Input/output error");
        }
        record += "|";
    }
    // Frames first to last (counted from 1) fail.
    void FailFrames(int first, int last, Failure how) {
        // A later call replaces the range. The exception type is shared with FailDrain, so
        // whichever of the two is called last decides it for both.
        failFrom_ = first;
        failTo_ = last;
        how_ = how;
    }
    // Frame number (from 1) on which a stop is requested, as by a signal.
    void StopAt(int frame, StopRequest &stop) {
        // Only one frame number is held. The pointer stays null until this is called, so no stop
        // is requested by default. The StopRequest must outlive the sends.
        stopAt_ = frame;
        stop_ = &stop;
    }
    void FailDrain(Failure how) {
        failDrain_ = true;
        how_ = how;
    }

    std::string record;

private:
    void Throw(const std::string &message) const {
        if (how_ == Failure::WaitEnded) {
            throw LineWaitEnded(message);
        }
        throw LineError(message);
    }

    int frames_ = 0;
    int stopAt_ = 0;
    StopRequest *stop_ = nullptr;
    int failFrom_ = 1 << 30;
    int failTo_ = 0;
    bool failDrain_ = false;
    Failure how_ = Failure::None;
};

// One step of a scripted source.
struct Step {
    // kind picks what Next does; commands is read only for Kind::Commands and is empty in the
    // three constants below.
    enum class Kind { Commands, Stop, BadLine, Unreadable } kind;
    std::vector<Command> commands;
};

Step Commands(std::vector<Command> commands) {
    return {Step::Kind::Commands, std::move(commands)};
}
const Step Stop{Step::Kind::Stop, {}};
const Step BadLine{Step::Kind::BadLine, {}};
const Step Unreadable{Step::Kind::Unreadable, {}};

class ScriptedSource final : public CommandSource {
public:
    ScriptedSource(std::vector<Step> steps, StopRequest &stop)
        : steps_(std::move(steps)), stop_(stop) {}
    // Takes one step per call and gives End once every step is used, so an empty script ends at
    // once, as NothingToDo expects with only the final drain "|". Commands replaces the caller's
    // vector rather than adding to it.
    Result Next(std::vector<Command> &commands) override {
        if (next_ == steps_.size()) {
            return Result::End;
        }
        const Step &step = steps_[next_++];
        switch (step.kind) {
            case Step::Kind::Commands: commands = step.commands; return Result::Commands;
            // The stop is requested before Stopped is returned, as a signal handler would do, so
            // the session sees both. Later steps are expected not to be read: StoppedNotKeyed's
            // last Tx never reaches the line.
            case Step::Kind::Stop: stop_.Request(SIGINT); return Result::Stopped;
            // The two throwing kinds are a malformed line (std::invalid_argument) and a failed
            // read (StreamError). The rows expect each message to open standard error, followed by
            // the note about the transmitter when it was keyed.
            case Step::Kind::BadLine:
                throw std::invalid_argument("line 2: mode \"x\" is not a whole number");
            case Step::Kind::Unreadable:
                throw radiohost::StreamError("cannot read standard input: Is a directory");
        }
        // Reached only for a kind outside the enum.
        return Result::End;
    }

private:
    std::vector<Step> steps_;
    StopRequest &stop_;
    size_t next_ = 0;
};

// The file was written through the same FILE, so the flush and the rewind make the read start at
// the first byte and include everything still buffered.
std::string ReadAll(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, count);
    }
    return text;
}

struct RunResult {
    int status = -1;
    std::string line;    // frames, "|" per drain
    std::string output;  // what the commands showed
    std::string errors;
};

struct RunSetup {
    std::vector<Step> steps;
    bool leaveKeyed = false;
    int failFrom = 0;  // 0: no failing frames
    // Inclusive last failing frame; with failTo below failFrom nothing fails.
    int failTo = 0;
    // Used for both failing frames and a failing drain.
    RecordingLine::Failure how = RecordingLine::Failure::Line;
    bool failDrain = false;
    bool outputFull = false;
    // Requests SIGTERM before the session starts, while Stop steps and stopAt request SIGINT, so
    // the message names which one ended the run.
    bool stopFirst = false;
    int stopAt = 0;  // frame on which a stop is requested
};

// Runs one session with a fresh driver library, files and line, and gathers what it left behind.
// Each call is independent of the others.
RunResult RunWith(const RunSetup &setup) {
    const DriverLibrary driver(RADIODRIVER_LIBRARY_PATH);
    // /dev/full accepts the open but fails every write with "No space left on device", which the
    // OutputLost rows expect in the message; its content is never read back.
    std::FILE *output = setup.outputFull ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE *errors = std::tmpfile();
    EXPECT_NE(output, nullptr);
    EXPECT_NE(errors, nullptr);
    RunResult run;
    {
        // The scope ends the stop request, patience, line, host and source before the files are
        // read.
        StopRequest stop;
        Patience patience(stop);
        RecordingLine line;
        if (setup.failFrom > 0) {
            line.FailFrames(setup.failFrom, setup.failTo, setup.how);
        }
        if (setup.failDrain) {
            line.FailDrain(setup.how);
        }
        if (setup.stopAt > 0) {
            line.StopAt(setup.stopAt, stop);
        }
        // The host writes what commands show to output and its messages to errors, which is why
        // RunResult.output and errors are checked separately.
        RadioHost host(driver.Entry(), output, errors);
        host.Attach(line);
        ScriptedSource source(setup.steps, stop);
        // Requested before RunSession, so the session stops before it reads a single step;
        // StoppedBeforeAnything expects only the drain.
        if (setup.stopFirst) {
            stop.Request(SIGTERM);
        }
        radiohost::SessionOptions options;
        options.leaveKeyed = setup.leaveKeyed;
        run.status =
            radiohost::RunSession(host, line, source, stop, patience, output, errors, options);
        // Ending() must be true once the run returns, whatever way it ended; EXPECT keeps the
        // remaining checks going.
        EXPECT_TRUE(patience.Ending()) << "the run ended without its ending deadline";
        run.line = line.record;
    }
    // A /dev/full stream cannot be read back, so output stays empty for those rows.
    if (!setup.outputFull) {
        run.output = ReadAll(output);
    }
    run.errors = ReadAll(errors);
    std::fclose(output);
    std::fclose(errors);
    return run;
}

// In the expected lines this tune gives "FA00014250000;", the frequency in eleven digits, then
// "MD2;", one above the mode number it was given.
const Command Tune{K::Tune, 14'250'000, 1};
const Command Tx{K::Transmit};
const Command Rx{K::Receive};
const Command Settings{K::Settings};

struct EndingCase {
    const char *name;
    RunSetup setup;
    int status;
    const char *line;
    const char *errors;  // the whole of standard error
};

// Found by argument-dependent lookup, since EndingCase lives in this namespace; GoogleTest then
// prints the row's name instead of its bytes.
void PrintTo(const EndingCase &row, std::ostream *out) {
    *out << row.name;
}

class RunEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(RunEnding, LeavesTheTransmitterAsSaid) {
    const EndingCase &row = GetParam();
    const RunResult run = RunWith(row.setup);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.line, row.line);
    EXPECT_EQ(run.errors, row.errors);
}

// The note for a run that ends keyed without --leave-keyed. The put-back counts as a normal end,
// so the rows using it expect status 0.
constexpr const char *PutBack =
    "radiohost: note: the commands ended with the transmitter keyed; it was put back to receive "
    "(--leave-keyed keeps it keyed)\n";

// Each row pairs an ending with the frames and the whole of standard error. Where the line keeps
// failing after TX0;, neither RX0; nor "|" appears and the message says the transmitter may still
// be keyed. A LineWaitEnded on the same frame (WaitGaveWayWhileKeyed) instead lets RX0; and the
// drain through and says it was put back. A failed write with nothing keyed also ends without a
// drain.
INSTANTIATE_TEST_SUITE_P(
    Table, RunEnding,
    testing::Values(
        EndingCase{"Unkeyed", {{Commands({Tune, Tx, Rx})}}, 0, "FA00014250000;MD2;TX0;RX0;|", ""},
        EndingCase{"NothingToDo", {}, 0, "|", ""},
        EndingCase{
            "EndsKeyed", {{Commands({Tune, Tx})}}, 0, "FA00014250000;MD2;TX0;RX0;|", PutBack},
        EndingCase{"EndsKeyedOverSeveralLines",
                   {{Commands({Tx}), Commands({Rx}), Commands({Tx}), Commands({})}},
                   0,
                   "TX0;RX0;TX0;RX0;|",
                   PutBack},
        EndingCase{"LeftKeyedOnRequest",
                   {.steps = {Commands({Tx})}, .leaveKeyed = true},
                   0,
                   "TX0;|",
                   "radiohost: note: the transmitter is left keyed, as --leave-keyed asks\n"},
        EndingCase{"LeaveKeyedWithNothingKeyed",
                   {.steps = {Commands({Tx, Rx})}, .leaveKeyed = true},
                   0,
                   "TX0;RX0;|",
                   ""},
        EndingCase{"BadLineAfterTx",
                   {{Commands({Tx}), BadLine, Commands({Rx})}},
                   1,
                   "TX0;RX0;|",
                   "radiohost: line 2: mode \"x\" is not a whole number; the transmitter was put "
                   "back to receive\n"},
        EndingCase{"BadLineAfterTxEvenWithLeaveKeyed",
                   {.steps = {Commands({Tx}), BadLine}, .leaveKeyed = true},
                   1,
                   "TX0;RX0;|",
                   "radiohost: line 2: mode \"x\" is not a whole number; the transmitter was put "
                   "back to receive\n"},
        EndingCase{"BadLineNotKeyed",
                   {{Commands({Tune}), BadLine}},
                   1,
                   "FA00014250000;MD2;|",
                   "radiohost: line 2: mode \"x\" is not a whole number\n"},
        EndingCase{"StoppedWhileKeyed",
                   {{Commands({Tune, Tx}), Stop, Commands({Rx})}},
                   1,
                   "FA00014250000;MD2;TX0;RX0;|",
                   "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
        EndingCase{"StoppedWhileKeyedEvenWithLeaveKeyed",
                   {.steps = {Commands({Tx}), Stop}, .leaveKeyed = true},
                   1,
                   "TX0;RX0;|",
                   "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
        EndingCase{"StoppedBetweenCommandsOfOneLine",
                   {.steps = {Commands({Tx, Tune, Rx, Tx})}, .stopAt = 1},
                   1,
                   "TX0;RX0;|",
                   "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
        EndingCase{"StoppedNotKeyed",
                   {{Commands({Tx, Rx}), Stop, Commands({Tx})}},
                   1,
                   "TX0;RX0;|",
                   "radiohost: stopped by SIGINT\n"},
        EndingCase{"StoppedBeforeAnything",
                   {.steps = {Commands({Tx})}, .stopFirst = true},
                   1,
                   "|",
                   "radiohost: stopped by SIGTERM\n"},
        EndingCase{"InputUnreadableWhileKeyed",
                   {{Commands({Tx}), Unreadable}},
                   1,
                   "TX0;RX0;|",
                   "radiohost: cannot read standard input: Is a directory; the transmitter was "
                   "put back to receive\n"},
        EndingCase{
            "OutputLostWhileKeyed",
            {.steps = {Commands({Tx}), Commands({Settings}), Commands({Rx})}, .outputFull = true},
            1,
            "TX0;RX0;|",
            "radiohost: cannot write standard output: No space left on device; the "
            "transmitter was put back to receive\n"},
        EndingCase{"OutputLost",
                   {.steps = {Commands({Settings})}, .outputFull = true},
                   1,
                   "|",
                   "radiohost: cannot write standard output: No space left on device\n"},
        EndingCase{"WriteFailsAfterTx",
                   {.steps = {Commands({Tx, Tune, Rx})}, .failFrom = 2, .failTo = 2},
                   1,
                   "TX0;RX0;|",
                   "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
                   "may still be keyed (Receive was sent again, but the line had failed)\n"},
        EndingCase{"TxFails",
                   {.steps = {Commands({Tx, Rx})}, .failFrom = 1, .failTo = 1},
                   1,
                   "RX0;|",
                   "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
                   "may still be keyed (Receive was sent again, but the line had failed)\n"},
        EndingCase{"LineDeadWhileKeyed",
                   {.steps = {Commands({Tx, Tune})}, .failFrom = 2, .failTo = 99},
                   1,
                   "TX0;",
                   "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
                   "may still be keyed (cannot put it back to receive: cannot write to "
                   "/dev/ttyTEST: Input/output error)\n"},
        EndingCase{"EndsKeyedAndCannotUnkey",
                   {.steps = {Commands({Tx})}, .failFrom = 2, .failTo = 2},
                   1,
                   "TX0;",
                   "radiohost: the commands ended with the transmitter keyed; the transmitter may "
                   "still be keyed (cannot put it back to receive: cannot write to /dev/ttyTEST: "
                   "Input/output error)\n"},
        EndingCase{"WaitGaveWayWhileKeyed",
                   {.steps = {Commands({Tx, Tune})},
                    .failFrom = 2,
                    .failTo = 2,
                    .how = RecordingLine::Failure::WaitEnded},
                   1,
                   "TX0;RX0;|",
                   "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
                   "was put back to receive\n"},
        EndingCase{"WriteFailsNotKeyed",
                   {.steps = {Commands({Tune, Tune})}, .failFrom = 3, .failTo = 3},
                   1,
                   "FA00014250000;MD2;",
                   "radiohost: cannot write to /dev/ttyTEST: Input/output error\n"},
        EndingCase{"DrainFailsAtTheEnd",
                   {.steps = {Commands({Tx, Rx})}, .failDrain = true},
                   1,
                   "TX0;RX0;",
                   "radiohost: cannot drain /dev/ttyTEST: Input/output error\n"},
        EndingCase{"DrainFailsWhileUnkeying",
                   {.steps = {Commands({Tx})}, .failDrain = true},
                   1,
                   "TX0;RX0;",
                   "radiohost: the commands ended with the transmitter keyed; the transmitter may "
                   "still be keyed (cannot put it back to receive: cannot drain /dev/ttyTEST: "
                   "Input/output error)\n"}),
    RowName<EndingCase>);

// ---- What the commands show, and the note about mode 0.

TEST(RadioHostCommands, ShowTheSettingsAndTheSignal) {
    // Settings and two Signal commands send no frames, so the line holds only the final drain. The
    // output is checked word for word, with the terminator shown as 59, the byte value of ';'.
    const RunResult run = RunWith({{Commands({Settings, {K::Signal}, {K::Signal}})}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "line settings: 4800,N,8,2 (4800 bit/s, no parity, 8 data bits, 2 stop bits)\n"
              "terminator: 59 (\";\")\n"
              "signal received: 1\n"
              "signal received: 1\n");
    EXPECT_EQ(run.line, "|");
    EXPECT_EQ(run.errors, "");
}

// noted says whether standard error must be exactly the mode-0 note or empty.
struct ModeZeroCase {
    const char *name;
    std::vector<Command> commands;
    const char *line;
    bool noted;
};

void PrintTo(const ModeZeroCase &row, std::ostream *out) {
    *out << row.name;
}

class ModeZero : public testing::TestWithParam<ModeZeroCase> {};

TEST_P(ModeZero, FirstTuneSendsNoModeFrameAndSaysSo) {
    const ModeZeroCase &row = GetParam();
    const RunResult run = RunWith({{Commands(row.commands)}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.line, row.line);
    // The note is expected once per run. In NotedOnce, two mode-0 tunes give two FA frames and one
    // note. A mode-0 tune after a mode-1 one sends MD1; and gives no note.
    const std::string note =
        "radiohost: note: no mode frame was sent: this run's first tune is in mode 0, which the "
        "driver takes as already set; the radio keeps its mode (tune in another mode first to "
        "set mode 0)\n";
    EXPECT_EQ(run.errors, row.noted ? note : "");
}

// Frequency 7'074'000 shows as FA00007074000;, and mode 3 as MD4;, the same one-higher mapping as
// for the tune at 14'250'000.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeZero,
    testing::Values(
        ModeZeroCase{"FirstTuneInModeZero", {{K::Tune, 7'074'000, 0}}, "FA00007074000;|", true},
        ModeZeroCase{"NotedOnce",
                     {{K::Tune, 7'074'000, 0}, {K::Tune, 7'074'000, 0}},
                     "FA00007074000;FA00007074000;|",
                     true},
        ModeZeroCase{"ModeZeroAfterAnother",
                     {{K::Tune, 7'074'000, 1}, {K::Tune, 7'074'000, 0}},
                     "FA00007074000;MD2;FA00007074000;MD1;|",
                     false},
        ModeZeroCase{
            "FirstTuneInAnotherMode", {{K::Tune, 7'074'000, 3}}, "FA00007074000;MD4;|", false}),
    RowName<ModeZeroCase>);

}  // namespace
