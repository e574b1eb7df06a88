// SPDX-License-Identifier: MIT
// How a run ends, with the real driver library and a line that records what
// it is given and fails when told to: every way of ending a run while the
// transmitter is keyed puts it back to receive and drains the line, and the
// exit status and the one message say what happened. Every row of the
// session's table of endings has a case here, and each case says which row
// it ends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.h"
#include "radio/driver_library.h"
#include "radio/radio_host.h"
#include "row_name.h"
#include "run/session.h"

namespace {

using radiohost::Command;
using radiohost::CommandSource;
using radiohost::DriverLibrary;
using radiohost::EndingRule;
using radiohost::ExitStatus;
using radiohost::FrameSink;
using radiohost::LineError;
using radiohost::LineWaitEnded;
using radiohost::Patience;
using radiohost::RadioHost;
using radiohost::StopRequest;
using radiohost::testing::PrintTo;
using K = Command::Kind;
using enum radiohost::Finish;
using enum radiohost::Transmitter;

// Records frames, and "|" for each drain; fails as told.
class RecordingLine final : public FrameSink {
public:
    // Selects the exception `Throw` raises: `WaitEnded` throws `LineWaitEnded`, and any other
    // value throws `LineError`. `None` is the value held while no failure has been armed.
    enum class Failure { None, Line, WaitEnded };

    // The count goes up before either check, so the first frame is number 1. The stop is requested
    // before the failure test, so a frame can both stop the run and fail. A failing frame throws
    // before it is appended, so it never shows in `record`.
    void Send(std::string_view frame) override {
        ++frames_;
        if (frames_ == stopAt_ && stop_ != nullptr) {
            stop_->Request(SIGINT);
        }
        // With the defaults (`failFrom_` huge, `failTo_` 0) the range is empty and no frame fails.
        // `FailFrames(2, 2, ...)` fails only the second frame.
        if (frames_ >= failFrom_ && frames_ <= failTo_) {
            Throw("cannot write to /dev/ttyTEST: Input/output error");
        }
        record += frame;
    }
    // As with frames, the stop is requested before the failure check. A failed drain throws before
    // appending "|", so a run whose last drain failed has no trailing "|".
    void Drain() override {
        if (stopOnDrain_ != nullptr) {
            stopOnDrain_->Request(SIGINT);
        }
        if (failDrain_) {
            Throw("cannot drain /dev/ttyTEST: Input/output error");
        }
        record += "|";
    }
    // Frames first to last (counted from 1) fail.
    void FailFrames(int first, int last, Failure how) {
        // The range is inclusive at both ends. A bound well past the frames a run sends, such as
        // 99, makes every frame from `first` on fail.
        failFrom_ = first;
        failTo_ = last;
        how_ = how;
    }
    // Frame number (from 1) on which a stop is requested, as by a signal.
    void StopAt(int frame, StopRequest &stop) {
        // Only a pointer is kept, so `stop` must outlive this line. The stop fires once, when
        // exactly that frame number is reached, and the frame is still recorded unless it is also
        // in the failing range.
        stopAt_ = frame;
        stop_ = &stop;
    }
    // A stop is requested while the line drains (the drain itself succeeds).
    void StopOnDrain(StopRequest &stop) { stopOnDrain_ = &stop; }
    void FailDrain(Failure how) {
        // Once set, every later drain fails. `how_` is shared with `FailFrames`, so the last of
        // the two calls decides which exception both throw.
        failDrain_ = true;
        how_ = how;
    }

    // Frames are appended back to back with nothing between them, and "|" marks each drain that
    // succeeded.
    std::string record;

private:
    void Throw(const std::string &message) const {
        if (how_ == Failure::WaitEnded) {
            throw LineWaitEnded(message);
        }
        throw LineError(message);
    }

