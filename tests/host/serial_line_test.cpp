// SPDX-License-Identifier: MIT
// The serial line through its seam: every system call scripted, so that
// short writes, interruptions, a full line, failures, a busy device and
// modem lines that will not go down are all seen without hardware.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/call_log.h"
#include "host/scripted_serial_calls.h"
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
using radiohost::testing::CallLog;
using radiohost::testing::Followed;
using radiohost::testing::ScriptedSerialCalls;

using radiohost::testing::PrintTo;

// Every expected message in the tables below names this path, so changing it means changing each
// of those strings.
constexpr const char *Device = "/dev/ttyTEST";
// 4800 bit/s, no parity, 8 data bits, 2 stop bits: the default for Open, and the source of the
// refused-settings message and of the CS8|CSTOPB bits the closing suite expects to survive at B0.
const LineSettings Radio{4800, Parity::None, 8, 2};

// Fixture behind every suite except PseudoTerminalMajors. Each test scripts the calls before or
// after Open, drives the line, then reads back what the scripted device recorded: the call log,
// the bytes on the line, the last settings set and whether the device is still open.
class SerialLineTest : public testing::Test {
protected:
    // Lets the scripted waits see the same patience the line is given, so that TearDown can check
    // each wait against the stop request and the deadline; the members are already built when the
    // body runs.
    SerialLineTest() { calls.waits.patience = &patience; }
    // Every wait watched the stop request while running, and none went past
    // the deadline once ending.
    void TearDown() override { EXPECT_EQ(calls.waits.faults, CallLog{}); }

    // Builds a new line over the same device, patience and scripted calls each time. The
    // terminator defaults to ';', which ends every frame the tests send; the unique_ptr lets a
    // test close the line mid-test with reset() and then inspect the closing calls.
    std::unique_ptr<PosixSerialLine> Open(const LineSettings &settings = Radio,
                                          int32_t terminator = ';') {
        return std::make_unique<PosixSerialLine>(Device, settings, terminator, patience, calls);
    }
    // The run is ending: waits end at the deadline, which the device checks.
    void EndAt(Patience::Clock::time_point deadline) {
        // Line and device get the same deadline: patience uses it to end the line's waits, and the
        // scripted waits use it to record any wait that runs past it.
        patience.EndAt(deadline);
        calls.waits.deadline = deadline;
    }
    // The message of the LineError that opening throws.
    std::string OpenFailure(const LineSettings &settings = Radio) {
        // Opening is expected to throw; if it does not, the line is destroyed at once, which runs
        // its closing calls before the failure is recorded.
        try {
            Open(settings);
        } catch (const LineError &error) {
            return error.what();
        }
        // ADD_FAILURE rather than FAIL, because FAIL returns from the function and only works in
        // one that returns void.
        ADD_FAILURE() << "the line opened";
        return {};
    }

    // Raised with a signal number by tests that stop the run; the signal's name appears in the
    // LineWaitEnded messages, as in "stopped by SIGINT".
    StopRequest stop;
    // Ended with EndAt, or bounded with BoundAt or a Patience::Bounded, by the tests that exercise
    // waits giving way or failing.
    Patience patience{stop};
    // Tests fill its queues (writes, polls, queued, failures and the After values) and read back
    // log, line, set, setCount, modemLines and open.
    ScriptedSerialCalls calls;
};

using Log = CallLog;

// A successful open: the device opened, locked without blocking, modem lines lowered at once,
// exclusive use taken, settings read, written and read back, modem lines lowered again and read
// back with TIOCMGET. Later expectations append to it with Followed.
const Log Opening = {"open",      "flock LOCK_EX|LOCK_NB",
                     "TIOCMBIC",  "TIOCEXCL",
                     "tcgetattr", "tcsetattr",
                     "tcgetattr", "TIOCMBIC",
                     "TIOCMGET"};

// With nothing scripted, each Send is one write and a drain with an empty queue is one TIOCOUTQ
// and one tcdrain. Because the drain finished, closing sets the device (tcsetattr) before
// releasing exclusive use and closing.
TEST_F(SerialLineTest, LocksConfiguresLowersChecksWritesDrainsAndClosesInThatOrder) {
    auto line = Open();
    EXPECT_EQ(calls.log, Opening);
    // modemLines is what the scripted device reports raised; 0 means neither DTR nor RTS is left
    // up after opening.
    EXPECT_EQ(calls.modemLines, 0) << "DTR and RTS lowered";
    line->Send("FA00014250000;");
    line->Send("TX0;");
    line->Drain();
    // Destroying the line is the only close; calls.open going false shows close ran.
    line.reset();
    EXPECT_EQ(calls.log, Followed(Opening, {"write", "write", "TIOCOUTQ", "tcdrain", "tcsetattr",
                                            "TIOCNXCL", "close"}));
    // Frames reach the line back to back, with nothing added between them.
    EXPECT_EQ(calls.line, "FA00014250000;TX0;");
    EXPECT_FALSE(calls.open);
}

// O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK makes
// a full line return EAGAIN instead of blocking, which is what the full-line rows script.
// O_ACCMODE masks the access-mode bits so read-write is checked exactly.
TEST_F(SerialLineTest, OpensWithoutBecomingTheControllingTerminalAndWithoutBlocking) {
    Open();
    EXPECT_NE(calls.openFlags & O_NOCTTY, 0);
    EXPECT_NE(calls.openFlags & O_NONBLOCK, 0);
    EXPECT_EQ(calls.openFlags & O_ACCMODE, O_RDWR);
}

// ---- Writes: every frame whole and in order, however the device takes it.

struct WriteCase {
    const char *name;
    // Scripted write results, consumed one per call: a positive count of bytes taken, 0 for none,
    // or a negative errno. WholeAtOnce scripts nothing and still expects every byte, and
    // ShortWrites' entries add to 20 of the 22 bytes, so a used-up script still lets writes go
    // through.
    std::deque<int> writes;  // as ScriptedSerialCalls::writes
    // Scripted poll results, consumed in order by the waits that follow a full line.
    std::deque<int> polls;
};

class SerialLineWrites : public SerialLineTest, public testing::WithParamInterface<WriteCase> {};

