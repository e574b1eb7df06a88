// SPDX-License-Identifier: MIT
// A line that stops taking data, bounded as while serving: on a model line
// that keeps time at 4800 bit/s, and on a real pseudo-terminal whose reader
// stopped reading. The command fails at the bound, a discard throws away
// what is still queued, and the next frame goes out whole, after nothing
// stale.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/patience.h"
#include "base/stop_request.h"
#include "host/paced_serial_calls.h"
#include "radio/line_settings.h"
#include "row_name.h"
#include "serial/serial_line_posix.h"

namespace {

using radiohost::LineError;
using radiohost::LineSettings;
using radiohost::LineWaitEnded;
using radiohost::Parity;
using radiohost::Patience;
using radiohost::PosixSerialLine;
using radiohost::StopRequest;
using radiohost::testing::PacedSerialCalls;
using radiohost::testing::PrintTo;
using std::chrono::milliseconds;

const LineSettings Radio{4800, Parity::None, 8, 2};
constexpr auto ShortBound = milliseconds(50);
const std::string Tune = "FA00014250000;";

// The message of the LineError that action throws; fails the test if it
// throws none, or one that gave way rather than failed.
std::string LineFailure(const std::function<void()> &action) {
    try {
        action();
    } catch (const LineWaitEnded &error) {
        ADD_FAILURE() << "the wait gave way instead of failing: " << error.what();
        return {};
    } catch (const LineError &error) {
        return error.what();
    }
    ADD_FAILURE() << "the line did not fail";
    return {};
}

class PacedLineTest : public testing::Test {
protected:
    std::unique_ptr<PosixSerialLine> Open() {
        return std::make_unique<PosixSerialLine>("/dev/ttyPACED", Radio, ';', patience, calls);
    }

    StopRequest stop;
    Patience patience{stop};
    PacedSerialCalls calls;
};

TEST_F(PacedLineTest, FramesLeaveWholeInOrderAtTheLinesSpeedAndTheDrainWaitsForTheLast) {
    auto line = Open();
    line->Send(Tune);
    line->Send("TX0;");
    line->Drain();
    const auto drained = PacedSerialCalls::Clock::now();
    const auto sent = calls.Sent();
    ASSERT_EQ(calls.SentText(), Tune + "TX0;");
    // 11 bits a byte at 4800 bit/s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(calls.ByteTime()).count(),
              2291);
    EXPECT_GE(sent.back().at - sent.front().at, calls.ByteTime() * (sent.size() - 1));
    EXPECT_GE(drained, sent.back().at) << "the drain returned before the last byte left";
    EXPECT_EQ(calls.Queued(), 0U);
}

TEST_F(PacedLineTest, AStallShorterThanTheBoundOnlyDelaysTheCommand) {
    auto line = Open();
    calls.Stall();
    const std::jthread resume([this] {
        std::this_thread::sleep_for(milliseconds(20));
        calls.Resume();
    });
    const Patience::Bounded bounded(patience, radiohost::LineStallLimit);
    line->Send(Tune);
    line->Drain();
    EXPECT_EQ(calls.SentText(), Tune);
}

struct StallCase {
    const char *name;
    size_t bufferSize;  // the kernel's
    // What the command does on the stalled line, and how it fails.
    std::function<void(PosixSerialLine &)> command;
    const char *message;
};

class PacedLineStalls : public testing::TestWithParam<StallCase> {
protected:
    StopRequest stop;
    Patience patience{stop};
    PacedSerialCalls calls{GetParam().bufferSize};
};

TEST_P(PacedLineStalls, FailTheCommandAtTheBoundAndADiscardLeavesNothingStale) {
    PosixSerialLine line("/dev/ttyPACED", Radio, ';', patience, calls);
    calls.Stall();
    {
        const Patience::Bounded bounded(patience, ShortBound);
        EXPECT_EQ(LineFailure([&] { GetParam().command(line); }), GetParam().message);
    }
    line.Discard();
    EXPECT_EQ(calls.Flushes(), 1);
    EXPECT_GT(calls.Discarded(), 0U);
    calls.Resume();
    line.Send("RX0;");
    line.Drain();
    // The terminator ends whatever the discard cut.
    EXPECT_EQ(calls.SentText(), ";RX0;");
}

const StallCase StallCases[] = {
    {"FullBufferFailsTheWrite", 16,
     [](PosixSerialLine &line) {
         line.Send(Tune);
         line.Send(Tune);
     },
     "cannot write to /dev/ttyPACED: the line took no data for 50 ms"},
    {"QueuedFrameFailsTheDrain", 4096,
     [](PosixSerialLine &line) {
         line.Send(Tune);
         line.Drain();
     },
     "cannot drain /dev/ttyPACED: 14 bytes still not sent after 50 ms"},
};

INSTANTIATE_TEST_SUITE_P(Table, PacedLineStalls, testing::ValuesIn(StallCases), RowName<StallCase>);

// ---- A real pseudo-terminal, as `radiohost simulate` gives one: its
// reader stops reading, so its buffer fills and the writes wait.

class PseudoTerminal {
public:
    PseudoTerminal() {
        reader_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128] = {};
        if (reader_ < 0 || grantpt(reader_) != 0 || unlockpt(reader_) != 0 ||
            ptsname_r(reader_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        device_ = name;
        // The reader's side takes bytes as they come.
        termios raw{};
        tcgetattr(reader_, &raw);
        cfmakeraw(&raw);
        tcsetattr(reader_, TCSANOW, &raw);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;
    ~PseudoTerminal() {
        if (reader_ >= 0) {
            close(reader_);
        }
    }

    [[nodiscard]] const std::string &Device() const { return device_; }

    // Everything the reader can take now, until the line has been quiet a
    // while.
    std::string ReadAll() {
        std::string taken;
        char buffer[4096];
        pollfd readable{reader_, POLLIN, 0};
        while (poll(&readable, 1, 100) > 0) {
            const ssize_t count = read(reader_, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            taken.append(buffer, static_cast<size_t>(count));
        }
        return taken;
    }

private:
    int reader_ = -1;
    std::string device_;
};

TEST(PseudoTerminalStall, FailsAtTheBoundAndADiscardDropsWhatTheReaderHasNotTaken) {
    PseudoTerminal terminal;
    ASSERT_FALSE(terminal.Device().empty());
    StopRequest stop;
    Patience patience(stop);
    PosixSerialLine line(terminal.Device(), Radio, ';', patience);

    const std::string block(1000, 'x');
    size_t offered = 0;
    {
        const Patience::Bounded bounded(patience, ShortBound);
        const std::string message = LineFailure([&] {
            // The buffer is far smaller than this.
            for (int count = 0; count < 10000; ++count) {
                line.Send(block);
                offered += block.size();
            }
        });
        EXPECT_EQ(message,
                  "cannot write to " + terminal.Device() + ": the line took no data for 50 ms");
    }
    line.Discard();
    // Linux keeps what the reader's own side already holds (some 4 KiB);
    // the rest of what it was given is gone.
    EXPECT_LT(terminal.ReadAll().size(), offered);
    line.Send("RX0;");
    EXPECT_EQ(terminal.ReadAll(), ";RX0;");
}

}  // namespace
