// SPDX-License-Identifier: MIT
// Standard input as radiohost reads it, over a pipe: lines cut wherever the
// reads end, the last line without its newline, the end, a line that never
// ends, and a stop request that ends the wait for the next line; a script
// with CR LF line ends runs as with LF; and a stop keeps its first reason.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/input_lines.h"
#include "radio/host_commands.h"
#include "row_name.h"
#include "run/session.h"

namespace {

using radiohost::Command;
using radiohost::CommandSource;
using radiohost::InputLines;
using radiohost::LineCommands;
using radiohost::StopRequest;
using radiohost::StreamError;
using namespace std::chrono_literals;

using radiohost::testing::PrintTo;

// A guard's time: long enough for any machine, short enough that a wait
// that missed its wake-up fails the test instead of hanging it.
constexpr auto GuardTime = 5s;

class Pipe {
public:
    Pipe() {
        int ends[2];
        if (pipe(ends) != 0) {
            throw std::runtime_error("cannot create a pipe");
        }
        read_ = ends[0];
        write_ = ends[1];
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }

    [[nodiscard]] int ReadEnd() const { return read_.load(); }
    // Bytes written and not yet read.
    [[nodiscard]] int Unread() const {
        int count = 0;
        return ioctl(read_.load(), FIONREAD, &count) == 0 ? count : 0;
    }
    // False once the reading end is gone.
    bool Write(const std::string &text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t count = write(write_.load(), text.data() + done, text.size() - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            done += static_cast<size_t>(count);
        }
        return true;
    }
    // Each end is closed once, by whichever thread comes first.
    void CloseWrite() { Close(write_); }
    void CloseRead() { Close(read_); }

private:
    static void Close(std::atomic<int> &end) {
        const int descriptor = end.exchange(-1);
        if (descriptor >= 0) {
            close(descriptor);
        }
    }

    std::atomic<int> read_{-1};
    std::atomic<int> write_{-1};
};

// Whether the thread is asleep (in a wait) rather than running.
bool Asleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// Sleeps a slice of the guard's time; false once the guard's time is up or
// the thread is told to stop.
class GuardedPolling {
public:
    explicit GuardedPolling(std::stop_token stop) : stop_(std::move(stop)) {}
    bool SleepAWhile() {
        if (stop_.stop_requested() || std::chrono::steady_clock::now() > until_) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
        return true;
    }

private:
    std::stop_token stop_;
    std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + GuardTime;
};

// A pipe read by this thread through InputLines, with threads that write to
// it and request stops while this thread waits.
class PipeInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writer left behind by a failed test gets EPIPE, not the end.
        std::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        pipe_.CloseRead();
        feeder_ = {};
        watchdog_ = {};
        stopper_ = {};
    }

    // Returns once the reader has taken every byte written and waits again
    // (or the guard's time is up); false when the thread is told to stop.
    bool UntilReaderWaits(const std::stop_token &stop) const {
        GuardedPolling polling(stop);
        while (!(pipe_.Unread() == 0 && Asleep(reader_)) && polling.SleepAWhile()) {
        }
        return !stop.stop_requested();
    }

    // Writes each chunk once the reader has taken everything before it and
    // waits again, so that each arrives in reads of its own; then ends the
    // input if asked.
    void Feed(std::vector<std::string> chunks, bool endInput) {
        feeder_ =
            std::jthread([this, chunks = std::move(chunks), endInput](const std::stop_token &stop) {
                for (const std::string &chunk : chunks) {
                    if (!UntilReaderWaits(stop) || !pipe_.Write(chunk)) {
                        return;
                    }
                }
                if (endInput && UntilReaderWaits(stop)) {
                    pipe_.CloseWrite();
                }
            });
    }

    // After the guard's time, ends the input: a wait that missed its
    // wake-up then ends, and the test fails instead of hanging.
    void GuardWithWatchdog() {
        watchdog_ = std::jthread([this](const std::stop_token &stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, stop, GuardTime, [] { return false; });
            if (!stop.stop_requested()) {
                watchdogEnded_ = true;
                pipe_.CloseWrite();
            }
        });
    }
    [[nodiscard]] bool WatchdogEndedTheWait() const { return watchdogEnded_; }

    // Requests a stop once this thread waits for input, the way a signal
    // handler would (from another thread), or by a real signal sent to this
    // thread.
    void StopWhileWaiting(bool bySignal) {
        const pthread_t reader = pthread_self();
        stopper_ = std::jthread([this, reader, bySignal](const std::stop_token &stop) {
            if (!UntilReaderWaits(stop)) {
                return;
            }
            if (bySignal) {
                pthread_kill(reader, SIGINT);
            } else {
                stop_.Request(SIGINT);
            }
        });
    }

    Pipe pipe_;
    StopRequest stop_;
    InputLines lines_{pipe_.ReadEnd(), stop_};
    const pid_t reader_ = gettid();