// The three frames are 14, 4 and 4 bytes, 22 in all, which is why OneByteAtATime scripts 22
// one-byte writes; Interrupted and LineFull split the 14-byte frame as 7+7 and 10+4.
TEST_P(SerialLineWrites, ContinueToTheLastByte) {
    auto line = Open();
    calls.writes = GetParam().writes;
    calls.polls = GetParam().polls;
    // Cleared so that the poll count below covers only the sends, not the open.
    calls.log.clear();
    line->Send("FA00014250000;");
    line->Send("MD2;");
    line->Send("TX0;");
    EXPECT_EQ(calls.line, "FA00014250000;MD2;TX0;");
    // The line kept writing until every scripted result was used, so no retry was skipped.
    EXPECT_TRUE(calls.writes.empty()) << "the script was not played to its end";
    // After a full line, the next write waits until the device is writable.
    const auto fullLine = std::count_if(GetParam().writes.begin(), GetParam().writes.end(),
                                        [](int result) { return result == -EAGAIN; });
    // At least one poll per -EAGAIN, since a poll that times out is followed by another;
    // LineFullWithTimeouts has two -EAGAIN and five polls. Only -EAGAIN entries are counted, so
    // -EWOULDBLOCK adds nothing to the lower bound.
    EXPECT_GE(std::count(calls.log.begin(), calls.log.end(), "poll"), fullLine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineWrites,
    testing::Values(
        WriteCase{"WholeAtOnce", {}, {}}, WriteCase{"OneByteAtATime", std::deque<int>(22, 1), {}},
        WriteCase{"ShortWrites", {5, 3, 1, 4, 2, 1, 1, 3}, {}},
        WriteCase{"Interrupted", {-EINTR, 7, -EINTR, -EINTR, 7, -EINTR}, {}},
        WriteCase{"LineFull", {-EAGAIN, 10, -EAGAIN, -EAGAIN, 4, -EWOULDBLOCK}, {}},
        WriteCase{"LineFullWithTimeouts", {-EAGAIN, 2, -EAGAIN}, {0, 0, 1, 0, 1}},
        WriteCase{"NothingTaken", {0, 0, 14, 0, 4}, {}},
        WriteCase{"EverythingAtOnce", {-EINTR, 1, -EAGAIN, 0, 2, -EINTR, 20, -EAGAIN, 3}, {0}}),
    RowName<WriteCase>);

// ---- Failures: named, with the device and the reason.

TEST_F(SerialLineTest, AFailedWriteIsAnErrorNamingTheDevice) {
    auto line = Open();
    line->Send("TX0;");
    // Only the next write fails; the first frame went out whole.
    calls.writes = {-EIO};
    try {
        line->Send("RX0;");
        FAIL() << "a failed write was ignored";
    } catch (const LineWaitEnded &) {
        FAIL() << "a failure is not a wait that gave way";
    } catch (const LineError &error) {
        // The message joins the operation, the device and the system's text for the errno.
        EXPECT_STREQ(error.what(), "cannot write to /dev/ttyTEST: Input/output error");
    }
    // None of "RX0;" reached the line.
    EXPECT_EQ(calls.line, "TX0;");
}

// Two bytes, "MD", are taken before the failure. The next Send first writes the terminator to end
// the cut frame, then its own frame, so the line reads "MD;RX0;".
TEST_F(SerialLineTest, AFrameCutShortIsEndedBeforeTheNextFrame) {
    auto line = Open();
    calls.writes = {2, -EIO};
    EXPECT_THROW(line->Send("MD2;"), LineError);
    line->Send("RX0;");
    // The radio rejects "MD;" and reads "RX0;" whole.
    EXPECT_EQ(calls.line, "MD;RX0;");
    // The ending is written once only; later frames follow with nothing added.
    line->Send("TX0;");
    EXPECT_EQ(calls.line, "MD;RX0;TX0;");
}

// The second Send fails while writing the ending, so the frame still counts as cut and "RX0;" is
// not sent; the third Send writes one ending and then "RX0;".
TEST_F(SerialLineTest, AFrameStaysCutWhileItsEndingFailsToGoOut) {
    auto line = Open();
    calls.writes = {2, -EIO};
    EXPECT_THROW(line->Send("MD2;"), LineError);
    calls.writes = {-EIO};
    EXPECT_THROW(line->Send("RX0;"), LineError);
    line->Send("RX0;");
    EXPECT_EQ(calls.line, "MD;RX0;");
}

struct TerminatorCase {
    const char *name;
    // A full int32_t, so values that are not a byte can be passed as terminators.
    int32_t terminator;
    // Empty when nothing ends the frame.
    const char *ending;  // what ends a cut frame
};

class SerialLineTerminators : public SerialLineTest,
                              public testing::WithParamInterface<TerminatorCase> {};

// Only a byte can end a frame: a terminator outside 1 to 255 (none, or the
// driver's -1) sends nothing, never its low byte.
TEST_P(SerialLineTerminators, EndACutFrameOnlyWhenTheyAreAByte) {
    // Rows 1 and 255 end the cut frame with their own byte. 0, -1, 256, 0x1FF (whose low byte is
    // 0xFF) and INT32_MIN end it with nothing, so "MD" runs straight into "RX0;".
    auto line = Open(Radio, GetParam().terminator);
    calls.writes = {2, -EIO};
    EXPECT_THROW(line->Send("MD2;"), LineError);
    line->Send("RX0;");
    EXPECT_EQ(calls.line, std::string("MD") + GetParam().ending + "RX0;");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineTerminators,
    testing::Values(TerminatorCase{"Semicolon", ';', ";"}, TerminatorCase{"One", 1, "\x01"},
                    TerminatorCase{"TwoFiftyFive", 255, "\xFF"}, TerminatorCase{"Zero", 0, ""},
                    TerminatorCase{"MinusOne", -1, ""}, TerminatorCase{"TwoFiftySix", 256, ""},
                    TerminatorCase{"LowByteFF", 0x1FF, ""},
                    TerminatorCase{"Lowest", INT32_MIN, ""}),
    RowName<TerminatorCase>);

// A write that fails before any byte is taken cuts nothing, so no ending comes before "RX0;".
TEST_F(SerialLineTest, AFrameNotStartedNeedsNoEnding) {
    auto line = Open();
    calls.writes = {-EIO};
    EXPECT_THROW(line->Send("MD2;"), LineError);
    line->Send("RX0;");
    EXPECT_EQ(calls.line, "RX0;");
}

struct FailureCase {
    const char *name;
    // The call's name as it appears in the log, used as the key into calls.failures.
    const char *call;  // the call that fails
    int error;
    // Drain failures come after a successful open and one send.
    bool opening;         // fails while opening, rather than while draining
    const char *message;  // the whole message
};

class SerialLineFailures : public SerialLineTest,
                           public testing::WithParamInterface<FailureCase> {};

TEST_P(SerialLineFailures, AreNamedAndSendNothing) {
    const FailureCase &row = GetParam();
    // Each entry in failures is a queue of errnos, one per call in order (0 lets a call succeed,
    // as in the drain test below); here only the first call fails.
    calls.failures[row.call] = {row.error};
    std::string message;
    if (row.opening) {
        // An open that fails must close the device and send nothing.
        message = OpenFailure();
        EXPECT_FALSE(calls.open) << "the device was left open";
        EXPECT_TRUE(calls.line.empty());
    } else {
        auto line = Open();
        line->Send("TX0;");
        try {
            line->Drain();
            ADD_FAILURE() << "the drain failed without an error";
        } catch (const LineError &error) {
            message = error.what();
        }
    }
    // Most messages are the operation plus the system's text. Some are reworded: EBUSY on open and
    // EWOULDBLOCK on the lock both read "busy, in use by another program"; ENOTTY on TIOCEXCL
    // reads "not a terminal"; a failed TIOCOUTQ reads like a failed tcdrain.
    EXPECT_EQ(message, row.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineFailures,
    testing::Values(
        FailureCase{"Missing", "open", ENOENT, true,
                    "cannot open /dev/ttyTEST: No such file or directory"},
        FailureCase{"Busy", "open", EBUSY, true,
                    "cannot use /dev/ttyTEST: busy, in use by another program (Device or "
                    "resource busy)"},
        FailureCase{"Locked", "flock LOCK_EX|LOCK_NB", EWOULDBLOCK, true,
                    "cannot use /dev/ttyTEST: busy, in use by another program (it holds a lock on "
                    "it)"},
        FailureCase{"LockFails", "flock LOCK_EX|LOCK_NB", ENOLCK, true,
                    "cannot lock /dev/ttyTEST: No locks available"},
        FailureCase{"NotATerminal", "TIOCEXCL", ENOTTY, true,
                    "cannot use /dev/ttyTEST: not a terminal"},
        FailureCase{"ExclusiveRefused", "TIOCEXCL", EPERM, true,
                    "cannot take /dev/ttyTEST for this program alone: Operation not permitted"},
        FailureCase{"SettingsUnreadable", "tcgetattr", EIO, true,
                    "cannot read the settings of /dev/ttyTEST: Input/output error"},
        FailureCase{"SettingsRefused", "tcsetattr", EINVAL, true,
                    "cannot configure /dev/ttyTEST: Invalid argument"},
        FailureCase{"DrainFails", "tcdrain", EIO, false,
                    "cannot drain /dev/ttyTEST: Input/output error"},
        FailureCase{"QueueUnreadable", "TIOCOUTQ", EIO, false,
                    "cannot drain /dev/ttyTEST: Input/output error"}),
    RowName<FailureCase>);

// When the lock is refused, only close follows: no TIOCMBIC, TIOCEXCL or TIOCNXCL, and setCount of
// 0 shows no settings were written.
TEST_F(SerialLineTest, ABusyDeviceIsLeftAsItWas) {
    calls.failures["flock LOCK_EX|LOCK_NB"] = {EWOULDBLOCK};
    OpenFailure();
    // Neither taken nor released exclusively: the program that holds it
    // keeps its TIOCEXCL.
    EXPECT_EQ(calls.log, (Log{"open", "flock LOCK_EX|LOCK_NB", "close"}));
    EXPECT_EQ(calls.setCount, 0);
}

// Exclusive use was taken before tcsetattr failed, so TIOCNXCL releases it before the close; the
// read-back and the second lowering never run.
TEST_F(SerialLineTest, ExclusiveUseIsReleasedWhenOpeningFailsLater) {
    calls.failures["tcsetattr"] = {EINVAL};
    OpenFailure();
    EXPECT_EQ(calls.log, (Log{"open", "flock LOCK_EX|LOCK_NB", "TIOCMBIC", "TIOCEXCL", "tcgetattr",
                              "tcsetattr", "TIOCNXCL", "close"}));
}

// The queue reads 12, then 4, then 0, with a poll between each; only then is tcdrain called. It
// fails with EINTR twice and succeeds on the third call, so with no stop request a signal only
// means a retry.
TEST_F(SerialLineTest, DrainWaitsForTheQueueAndContinuesAfterASignal) {
    auto line = Open();
    calls.queued = {12, 4, 0};
    calls.failures["tcdrain"] = {EINTR, EINTR, 0};
    calls.log.clear();
    line->Drain();
    EXPECT_EQ(calls.log, (Log{"TIOCOUTQ", "poll", "TIOCOUTQ", "poll", "TIOCOUTQ", "tcdrain",
                              "tcdrain", "tcdrain"}));
}

struct InterruptedDrainCase {
    const char *name;
    // The deadline is set 1 ms in the past.
    bool ending;  // ends at a deadline already passed, rather than a stop request
    const char *message;
};

class SerialLineInterruptedDrain : public SerialLineTest,
                                   public testing::WithParamInterface<InterruptedDrainCase> {};

TEST_P(SerialLineInterruptedDrain, GivesWay) {
    auto line = Open();
    line->Send("TX0;");
    // Enough EINTRs that, without the stop request, the drain would keep retrying through the
    // whole script.
    calls.failures["tcdrain"] = std::deque<int>(1000, EINTR);
    stop.Request(SIGINT);
    if (GetParam().ending) {
        EndAt(Patience::Clock::now() - std::chrono::milliseconds(1));
    }
    try {
        line->Drain();
        ADD_FAILURE() << "the drain went on";
    } catch (const LineWaitEnded &error) {
        // While running, the stop request gives "stopped by SIGINT"; once the run is ending, the
        // stop request no longer counts and the passed deadline gives "timed out".
        EXPECT_STREQ(error.what(), GetParam().message);
    }
    // More than 990 of the 1000 EINTRs are left, so the drain gave up after a few retries.
    EXPECT_GT(calls.failures["tcdrain"].size(), 990U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineInterruptedDrain,
    testing::Values(InterruptedDrainCase{"StopRequested", false,
                                         "cannot drain /dev/ttyTEST: stopped by SIGINT"},
                    InterruptedDrainCase{"DeadlinePassed", true,
                                         "cannot drain /dev/ttyTEST: timed out"}),
    RowName<InterruptedDrainCase>);

// When TIOCOUTQ fails with ENOTTY, the drain skips waiting on the queue and goes straight to
// tcdrain, without an error.
TEST_F(SerialLineTest, DrainOnADeviceWithoutAQueueCountStillDrains) {
    auto line = Open();
    calls.failures["TIOCOUTQ"] = {ENOTTY};
    calls.log.clear();
    line->Drain();
    EXPECT_EQ(calls.log, (Log{"TIOCOUTQ", "tcdrain"}));
}

// ---- Line settings: each field reaches the device as termios wants it.

struct SettingsCase {
    const char *name;
    LineSettings settings;
    // The termios speed constant expected for both input and output.
    speed_t speed;
    // The CSn value expected in the CSIZE bits.
    tcflag_t size;
    tcflag_t parity;  // PARENB and PARODD bits
    bool twoStopBits;
};

class SerialLineSettings : public SerialLineTest,
                           public testing::WithParamInterface<SettingsCase> {};

TEST_P(SerialLineSettings, ReachTheDevice) {
    const SettingsCase &row = GetParam();
    auto line = Open(row.settings);
    // The termios last passed to tcsetattr; cfgetospeed and cfgetispeed read its speeds.
    const termios &set = calls.set;
    EXPECT_EQ(cfgetospeed(&set), row.speed);
    EXPECT_EQ(cfgetispeed(&set), row.speed);
    EXPECT_EQ(set.c_cflag & CSIZE, row.size);
    EXPECT_EQ(set.c_cflag & (PARENB | PARODD), row.parity);
    EXPECT_EQ((set.c_cflag & CSTOPB) != 0, row.twoStopBits);
    // Raw, no flow control, the modem's status lines ignored.
    EXPECT_EQ(set.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // No RTS/CTS flow control, and no HUPCL while open; HUPCL is set only at close.
    EXPECT_EQ(set.c_cflag & (CRTSCTS | HUPCL), 0U);
    // No software flow control, no CR or NL translation, and no stripping of received bytes to 7
    // bits.
    EXPECT_EQ(set.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0U);
    EXPECT_EQ(set.c_oflag & OPOST, 0U);
    // No line editing, echo, signals from received characters, or extended input processing.
    EXPECT_EQ(set.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
    // Non-canonical reads return once one byte is available, with no inter-byte timer.
    EXPECT_EQ(set.c_cc[VMIN], 1);
    EXPECT_EQ(set.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineSettings,
    testing::Values(
        SettingsCase{"Radio_4800N82", {4800, Parity::None, 8, 2}, B4800, CS8, 0, true},
        SettingsCase{"Even_9600E71", {9600, Parity::Even, 7, 1}, B9600, CS7, PARENB, false},
        SettingsCase{"Odd_300O51", {300, Parity::Odd, 5, 1}, B300, CS5, PARENB | PARODD, false},
        SettingsCase{"Odd_1200O72", {1200, Parity::Odd, 7, 2}, B1200, CS7, PARENB | PARODD, true},
        SettingsCase{"Even_19200E62", {19200, Parity::Even, 6, 2}, B19200, CS6, PARENB, true},
        SettingsCase{"None_115200N81", {115200, Parity::None, 8, 1}, B115200, CS8, 0, false},
        SettingsCase{"None_2400N61", {2400, Parity::None, 6, 1}, B2400, CS6, 0, false}),
    RowName<SettingsCase>);

// 4801 has no B constant, so the open is refused with the rate in the message, and setCount of 0
// shows nothing was written to the device.
TEST_F(SerialLineTest, ANonStandardSpeedIsRefusedBeforeAnythingIsSet) {
    EXPECT_EQ(OpenFailure({4801, Parity::None, 8, 2}),
              "cannot set /dev/ttyTEST to 4801 bit/s: not a standard speed");
    EXPECT_EQ(calls.setCount, 0);
}

struct NotTakenCase {
    const char *name;
    // Bits the scripted device clears from what it reports back after tcsetattr.
    tcflag_t droppedFlags;
    // Fields the scripted device reports back unchanged from its earlier settings, set with
    // designated initializers.
    ScriptedSerialCalls::Kept kept;
};

class SerialLineSettingsNotTaken : public SerialLineTest,
                                   public testing::WithParamInterface<NotTakenCase> {};

TEST_P(SerialLineSettingsNotTaken, AreRefused) {
    calls.droppedFlags = GetParam().droppedFlags;
    calls.kept = GetParam().kept;
    // Any difference between the settings asked for and the ones read back refuses the device, and
    // the message spells out all four settings asked for.
    EXPECT_EQ(OpenFailure(),
              "cannot use /dev/ttyTEST: it did not take the settings 4800 bit/s, no parity, 8 "
              "data bits, 2 stop bits");
    EXPECT_TRUE(calls.line.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineSettingsNotTaken,
    testing::Values(NotTakenCase{"StopBitsDropped", CSTOPB, {}},
                    NotTakenCase{"OldSpeedKept", 0, {.speed = true}},
                    NotTakenCase{"HardwareFlowControlKept", 0, {.cflag = CRTSCTS}},
                    NotTakenCase{"OldDataBitsKept", 0, {.cflag = CSIZE}},
                    NotTakenCase{"OldParityKept", 0, {.cflag = PARENB}},
                    NotTakenCase{"SoftwareFlowControlKept", 0, {.iflag = IXOFF}},
                    NotTakenCase{"LineEditingKept", 0, {.lflag = ICANON}}),
    RowName<NotTakenCase>);

// ---- Modem lines: lowered after the settings, read back; only a
// pseudo-terminal may refuse them.

struct ModemCase {
    const char *name;
    bool pseudoTerminal;
    int lowerError;  // errno of TIOCMBIC, 0: it succeeds
    int readError;   // errno of TIOCMGET
    // TIOCM bits the scripted device reports as still raised after lowering.
    int stuckLines;
    const char *message;  // nullptr: the line opens
};

class SerialLineModemLines : public SerialLineTest,
                             public testing::WithParamInterface<ModemCase> {};

TEST_P(SerialLineModemLines, AreLoweredOrTheDeviceIsRefused) {
    const ModemCase &row = GetParam();
    calls.pseudoTerminal = row.pseudoTerminal;
    calls.stuckLines = row.stuckLines;
    if (row.lowerError != 0) {
        // Refused at once after the lock, and again after the settings.
        calls.failures["TIOCMBIC"] = {row.lowerError, row.lowerError};
    }
    if (row.readError != 0) {
        calls.failures["TIOCMGET"] = {row.readError};
    }
    // A row that opens must also let a frame through.
    if (row.message == nullptr) {
        auto line = Open();
        line->Send("TX0;");
        EXPECT_EQ(calls.line, "TX0;");
        return;
    }
    EXPECT_EQ(OpenFailure(), row.message);
    EXPECT_TRUE(calls.line.empty());
    // A refused open releases exclusive use and then closes, as the last two calls.
    EXPECT_EQ(calls.log.back(), "close");
    EXPECT_EQ(calls.log[calls.log.size() - 2], "TIOCNXCL");
}

// A pseudo-terminal may refuse the lowering with ENOTTY or EINVAL and still open, but EIO fails
// even there; a real device fails on any refusal. Lines that stay up are named one by one in the
// message.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineModemLines,
    testing::Values(
        ModemCase{"Lowered", false, 0, 0, 0, nullptr},
        ModemCase{"PseudoTerminalHasNone", true, ENOTTY, 0, 0, nullptr},
        ModemCase{"PseudoTerminalInvalid", true, EINVAL, 0, 0, nullptr},
        ModemCase{"PseudoTerminalThatLowersThem", true, 0, 0, 0, nullptr},
        ModemCase{"DeviceRefuses", false, ENOTTY, 0, 0,
                  "cannot lower DTR and RTS on /dev/ttyTEST: Inappropriate ioctl for device; "
                  "they may key the transmitter, so nothing was sent"},
        ModemCase{"DeviceFails", false, EIO, 0, 0,
                  "cannot lower DTR and RTS on /dev/ttyTEST: Input/output error; they may key "
                  "the transmitter, so nothing was sent"},
        ModemCase{"PseudoTerminalFails", true, EIO, 0, 0,
                  "cannot lower DTR and RTS on /dev/ttyTEST: Input/output error; they may key "
                  "the transmitter, so nothing was sent"},
        ModemCase{"CannotReadBack", false, 0, EIO, 0,
                  "cannot read back DTR and RTS on /dev/ttyTEST: Input/output error; they may "
                  "key the transmitter, so nothing was sent"},
        ModemCase{"DtrStaysUp", false, 0, 0, TIOCM_DTR,
                  "cannot use /dev/ttyTEST: DTR stayed raised after lowering; they may key the "
                  "transmitter, so nothing was sent"},
        ModemCase{"RtsStaysUp", false, 0, 0, TIOCM_RTS,
                  "cannot use /dev/ttyTEST: RTS stayed raised after lowering; they may key the "
                  "transmitter, so nothing was sent"},
        ModemCase{"BothStayUp", false, 0, 0, TIOCM_DTR | TIOCM_RTS,
                  "cannot use /dev/ttyTEST: DTR and RTS stayed raised after lowering; they may "
                  "key the transmitter, so nothing was sent"}),
    RowName<ModemCase>);

TEST_F(SerialLineTest, ModemLinesAreLoweredAsSoonAsTheLockIsHeldAndAfterTheSpeedIsSet) {
    // The open raised them; a driver may raise them again when the speed is
    // set (Linux does, leaving B0).
    Open();
    // The open raises the lines and the driver may raise them again when the speed is set, so they
    // are lowered right after the lock and again after tcsetattr.
    const auto locked = std::find(calls.log.begin(), calls.log.end(), "flock LOCK_EX|LOCK_NB");
    ASSERT_NE(locked, calls.log.end());
    EXPECT_EQ(*std::next(locked), "TIOCMBIC") << "the first call after the lock";
    const auto set = std::find(calls.log.begin(), calls.log.end(), "tcsetattr");
    // The search starts two past the lock to skip the first TIOCMBIC.
    const auto lowered = std::find(std::next(locked, 2), calls.log.end(), "TIOCMBIC");
    const auto readBack = std::find(calls.log.begin(), calls.log.end(), "TIOCMGET");
    ASSERT_NE(lowered, calls.log.end());
    // The second lowering comes after the settings are written and before they are read back with
    // TIOCMGET.
    EXPECT_LT(set, lowered);
    EXPECT_LT(lowered, readBack);
}

TEST_F(SerialLineTest, ARefusalToLowerAtOnceIsLeftToTheCheckedLowering) {
    // The first lowering fails with EIO and the second succeeds; because the later lowering is the
    // one checked, the open goes on with both lines down.
    calls.failures["TIOCMBIC"] = {EIO, 0};
    auto line = Open();
    EXPECT_EQ(calls.modemLines, 0);
    line->Send("TX0;");
    EXPECT_EQ(calls.line, "TX0;");
}

// ---- Closing: a device with modem lines whose every byte has left is
// left at speed B0 (with HUPCL), so that Linux raises no modem line at the
// next program's open; nothing else is changed on the way out.

struct ClosingCase {
    const char *name;
    // Decides whether the device is left at B0, whether or not its modem-line calls succeed.
    bool pseudoTerminal;  // no modem lines: its settings stay as they were
    // Both lowerings during open are scripted to fail.
    int lowerError;       // errno of every TIOCMBIC, 0: they succeed
    int writeError;       // errno of the write, 0: it succeeds
    bool drained;         // the last drain finished before the close
    // The expected outcome: the close sets B0, or leaves the settings alone.
    bool leftAtB0;
};

class SerialLineClosing : public SerialLineTest, public testing::WithParamInterface<ClosingCase> {};

TEST_P(SerialLineClosing, LeavesTheNextOpenerNoModemLineToRaise) {
    const ClosingCase &row = GetParam();
    calls.pseudoTerminal = row.pseudoTerminal;
    if (row.lowerError != 0) {
        calls.failures["TIOCMBIC"] = {row.lowerError, row.lowerError};
    }
    auto line = Open();
    if (row.writeError != 0) {
        // Write results take a negative errno, hence the minus sign.
        calls.writes = {-row.writeError};
        EXPECT_THROW(line->Send("TX0;"), LineError);
    } else {
        line->Send("TX0;");
    }
    if (row.drained) {
        line->Drain();
    }
    // Kept so that a close which does not set B0 can be shown to have added no tcsetattr.
    const int setBefore = calls.setCount;
    calls.log.clear();
    line.reset();
    if (!row.leftAtB0) {
        EXPECT_EQ(calls.setCount, setBefore);
        EXPECT_EQ(calls.log, (Log{"TIOCNXCL", "close"}));
        return;
    }
    // B0 is set before TIOCNXCL, while the device is still held exclusively.
    EXPECT_EQ(calls.log, (Log{"tcsetattr", "TIOCNXCL", "close"})) << "while still exclusive";
    EXPECT_EQ(cfgetospeed(&calls.set), B0);
    EXPECT_EQ(cfgetispeed(&calls.set), B0);
    EXPECT_NE(calls.set.c_cflag & HUPCL, 0U);
    // The rest as the line had it.
    EXPECT_EQ(calls.set.c_cflag & (CSIZE | CSTOPB | PARENB | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CSTOPB | CLOCAL | CREAD));
}

// Only a real device whose last drain finished is left at B0; a pseudo-terminal never is, whether
// it refuses or accepts the lowering, and an undrained or failed line is only released and closed.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineClosing,
    testing::Values(ClosingCase{"Drained", false, 0, 0, true, true},
                    // B0 would also set the UART's divisor under bytes still
                    // going out.
                    ClosingCase{"BytesMayStillGoOut", false, 0, 0, false, false},
                    ClosingCase{"PseudoTerminal", true, ENOTTY, 0, true, false},
                    ClosingCase{"PseudoTerminalThatLowersThem", true, 0, 0, true, false},
                    // Gone or broken: only closed.
                    ClosingCase{"WriteFailed", false, 0, EIO, false, false}),
    RowName<ClosingCase>);

// ---- Waits give way: to a stop request while running, to the deadline
// while the run ends.

TEST_F(SerialLineTest, AStopRequestEndsTheWaitForAFullLine) {
    auto line = Open();
    // A thousand -EAGAIN writes and poll timeouts: without the stop, the wait would run through
    // the whole script.
    calls.writes = std::deque<int>(1000, -EAGAIN);
    calls.polls = std::deque<int>(1000, 0);
    stop.Request(SIGINT);
    try {
        line->Send("TX0;");
        FAIL() << "the wait went on";
    } catch (const LineWaitEnded &error) {
        // The message adds what the wait was for: a line that took no more data.
        EXPECT_STREQ(error.what(),
                     "cannot write to /dev/ttyTEST: stopped by SIGINT while the line took no "
                     "more data");
    }
}

// With a stop request, repeated EINTR no longer means endless retries; fewer than 1000 results are
// used.
TEST_F(SerialLineTest, AStopRequestEndsRetriesAfterASignal) {
    auto line = Open();
    calls.writes = std::deque<int>(1000, -EINTR);
    stop.Request(SIGTERM);
    EXPECT_THROW(line->Send("TX0;"), LineWaitEnded);
    EXPECT_LT(calls.writes.size(), 1000U);
}

// Once a deadline is set, the earlier stop request is ignored: the -EAGAIN and -EINTR retries
// continue, "RX0;" goes out as 1+3 bytes, and the drain completes.
TEST_F(SerialLineTest, WhileEndingAStopRequestNoLongerCounts) {
    auto line = Open();
    stop.Request(SIGINT);
    EndAt(Patience::Clock::now() + std::chrono::seconds(30));
    calls.writes = {-EAGAIN, 1, -EINTR, 3};
    line->Send("RX0;");
    line->Drain();
    EXPECT_EQ(calls.line, "RX0;");
}

TEST_F(SerialLineTest, WhileEndingAFullLineTimesOut) {
    auto line = Open();
    // Every write beyond the script returns -EAGAIN and every poll times out, so only the 20 ms
    // deadline can end the wait.
    calls.writesAfter = -EAGAIN;
    calls.pollsAfter = 0;
    EndAt(Patience::Clock::now() + std::chrono::milliseconds(20));
    try {
        line->Send("RX0;");
        FAIL() << "the wait went on";
    } catch (const LineWaitEnded &error) {
        EXPECT_STREQ(error.what(),
                     "cannot write to /dev/ttyTEST: timed out while the line took no more data");
    }
}

TEST_F(SerialLineTest, WhileEndingTheWaitForTheQueueTimesOut) {
    auto line = Open();
    // TIOCOUTQ keeps reporting 7, and the message carries that count.
    calls.queuedAfter = 7;
    EndAt(Patience::Clock::now() + std::chrono::milliseconds(20));
    try {
        line->Drain();
        FAIL() << "the wait went on";
    } catch (const LineWaitEnded &error) {
        EXPECT_STREQ(error.what(),
                     "cannot drain /dev/ttyTEST: timed out with 7 bytes not yet sent");
    }
}

TEST_F(SerialLineTest, AStopRequestEndsTheWaitForTheQueueToEmpty) {
    auto line = Open();
    // The queue stays at 7; SIGHUP appears by name in the message, as SIGINT does elsewhere.
    calls.queued = std::deque<int>(1000, 7);
    stop.Request(SIGHUP);
    try {
        line->Drain();
        FAIL() << "the wait went on";
    } catch (const LineWaitEnded &error) {
        EXPECT_STREQ(error.what(),
                     "cannot drain /dev/ttyTEST: stopped by SIGHUP with 7 bytes not yet sent");
    }
}

// ---- A bound while serving: a line that takes no data fails there, so
// that it cannot hold up everything else.

constexpr auto ShortBound = std::chrono::milliseconds(50);

struct BoundCase {
    const char *name;
    // Applied after Open, so the open's own calls keep their defaults.
    std::function<void(ScriptedSerialCalls &)> script;
    bool drains;          // the wait is a drain's, rather than a send's
    const char *message;  // the LineError's whole message
};

class SerialLineBound : public SerialLineTest, public testing::WithParamInterface<BoundCase> {
protected:
    // Bounds the waits, and has the device check that none goes past.
    void BoundFor(Patience::Clock::duration limit) {
        // Bounded lives in the optional until the fixture is destroyed, so the bound starts only
        // here, after Open and the script.
        bounded_.emplace(patience, limit);
        // Matches the bound, so TearDown records any wait that runs past it.
        calls.waits.deadline = Patience::Clock::now() + limit;
    }

private:
    std::optional<Patience::Bounded> bounded_;
};

// Unlike a stop request or a deadline while ending, a bound that passes is a failure of the line,
// reported as LineError and not as a wait that gave way.
TEST_P(SerialLineBound, EndsAWaitOnALineThatTakesNoDataAsALineFailure) {
    auto line = Open();
    GetParam().script(calls);
    // Taken before the bound starts, so the elapsed time below covers at least the whole bound.
    const auto start = Patience::Clock::now();
    BoundFor(ShortBound);
    try {
        if (GetParam().drains) {
            line->Send("TX0;");
            line->Drain();
        } else {
            line->Send("FA00014250000;");
        }
        FAIL() << "the wait went on";
    } catch (const LineWaitEnded &error) {
        FAIL() << "a line that took no data gave way instead of failing: " << error.what();
    } catch (const LineError &error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
    // The line must not fail before the whole bound, 50 ms, has passed.
    EXPECT_GE(Patience::Clock::now() - start, ShortBound) << "it failed before the bound";
}

// A full line that is never writable, a line that takes 5 bytes and then nothing, and endless
// EINTR all count as taking no data. For drains, the queue either stays at 7 or falls from 4 to 1
// and stays there; the message reports the last count, 1.
const BoundCase BoundCases[] = {
    {"FullLineNeverWritable",
     [](ScriptedSerialCalls &c) {
         c.writesAfter = -EAGAIN;
         c.pollsAfter = 0;
     },
     false, "cannot write to /dev/ttyTEST: the line took no data for 50 ms"},
    {"WritableButTakesNothing",
     [](ScriptedSerialCalls &c) {
         c.writes = {5};
         c.writesAfter = 0;
     },
     false, "cannot write to /dev/ttyTEST: the line took no data for 50 ms"},
    {"SignalsWithoutEnd", [](ScriptedSerialCalls &c) { c.writesAfter = -EINTR; }, false,
     "cannot write to /dev/ttyTEST: the line took no data for 50 ms"},
    {"QueueNeverEmpties", [](ScriptedSerialCalls &c) { c.queuedAfter = 7; }, true,
     "cannot drain /dev/ttyTEST: 7 bytes still not sent after 50 ms"},
    {"QueueEmptiesTooSlowly",
     [](ScriptedSerialCalls &c) {
         c.queued = {4, 3, 3, 2};
         c.queuedAfter = 1;
     },
     true, "cannot drain /dev/ttyTEST: 1 bytes still not sent after 50 ms"},
};

INSTANTIATE_TEST_SUITE_P(Table, SerialLineBound, testing::ValuesIn(BoundCases), RowName<BoundCase>);

// The drain fails once the bound passes, and the bound is lifted when its block ends. On close,
// the queue is flushed with tcflush TCOFLUSH in place of the tcsetattr, between releasing
// exclusive use and closing.
TEST_F(SerialLineTest, ALineThatTookNoDataIsReleasedWithoutWaitingForItsQueue) {
    auto line = Open();
    calls.queuedAfter = 7;
    {
        const Patience::Bounded bounded(patience, ShortBound);
        line->Send("TX0;");
        EXPECT_THROW(line->Drain(), LineError);
    }
    calls.log.clear();
    line.reset();
    // Closing would wait for the queue, which the line will not empty.
    EXPECT_EQ(calls.log, (Log{"TIOCNXCL", "tcflush TCOFLUSH", "close"}));
}

struct BoundGivesWayCase {
    const char *name;
    // Measured from the start of the wait; negative means it has already passed.
    std::chrono::milliseconds bound;  // from the start of the wait
    const char *message;              // the LineWaitEnded's
};

class SerialLineBoundAndStop : public SerialLineTest,
                               public testing::WithParamInterface<BoundGivesWayCase> {};

// A stop request still ends the wait as one that gave way, bound or not:
// the line has not failed.
TEST_P(SerialLineBoundAndStop, AStopRequestStillGivesWay) {
    auto line = Open();
    calls.writesAfter = -EAGAIN;
    calls.pollsAfter = 0;
    // Both rows expect the same stop message: the stop request wins whether the bound is ahead or
    // already passed.
    const Patience::Bounded bounded(patience, GetParam().bound);
    stop.Request(SIGINT);
    try {
        line->Send("TX0;");
        FAIL() << "the wait went on";
    } catch (const LineWaitEnded &error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
}

const BoundGivesWayCase BoundGivesWayCases[] = {
    {"BoundAhead", std::chrono::milliseconds(30000),
     "cannot write to /dev/ttyTEST: stopped by SIGINT while the line took no more data"},
    {"BoundPassed", std::chrono::milliseconds(-1),
     "cannot write to /dev/ttyTEST: stopped by SIGINT while the line took no more data"},
};

INSTANTIATE_TEST_SUITE_P(Table, SerialLineBoundAndStop, testing::ValuesIn(BoundGivesWayCases),
                         RowName<BoundGivesWayCase>);

TEST_F(SerialLineTest, OnceEndingABoundNoLongerCounts) {
    auto line = Open();
    // The bound has already passed, but ending begins next with a deadline 30 s away, so the bound
    // is ignored: poll timeouts and a queue of 3 are waited through, and the send and drain both
    // complete.
    patience.BoundAt(Patience::Clock::now() - std::chrono::milliseconds(1));
    EndAt(Patience::Clock::now() + std::chrono::seconds(30));
    calls.writes = {-EAGAIN, 1, -EAGAIN, 3};
    calls.polls = {0, 1, 0, 1};
    calls.queued = {3, 0};
    line->Send("RX0;");
    line->Drain();
    EXPECT_EQ(calls.line, "RX0;");
}

TEST_F(SerialLineTest, AWriteAfterTheBoundWasLiftedWaitsAsLongAsItTakes) {
    auto line = Open();
    { const Patience::Bounded bounded(patience, std::chrono::milliseconds(-1)); }
    calls.writes = {-EAGAIN, -EAGAIN, 2};
    calls.polls = {0, 0, 1};
    line->Send("RX0;");
    EXPECT_EQ(calls.line, "RX0;");
}

// ---- Discarding what the line has not yet sent: whatever it cut, the next
// frame is read whole.

struct DiscardCase {
    const char *name;
    // Puts the line into a state before Discard is called.
    std::function<void(PosixSerialLine &, ScriptedSerialCalls &)> before;
    const char *line;     // every byte the device took, after "RX0;" is sent
    // Defaults to true; only the rows where every byte has left set it false.
    bool flushes = true;  // false: every byte had left; nothing to flush
};

class SerialLineDiscard : public SerialLineTest, public testing::WithParamInterface<DiscardCase> {};

TEST_P(SerialLineDiscard, FlushesTheQueueAndEndsWhatItMayHaveCut) {
    auto line = Open();
    GetParam().before(*line, calls);
    // Cleared so the comparison below covers only Discard's own calls.
    calls.log.clear();
    line->Discard();
    EXPECT_EQ(calls.log, GetParam().flushes ? Log{"tcflush TCOFLUSH"} : Log{});
    line->Send("RX0;");
    EXPECT_EQ(calls.line, GetParam().line);
}

// Has the same signature as before, so it can stand in the table by itself; the calls are not
// used.
void SendsTx(PosixSerialLine &line, ScriptedSerialCalls & /*calls*/) {
    line.Send("TX0;");
}

// A frame sent but not drained may be cut by the flush, so one ending goes out before "RX0;"; a
// drain that failed counts as not drained. A frame that a failure already cut gets a single
// ending. A refused flush does not make Discard throw, and the ending is still written.
const DiscardCase DiscardCases[] = {
    {"NothingSent", [](PosixSerialLine &, ScriptedSerialCalls &) {}, "RX0;", false},
    {"AllSentAndDrained",
     [](PosixSerialLine &line, ScriptedSerialCalls &calls) {
         SendsTx(line, calls);
         line.Drain();
     },
     "TX0;RX0;", false},
    // The device may have sent "TX" and dropped "0;".
    {"SentNotDrained", SendsTx, "TX0;;RX0;"},
    {"DrainThatFailed",
     [](PosixSerialLine &line, ScriptedSerialCalls &calls) {
         SendsTx(line, calls);
         calls.failures["TIOCOUTQ"] = {EIO};
         EXPECT_THROW(line.Drain(), LineError);
     },
     "TX0;;RX0;"},
    // One ending is enough for a frame that a failure cut and the discard
    // cut again.
    {"CutByAFailure",
     [](PosixSerialLine &line, ScriptedSerialCalls &calls) {
         calls.writes = {2, -EIO};
         EXPECT_THROW(line.Send("MD2;"), LineError);
     },
     "MD;RX0;"},
    {"CutByAFailureAfterADrain",
     [](PosixSerialLine &line, ScriptedSerialCalls &calls) {
         SendsTx(line, calls);
         line.Drain();
         calls.writes = {2, -EIO};
         EXPECT_THROW(line.Send("MD2;"), LineError);
     },
     "TX0;MD;RX0;"},
    {"FlushRefused",
     [](PosixSerialLine &line, ScriptedSerialCalls &calls) {
         SendsTx(line, calls);
         calls.failures["tcflush TCOFLUSH"] = {EIO};
     },
     "TX0;;RX0;"},
};

INSTANTIATE_TEST_SUITE_P(Table, SerialLineDiscard, testing::ValuesIn(DiscardCases),
                         RowName<DiscardCase>);

// A second Discard adds no second ending, and after "RX0;" goes out whole, "MD2;" needs none.
TEST_F(SerialLineTest, ADiscardEndsACutFrameOnce) {
    auto line = Open();
    line->Send("TX0;");
    line->Discard();
    line->Discard();
    line->Send("RX0;");
    line->Send("MD2;");
    EXPECT_EQ(calls.line, "TX0;;RX0;MD2;");
}

// ---- Linux's pseudo-terminals: the device side's majors are 136 to 143.

struct MajorCase {
    const char *name;
    unsigned major;
    bool pseudoTerminal;
};

// Plain TestWithParam with no fixture: IsPseudoTerminalMajor takes only a major number, so no
// device or scripted calls are needed.
class PseudoTerminalMajors : public testing::TestWithParam<MajorCase> {};

// 135/136 and 143/144 test both edges of the range; 4 and 188 are other majors outside it.
TEST_P(PseudoTerminalMajors, AreOnlyThoseOfTheDeviceSide) {
    EXPECT_EQ(radiohost::IsPseudoTerminalMajor(GetParam().major), GetParam().pseudoTerminal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PseudoTerminalMajors,
    testing::Values(MajorCase{"Serial_4", 4, false}, MajorCase{"Below_135", 135, false},
                    MajorCase{"First_136", 136, true}, MajorCase{"Last_143", 143, true},
                    MajorCase{"Above_144", 144, false}, MajorCase{"UsbSerial_188", 188, false}),
    RowName<MajorCase>);

}  // namespace