    // Counts every `Send` call, including ones that throw, so frame numbers stay fixed whether or
    // not earlier frames failed.
    int frames_ = 0;
    int stopAt_ = 0;
    StopRequest *stop_ = nullptr;
    StopRequest *stopOnDrain_ = nullptr;
    int failFrom_ = 1 << 30;
    int failTo_ = 0;
    bool failDrain_ = false;
    Failure how_ = Failure::None;
};

// One step of a scripted source.
struct Step {
    // StopAsItEnds: a stop is requested, and the source reports the end of
    // its input all the same (both came at once; the end was seen first).
    // StopThenBadLine: a stop is requested, and the next line read is bad.
    enum class Kind { Commands, Stop, StopAsItEnds, StopThenBadLine, BadLine, Unreadable } kind;
    // `Commands` steps only: the commands handed out in one `Next` call, standing for one input
    // line.
    std::vector<Command> commands{};
    std::string badLine{};  // BadLine: the message
};

// `badLine` is left empty, since only `BadLine` and `StopThenBadLine` steps carry a message.
Step Commands(std::vector<Command> commands) {
    return {Step::Kind::Commands, std::move(commands)};
}
Step BadLineSaying(std::string message) {
    return {Step::Kind::BadLine, {}, std::move(message)};
}
// Shared steps for the scripts. These constants hold no state of their own: the stop goes to
// whichever `StopRequest` the playing source was given.
const Step Stop{Step::Kind::Stop};
const Step StopAsItEnds{Step::Kind::StopAsItEnds};
// The message is thrown but never expected on standard error: the stop requested just before it is
// what the run must report.
const Step StopThenBadLine{Step::Kind::StopThenBadLine, {}, "line 3: unknown command \"x\""};
const Step BadLine = BadLineSaying("line 2: mode \"x\" is not a whole number");
const Step Unreadable{Step::Kind::Unreadable};

// Plays its steps in order, one per `Next` call, and reports `End` on every call after the last
// step.
class ScriptedSource final : public CommandSource {
public:
    ScriptedSource(std::vector<Step> steps, StopRequest &stop)
        : steps_(std::move(steps)), stop_(stop) {}
    // A `Commands` step replaces the caller's vector with a copy of the step's commands. A bad
    // line is thrown as `std::invalid_argument`, and unreadable input as `StreamError`. A stop is
    // requested on the shared `StopRequest` before the step's own result is returned or thrown.
    Result Next(std::vector<Command> &commands) override {
        if (next_ == steps_.size()) {
            return Result::End;
        }
        const Step &step = steps_[next_++];
        switch (step.kind) {
            case Step::Kind::Commands: commands = step.commands; return Result::Commands;
            case Step::Kind::Stop: stop_.Request(SIGINT); return Result::Stopped;
            case Step::Kind::StopAsItEnds: stop_.Request(SIGINT); return Result::End;
            case Step::Kind::StopThenBadLine:
                stop_.Request(SIGINT);
                throw std::invalid_argument(step.badLine);
            case Step::Kind::BadLine: throw std::invalid_argument(step.badLine);
            case Step::Kind::Unreadable:
                throw radiohost::StreamError("cannot read standard input: Is a directory");
        }
        // Reached only for a kind the switch does not list.
        return Result::End;
    }

private:
    std::vector<Step> steps_;
    // The same `StopRequest` the session and the line hold, so a stop asked for here is seen by
    // the session.
    StopRequest &stop_;
    size_t next_ = 0;
};

using radiohost::testing::ReadAll;

// `status` stays -1 unless `RunSession` returns. `output` stays empty when output went to
// /dev/full, which cannot be read back.
struct RunResult {
    int status = -1;
    std::string line;    // frames, "|" per drain
    std::string output;  // what the commands showed
    std::string errors;
};

// A default setup is a clean run: no failing frames or drain, output that can be written, and no
// stop. `failFrom` arms failures only when above 0, and `how` applies to both the frame failures
// and the drain failure.
struct RunSetup {
    std::vector<Step> steps;
    bool leaveKeyed = false;
    int failFrom = 0;  // 0: no failing frames
    int failTo = 0;
    RecordingLine::Failure how = RecordingLine::Failure::Line;
    bool failDrain = false;
    bool outputFull = false;
    // Requests a stop with SIGTERM before `RunSession` is called, unlike every other stop here,
    // which uses SIGINT.
    bool stopFirst = false;
    int stopAt = 0;  // frame on which a stop is requested
    bool stopOnDrain = false;
};

// Builds a fresh driver, host, line and source for each run, so no state carries between cases.
// Output can be sent to /dev/full, where every write fails with "No space left on device".
RunResult RunWith(const RunSetup &setup) {
    // The driver library is loaded from a path given by the build, so these tests run against the
    // real driver.
    const DriverLibrary driver(RADIODRIVER_LIBRARY_PATH);
    std::FILE *output = setup.outputFull ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE *errors = std::tmpfile();
    EXPECT_NE(output, nullptr);
    EXPECT_NE(errors, nullptr);
    RunResult run;
    {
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
        if (setup.stopOnDrain) {
            line.StopOnDrain(stop);
        }
        RadioHost host(driver.Entry(), output, errors);
        // The host is attached to the recording line, so every frame the driver produces ends up
        // in `record`.
        host.Attach(line);
        ScriptedSource source(setup.steps, stop);
        if (setup.stopFirst) {
            stop.Request(SIGTERM);
        }
        radiohost::SessionOptions options;
        options.leaveKeyed = setup.leaveKeyed;
        run.status =
            radiohost::RunSession(host, line, source, stop, patience, output, errors, options);
        // Every run, however it ends, must leave `Patience` in its ending state.
        EXPECT_TRUE(patience.Ending()) << "the run ended without its ending deadline";
        run.line = line.record;
    }
    if (!setup.outputFull) {
        run.output = ReadAll(output);
    }
    run.errors = ReadAll(errors);
    std::fclose(output);
    std::fclose(errors);
    return run;
}

// Tune to 14,250,000 in mode 1; mode 0 is the subject of the `ModeZero` cases below.
const Command Tune{K::Tune, 14'250'000, 1};
const Command Tx{K::Transmit};
const Command Rx{K::Receive};
const Command Settings{K::Settings};

// A row of the session's table of endings.
struct EndingKey {
    // The pair names a row of the session's table; the defaulted `==` compares `finish` and then
    // `transmitter`.
    radiohost::Finish finish;
    radiohost::Transmitter transmitter;
    bool operator==(const EndingKey &) const = default;
};

struct EndingCase {
    // Passed to `RowName` so each instance is named after its case.
    const char *name;
    EndingKey ending;  // the row it ends on
    RunSetup setup;
    int status;
    const char *line;
    const char *errors;  // the whole of standard error
};

// A linear scan returning the first rule whose finish and transmitter both match, or null when the
// table has no such row.
const EndingRule *FindEnding(const EndingKey &key) {
    for (const EndingRule &ending : radiohost::EndingRules()) {
        if (EndingKey{ending.finish, ending.transmitter} == key) {
            return &ending;
        }
    }
    return nullptr;
}

// Whether the text reads as the shape, where {what} and {why} stand for any
// text: the shape's pieces between them are found in order, the first at the
// start and the last at the end.
bool HasShape(std::string_view text, std::string_view shape) {
    // Splits the shape at each `{...}` into literal pieces. For "a{what}b{why}c" the pieces are
    // "a", "b" and "c". Adjacent placeholders such as "{what}{why}" leave an empty piece between
    // them.
    std::vector<std::string_view> pieces;
    for (size_t mark = 0; (mark = shape.find('{')) != std::string_view::npos;) {
        pieces.push_back(shape.substr(0, mark));
        shape.remove_prefix(shape.find('}', mark) + 1);
    }
    pieces.push_back(shape);
    // With no placeholder the text must equal the shape exactly, so an empty shape matches only
    // empty text.
    if (pieces.size() == 1) {
        return text == shape;
    }
    if (!text.starts_with(pieces.front())) {
        return false;
    }
    size_t at = pieces.front().size();
    // The middle pieces are found left to right, each searched only after the end of the previous
    // one. For text "aXbYc": "a" is at the start, so `at` is 1. "b" is found at 2, so `at` becomes
    // 3.
    for (size_t index = 1; index + 1 < pieces.size(); ++index) {
        at = text.find(pieces[index], at);
        if (at == std::string_view::npos) {
            return false;
        }
        at += pieces[index].size();
    }
    // The size check keeps the last piece from overlapping text already matched. Continuing the
    // trace, 5 >= 3 + 1 and the text ends with "c", so it matches.
    return text.size() >= at + pieces.back().size() && text.ends_with(pieces.back());
}

// What standard error holds after a run that ends on this row, with {what}
// and {why} still to fill.
std::string ShapeOf(const EndingRule &ending) {
    // A row with no opening and no transmitter clause writes nothing, so its shape is empty and
    // matches only an empty standard error.
    if (ending.opening.empty() && ending.transmitterClause.empty()) {
        return "";
    }
    return "radiohost: " + std::string(ending.opening) + std::string(ending.transmitterClause) +
           "\n";
}

class RunEnding : public testing::TestWithParam<EndingCase> {};

// Checks the exact results first, then cross-checks the case against the session's own table: the
// row it names must exist, give the same status, and have a message whose shape the expected text
// fits.
TEST_P(RunEnding, LeavesTheTransmitterAsSaid) {
    const EndingCase &row = GetParam();
    const RunResult run = RunWith(row.setup);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.line, row.line);
    EXPECT_EQ(run.errors, row.errors);