private:
    std::atomic<bool> watchdogEnded_{false};
    std::jthread feeder_;
    std::jthread watchdog_;
    std::jthread stopper_;
};

struct ReadCase {
    const char *name;
    std::vector<std::string> chunks;  // each in reads of its own
    bool endInput;                    // the input ends after the last chunk
    std::vector<std::string> lines;   // read before the end or the refusal
    const char *refusal;              // the StreamError's message; nullptr for none
};

const std::string Longest(InputLines::MaxLineLength, 'x');
const char *const TooLong = "cannot read standard input: a line is longer than 65536 bytes";

std::string ManyLines() {
    std::string text;
    for (int number = 0; text.size() < 3 * InputLines::MaxLineLength; ++number) {
        text += std::to_string(number) + std::string(static_cast<size_t>(number % 700), '.') + "\n";
    }
    return text;
}

std::vector<std::string> ManyLinesRead() {
    std::vector<std::string> lines;
    const std::string text = ManyLines();
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const ReadCase ReadCases[] = {
    {"Empty", {}, true, {}, nullptr},
    {"Lines", {"tune 14250000 1\ntx\n"}, true, {"tune 14250000 1", "tx"}, nullptr},
    {"EmptyLines", {"\n\n"}, true, {"", ""}, nullptr},
    {"LastLineWithoutNewline", {"tx\nrx"}, true, {"tx", "rx"}, nullptr},
    {"LinesCutAcrossReads",
     {"tu", "ne 1425", "0000 1", "\nt", "x\n", "\n", "r", "x"},
     true,
     {"tune 14250000 1", "tx", "", "rx"},
     nullptr},
    {"LinesOfManyReads", {ManyLines()}, true, ManyLinesRead(), nullptr},
    {"LongestLine", {Longest + "\n", "tx\n"}, true, {Longest, "tx"}, nullptr},
    {"LongestLineLast", {Longest}, true, {Longest}, nullptr},
    // The input stays open: a line without end is refused as it grows.
    {"LineThatNeverEnds", {Longest, "x"}, false, {}, TooLong},
    {"LineTooLongInOneRead", {"tx\n" + Longest + "x\nrx\n"}, true, {"tx"}, TooLong},
    {"LineTooLongAtTheEnd", {Longest + "x"}, true, {}, TooLong},
};

// The lines as a failure shows them: a long one by its start and length.
std::vector<std::string> Shown(const std::vector<std::string> &lines) {
    std::vector<std::string> shown;
    shown.reserve(lines.size());
    for (const std::string &line : lines) {
        shown.push_back(line.size() <= 40 ? line
                                          : line.substr(0, 20) + "... (" +
                                                std::to_string(line.size()) + " bytes)");
    }
    return shown;
}

class InputLinesRead : public PipeInput, public testing::WithParamInterface<ReadCase> {};

TEST_P(InputLinesRead, GivesEveryLineWholeThenTheEnd) {
    const ReadCase &row = GetParam();
    GuardWithWatchdog();
    Feed(row.chunks, row.endInput);
    std::vector<std::string> lines;
    std::optional<InputLines::Result> last;
    std::string refusal;
    try {
        std::string line;
        while ((last = lines_.Next(line)) == InputLines::Result::Line) {
            lines.push_back(line);
        }
    } catch (const StreamError &error) {
        refusal = error.what();
    }
    EXPECT_FALSE(WatchdogEndedTheWait()) << "a wait went on until the watchdog ended the input";
    EXPECT_EQ(Shown(lines), Shown(row.lines));
    EXPECT_TRUE(lines == row.lines) << "a long line differs";
    if (row.refusal != nullptr) {
        EXPECT_EQ(refusal, row.refusal);
    } else {
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(last, InputLines::Result::End);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InputLinesRead, testing::ValuesIn(ReadCases), RowName<ReadCase>);

struct StopCase {
    const char *name;
    const char *written;  // in the pipe before the first line is asked for
    enum When { Before, WhileWaiting, BySignalWhileWaiting } when;
};

const StopCase StopCases[] = {
    {"BeforeAnyInput", "", StopCase::Before},
    // The stop came first: a line that is waiting does not run.
    {"BeforeALineThatIsWaiting", "tx\n", StopCase::Before},
    {"WhileNothingComes", "", StopCase::WhileWaiting},
    {"WhileHalfALineWaitsForTheRest", "tx", StopCase::WhileWaiting},
    {"BySignalWhileNothingComes", "", StopCase::BySignalWhileWaiting},
};

class InputLinesStop : public PipeInput, public testing::WithParamInterface<StopCase> {};

TEST_P(InputLinesStop, EndsTheWaitForTheNextLine) {
    const StopCase &row = GetParam();
    ASSERT_TRUE(pipe_.Write(row.written));
    GuardWithWatchdog();
    switch (row.when) {
        case StopCase::Before: stop_.Request(SIGINT); break;
        case StopCase::WhileWaiting: StopWhileWaiting(false); break;
        case StopCase::BySignalWhileWaiting:
            stop_.InstallSignalHandlers();
            StopWhileWaiting(true);
            break;
    }
    std::string line;
    EXPECT_EQ(lines_.Next(line), InputLines::Result::Stopped) << "read \"" << line << "\"";
    EXPECT_FALSE(WatchdogEndedTheWait()) << "the wait went on until the watchdog ended the input";
    EXPECT_EQ(stop_.Reason(), "SIGINT");
}

INSTANTIATE_TEST_SUITE_P(Table, InputLinesStop, testing::ValuesIn(StopCases), RowName<StopCase>);

struct ScriptRun {
    std::vector<Command> commands;
    std::string refusal;  // the bad line's message
};

// Runs the script's lines through the parser as radiohost reads them.
ScriptRun RunScript(const std::string &script) {
    Pipe pipe;
    pipe.Write(script);
    pipe.CloseWrite();
    StopRequest stop;
    InputLines lines(pipe.ReadEnd(), stop);
    LineCommands source(lines);
    ScriptRun run;
    try {
        std::vector<Command> commands;
        while (source.Next(commands) == CommandSource::Result::Commands) {
            run.commands.insert(run.commands.end(), commands.begin(), commands.end());
        }
    } catch (const std::invalid_argument &error) {
        run.refusal = error.what();
    }
    return run;
}

TEST(LineCommandsScript, WithCrLfLineEndsRunsAsWithLf) {
    const std::vector<std::string> script = {
        "tune 14250000 1", "# keyed next", "", "tx   rx ", "signal", "tune 7074000 x",
    };
    std::string withLf;
    std::string withCrLf;
    for (const std::string &line : script) {
        withLf += line + "\n";
        withCrLf += line + "\r\n";
    }
    using K = Command::Kind;
    const std::vector<Command> expected = {
        {K::Tune, 14250000, 1}, {K::Transmit}, {K::Receive}, {K::Signal}};
    const ScriptRun lf = RunScript(withLf);
    const ScriptRun crLf = RunScript(withCrLf);
    EXPECT_EQ(lf.commands, expected);
    EXPECT_EQ(lf.refusal, "line 6: mode \"x\" is not a whole number");
    EXPECT_EQ(crLf.commands, lf.commands);
    EXPECT_EQ(crLf.refusal, lf.refusal);
}

struct TwoSignals {
    const char *name;
    int first;
    int second;
    const char *reason;  // the first's name
};

const TwoSignals SignalPairs[] = {
    {"TermThenInt", SIGTERM, SIGINT, "SIGTERM"},
    {"IntThenHup", SIGINT, SIGHUP, "SIGINT"},
    {"HupThenTerm", SIGHUP, SIGTERM, "SIGHUP"},
};

class StopReason : public testing::TestWithParam<TwoSignals> {};

TEST_P(StopReason, IsTheFirstSignals) {
    const TwoSignals &row = GetParam();
    {
        StopRequest stop;
        stop.Request(row.first);
        stop.Request(row.second);
        EXPECT_EQ(stop.Reason(), row.reason) << "requested";
    }
    StopRequest stop;
    stop.InstallSignalHandlers();
    std::raise(row.first);
    std::raise(row.second);
    EXPECT_TRUE(stop.Requested());
    EXPECT_EQ(stop.Reason(), row.reason) << "signalled";
}

INSTANTIATE_TEST_SUITE_P(Table, StopReason, testing::ValuesIn(SignalPairs), RowName<TwoSignals>);

TEST(StopRequestHelp, ListsWhatStopsARunAsTheHelpSaysIt) {
    EXPECT_EQ(StopRequest::WhatStopsARun(), "Ctrl-C, SIGTERM or SIGHUP");
}

}  // namespace