    // The case ends on the row it names.
    const EndingRule *ending = FindEnding(row.ending);
    // `ASSERT` ends this test here, since the checks below would dereference a null row.
    ASSERT_NE(ending, nullptr) << "the table of endings has no such row";
    EXPECT_EQ(ending->status, row.status);
    EXPECT_TRUE(HasShape(row.errors, ShapeOf(*ending)))
        << "the message is not that row's: " << ShapeOf(*ending);
}

// The whole of standard error for every case that ends on the done, put-back row.
constexpr const char *PutBackNote =
    "radiohost: note: the commands ended with the transmitter keyed; it was put back to receive "
    "(--leave-keyed keeps it keyed)\n";

// In the positional setups the outer braces are the `RunSetup` and the inner ones its `steps`. A
// trailing "|" shows the final drain succeeded, and "RX0;" after a keyed stop or failure shows the
// Receive the ending sent. In "TxFails" the failed first frame is not recorded, so only the
// Receive appears. In "BadLineAndCannotUnkey" the braces sit in the message, not the shape, so
// `HasShape` treats them as plain text.
const EndingCase EndingCases[] = {
    EndingCase{"Unkeyed",
               {Done, NotKeyed},
               {{Commands({Tune, Tx, Rx})}},
               0,
               "FA00014250000;MD2;TX0;RX0;|",
               ""},
    EndingCase{"NothingToDo", {Done, NotKeyed}, {}, 0, "|", ""},
    EndingCase{"EndsKeyed",
               {Done, PutBack},
               {{Commands({Tune, Tx})}},
               0,
               "FA00014250000;MD2;TX0;RX0;|",
               PutBackNote},
    EndingCase{"EndsKeyedOverSeveralLines",
               {Done, PutBack},
               {{Commands({Tx}), Commands({Rx}), Commands({Tx}), Commands({})}},
               0,
               "TX0;RX0;TX0;RX0;|",
               PutBackNote},
    EndingCase{"LeftKeyedOnRequest",
               {Done, LeftKeyed},
               {.steps = {Commands({Tx})}, .leaveKeyed = true},
               0,
               "TX0;|",
               "radiohost: note: the transmitter is left keyed, as --leave-keyed asks\n"},
    EndingCase{"LeaveKeyedWithNothingKeyed",
               {Done, NotKeyed},
               {.steps = {Commands({Tx, Rx})}, .leaveKeyed = true},
               0,
               "TX0;RX0;|",
               ""},
    EndingCase{"BadLineAfterTx",
               {Failed, PutBack},
               {{Commands({Tx}), BadLine, Commands({Rx})}},
               1,
               "TX0;RX0;|",
               "radiohost: line 2: mode \"x\" is not a whole number; the transmitter was put "
               "back to receive\n"},
    EndingCase{"BadLineAfterTxEvenWithLeaveKeyed",
               {Failed, PutBack},
               {.steps = {Commands({Tx}), BadLine}, .leaveKeyed = true},
               1,
               "TX0;RX0;|",
               "radiohost: line 2: mode \"x\" is not a whole number; the transmitter was put "
               "back to receive\n"},
    EndingCase{"BadLineNotKeyed",
               {Failed, NotKeyed},
               {{Commands({Tune}), BadLine}},
               1,
               "FA00014250000;MD2;|",
               "radiohost: line 2: mode \"x\" is not a whole number\n"},
    EndingCase{"StoppedWhileKeyed",
               {Stopped, PutBack},
               {{Commands({Tune, Tx}), Stop, Commands({Rx})}},
               1,
               "FA00014250000;MD2;TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    EndingCase{"StoppedWhileKeyedEvenWithLeaveKeyed",
               {Stopped, PutBack},
               {.steps = {Commands({Tx}), Stop}, .leaveKeyed = true},
               1,
               "TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    EndingCase{"StoppedBetweenCommandsOfOneLine",
               {Stopped, PutBack},
               {.steps = {Commands({Tx, Tune, Rx, Tx})}, .stopAt = 1},
               1,
               "TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    EndingCase{"StoppedNotKeyed",
               {Stopped, NotKeyed},
               {{Commands({Tx, Rx}), Stop, Commands({Tx})}},
               1,
               "TX0;RX0;|",
               "radiohost: stopped by SIGINT\n"},
    EndingCase{"StoppedBeforeAnything",
               {Stopped, NotKeyed},
               {.steps = {Commands({Tx})}, .stopFirst = true},
               1,
               "|",
               "radiohost: stopped by SIGTERM\n"},
    EndingCase{"StoppedAndCannotUnkey",
               {Stopped, NotPutBack},
               {.steps = {Commands({Tx}), Stop}, .failFrom = 2, .failTo = 2},
               1,
               "TX0;",
               "radiohost: stopped by SIGINT; the transmitter may still be keyed (cannot put "
               "it back to receive: cannot write to /dev/ttyTEST: Input/output error)\n"},
    // The input ended just as the stop came, and the source saw the end
    // first: a stop all the same, --leave-keyed or not.
    EndingCase{"StoppedAsTheInputEnds",
               {Stopped, PutBack},
               {{Commands({Tune, Tx}), StopAsItEnds}},
               1,
               "FA00014250000;MD2;TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    EndingCase{"StoppedAsTheInputEndsEvenWithLeaveKeyed",
               {Stopped, PutBack},
               {.steps = {Commands({Tx}), StopAsItEnds}, .leaveKeyed = true},
               1,
               "TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    // The stop came first; the bad line read after it does not hide it.
    EndingCase{"StoppedThenABadLine",
               {Stopped, PutBack},
               {{Commands({Tx}), StopThenBadLine}},
               1,
               "TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    EndingCase{"StoppedAsTheInputEndsNotKeyed",
               {Stopped, NotKeyed},
               {{Commands({Tx, Rx}), StopAsItEnds}},
               1,
               "TX0;RX0;|",
               "radiohost: stopped by SIGINT\n"},
    // The stop comes while the last command runs, and nothing is left to
    // run: the line is not drained into it, and it is still a stop.
    EndingCase{"StoppedDuringTheLastCommandEvenWithLeaveKeyed",
               {Stopped, PutBack},
               {.steps = {Commands({Tune, Tx})}, .leaveKeyed = true, .stopAt = 3},
               1,
               "FA00014250000;MD2;TX0;RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    // The stop comes while the line drains after the last command, before
    // the run's ending begins.
    EndingCase{"StoppedWhileTheLineDrainsAtTheEnd",
               {Stopped, PutBack},
               {.steps = {Commands({Tx})}, .leaveKeyed = true, .stopOnDrain = true},
               1,
               "TX0;|RX0;|",
               "radiohost: stopped by SIGINT; the transmitter was put back to receive\n"},
    EndingCase{"InputUnreadableWhileKeyed",
               {Failed, PutBack},
               {{Commands({Tx}), Unreadable}},
               1,
               "TX0;RX0;|",
               "radiohost: cannot read standard input: Is a directory; the transmitter was "
               "put back to receive\n"},
    EndingCase{
        "OutputLostWhileKeyed",
        {Failed, PutBack},
        {.steps = {Commands({Tx}), Commands({Settings}), Commands({Rx})}, .outputFull = true},
        1,
        "TX0;RX0;|",
        "radiohost: cannot write standard output: No space left on device; the "
        "transmitter was put back to receive\n"},
    EndingCase{"OutputLost",
               {Failed, NotKeyed},
               {.steps = {Commands({Settings})}, .outputFull = true},
               1,
               "|",
               "radiohost: cannot write standard output: No space left on device\n"},
    EndingCase{"BadLineAndCannotUnkey",
               {Failed, NotPutBack},
               {.steps = {Commands({Tx}), BadLineSaying("line 2: \"{what}{why}\" is unknown")},
                .failFrom = 2,
                .failTo = 2},
               1,
               "TX0;",
               "radiohost: line 2: \"{what}{why}\" is unknown; the transmitter may still be "
               "keyed (cannot put it back to receive: cannot write to /dev/ttyTEST: "
               "Input/output error)\n"},
    // A Receive that failed has not unkeyed the transmitter.
    EndingCase{"RxFails",
               {LineFailed, PutBack},
               {.steps = {Commands({Tx, Rx})}, .failFrom = 2, .failTo = 2},
               1,
               "TX0;RX0;|",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "may still be keyed (Receive was sent again, but the line had failed)\n"},
    EndingCase{"RxFailsAndCannotUnkey",
               {LineFailed, NotPutBack},
               {.steps = {Commands({Tx, Rx})}, .failFrom = 2, .failTo = 99},
               1,
               "TX0;",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "may still be keyed (cannot put it back to receive: cannot write to "
               "/dev/ttyTEST: Input/output error)\n"},
    EndingCase{"RxWaitGivesWay",
               {Failed, PutBack},
               {.steps = {Commands({Tx, Rx})},
                .failFrom = 2,
                .failTo = 2,
                .how = RecordingLine::Failure::WaitEnded},
               1,
               "TX0;RX0;|",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "was put back to receive\n"},
    EndingCase{"WriteFailsAfterTx",
               {LineFailed, PutBack},
               {.steps = {Commands({Tx, Tune, Rx})}, .failFrom = 2, .failTo = 2},
               1,
               "TX0;RX0;|",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "may still be keyed (Receive was sent again, but the line had failed)\n"},
    EndingCase{"TxFails",
               {LineFailed, PutBack},
               {.steps = {Commands({Tx, Rx})}, .failFrom = 1, .failTo = 1},
               1,
               "RX0;|",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "may still be keyed (Receive was sent again, but the line had failed)\n"},
    EndingCase{"LineDeadWhileKeyed",
               {LineFailed, NotPutBack},
               {.steps = {Commands({Tx, Tune})}, .failFrom = 2, .failTo = 99},
               1,
               "TX0;",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "may still be keyed (cannot put it back to receive: cannot write to "
               "/dev/ttyTEST: Input/output error)\n"},
    EndingCase{"EndsKeyedAndCannotUnkey",
               {Done, NotPutBack},
               {.steps = {Commands({Tx})}, .failFrom = 2, .failTo = 2},
               1,
               "TX0;",
               "radiohost: the commands ended with the transmitter keyed; the transmitter may "
               "still be keyed (cannot put it back to receive: cannot write to /dev/ttyTEST: "
               "Input/output error)\n"},
    EndingCase{"WaitGaveWayWhileKeyed",
               {Failed, PutBack},
               {.steps = {Commands({Tx, Tune})},
                .failFrom = 2,
                .failTo = 2,
                .how = RecordingLine::Failure::WaitEnded},
               1,
               "TX0;RX0;|",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error; the transmitter "
               "was put back to receive\n"},
    EndingCase{"WriteFailsNotKeyed",
               {LineFailed, NotKeyed},
               {.steps = {Commands({Tune, Tune})}, .failFrom = 3, .failTo = 3},
               1,
               "FA00014250000;MD2;",
               "radiohost: cannot write to /dev/ttyTEST: Input/output error\n"},
    EndingCase{"DrainFailsAtTheEnd",
               {LineFailed, NotKeyed},
               {.steps = {Commands({Tx, Rx})}, .failDrain = true},
               1,
               "TX0;RX0;",
               "radiohost: cannot drain /dev/ttyTEST: Input/output error\n"},
    EndingCase{"DrainFailsWhileUnkeying",
               {Done, NotPutBack},
               {.steps = {Commands({Tx})}, .failDrain = true},
               1,
               "TX0;RX0;",
               "radiohost: the commands ended with the transmitter keyed; the transmitter may "
               "still be keyed (cannot put it back to receive: cannot drain /dev/ttyTEST: "
               "Input/output error)\n"}};

// `ValuesIn` makes one test per element of `EndingCases`, and `RowName` gives each its case's
// name.
INSTANTIATE_TEST_SUITE_P(Table, RunEnding, testing::ValuesIn(EndingCases), RowName<EndingCase>);

// The reverse of the per-case check: every row of the session's table must be named by some case.
// A failure prints the row's two enum values as integers.
TEST(EndingRules, EachHasACase) {
    for (const EndingRule &ending : radiohost::EndingRules()) {
        const EndingKey key{ending.finish, ending.transmitter};
        EXPECT_TRUE(std::ranges::any_of(EndingCases,
                                        [&](const EndingCase &row) { return row.ending == key; }))
            << "no case ends on the row " << static_cast<int>(key.finish) << ", "
            << static_cast<int>(key.transmitter) << " (finish, transmitter) of the table";
    }
}

// ---- What the commands show, and the note about mode 0.

TEST(RadioHostCommands, ShowTheSettingsAndTheSignal) {
    // A single line that shows the settings and reads the signal twice. The line record holds only
    // the final drain, so these commands send no frames.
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

// `noted` says whether the mode 0 note must be the whole of standard error.
struct ModeZeroCase {
    const char *name;
    std::vector<Command> commands;
    const char *line;
    bool noted;
};

class ModeZero : public testing::TestWithParam<ModeZeroCase> {};

// Each case is one input line of tunes. Its exact frames are checked, then standard error must be
// the note when `noted` is set, and empty otherwise.
TEST_P(ModeZero, FirstTuneSendsNoModeFrameAndSaysSo) {
    const ModeZeroCase &row = GetParam();
    const RunResult run = RunWith({{Commands(row.commands)}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.line, row.line);
    const std::string note =
        "radiohost: note: no mode frame was sent: this run's first tune is in mode 0, which the "
        "driver takes as already set; the radio keeps its mode (tune in another mode first to "
        "set mode 0)\n";
    EXPECT_EQ(run.errors, row.noted ? note : "");
}

// The first two cases show that a run whose first tune is in mode 0 sends no mode frame, and that
// it writes the note once even when a second tune follows. The last two show that once another
// mode has been sent, a later mode 0 tune sends its mode frame and writes no note.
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
