// SPDX-License-Identifier: MIT
// radiohost as a user runs it: the real program and the real driver library,
// writing to a pseudo-terminal whose other side collects what arrives. Every
// way a run can end, with the bytes the radio gets and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver/driver_model.h"
#include "end_to_end/radiohost_process.h"
#include "end_to_end/refusals_table.h"
#include "row_name.h"
#include "server/radio_server.h"
#include "simulated/transceiver_model.h"

namespace {

using radiohost::testing::PrintTo;
using namespace std::chrono_literals;
using radiohost::RadioDisplay;
using radiohost::TransceiverModel;
using radiohost::testing::RadiohostProcess;
using radiohost::testing::RadioPort;
using radiohost::testing::Streams;

// What one finished run leaves behind: the exit status from Wait, and everything radiohost wrote
// to standard output and standard error. The tests compare the status with 0 (every command ran),
// 1 (a failure) and 2 (a usage error).
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs radiohost to its end with these arguments and this standard input.
Outcome RunRadiohost(const std::vector<std::string> &arguments, const std::string &input = "",
                     const Streams &streams = {}) {
    RadiohostProcess radiohost(arguments, streams);
    // When the streams name an input file, radiohost reads that file and the input argument is not
    // used. Otherwise the input is written and then closed, which gives a run that reads commands
    // from standard input an end of input to stop at.
    if (!streams.inputFile) {
        radiohost.Write(input);
        radiohost.CloseInput();
    }
    // The status is taken first, so both streams are read only after the process has ended.
    const int status = radiohost.Wait();
    return {status, radiohost.Out(), radiohost.Err()};
}

// Replays the bytes into a model transceiver. It returns what the radio would show, and stores
// through the out parameter how many frames the model turned down.
RadioDisplay Decode(const std::string &bytes, uint64_t &rejected) {
    TransceiverModel radio;
    radio.Receive(bytes);
    rejected = radio.Rejected();
    return radio.Display();
}

// Counts newline characters, so "" counts as 0 and a last line without a newline is not counted.
// The tests use it to demand exactly one line on standard error.
size_t Lines(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RadiohostOnSerialLine, SendsExactBytesInOrderAndSetsTheLine) {
    RadioPort port;
    // "tune 7074000 3" passed as one argument is taken as a whole command. Traced: tune 14250000 1
    // gives FA00014250000;MD2;, and tune 7074000 3 gives FA00007074000;MD4;. The second tune to
    // 7074000 in mode 3 sends only its FA frame, because the mode has not changed.
    const Outcome outcome = RunRadiohost({"--port", port.Path(), "tune", "14250000", "1", "tx",
                                          "rx", "tune 7074000 3", "tune", "7074000", "3", "rx"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::string expected = "FA00014250000;MD2;TX0;RX0;FA00007074000;MD4;FA00007074000;RX0;";
    const std::string bytes = port.WaitFor(expected);
    EXPECT_EQ(bytes, expected);
    uint64_t rejected = 0;
    // After the last RX0; the model shows 7,074,000 Hz in mode '4' and is not transmitting.
    EXPECT_EQ(Decode(bytes, rejected), (RadioDisplay{7'074'000, '4', false}));
    EXPECT_EQ(rejected, 0U);

    // The line must be 4800 bit/s both ways, 8 data bits, 2 stop bits, no parity, no hardware or
    // software flow control, and raw input and output.
    const termios settings = port.Settings();
    EXPECT_EQ(cfgetospeed(&settings), B4800);
    EXPECT_EQ(cfgetispeed(&settings), B4800);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(settings.c_cflag & CSTOPB, 0U) << "two stop bits";
    EXPECT_EQ(settings.c_cflag & (PARENB | CRTSCTS), 0U) << "no parity, no flow control";
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0U);
    EXPECT_EQ(settings.c_oflag & OPOST, 0U) << "raw output";
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0U);
    // Exclusive use must end once radiohost has exited.
    EXPECT_FALSE(port.Exclusive()) << "the port stays exclusive after radiohost has gone";
}

// Thousands of commands from standard input; every byte must arrive, in
// order, exactly as a model of the driver predicts.
TEST(RadiohostOnSerialLine, LongRunLosesNothing) {
    // A fixed start value: the same run every time, so a failure reproduces.
    std::mt19937 random(20261214);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    // The input lines and the bytes they should produce are built together, one command at a time.
    std::string input;
    std::string expected;
    // Starts at mode 0 because a mode frame goes out only when the mode differs from the last one,
    // so a first tune in mode 0 sends no mode frame.
    int32_t lastMode = 0;
    for (int line = 0; line < 5000; ++line) {
        // Half of the lines are tunes (cases 0 and 1), a quarter are tx and a quarter are rx. The
        // rx lines carry a trailing "# back", which must be ignored and send nothing of its own.
        switch (random() % 4) {
            case 0:
            case 1: {
                // The frequency is at most 999,999,999, nine digits, so it always fits the
                // 11-digit field. For example, 7074000 becomes FA00007074000;, which is 14
                // characters plus the NUL, within the 16-byte buffer.
                const auto frequency = static_cast<uint32_t>(random() % 1'000'000'000U);
                // random() % 7U gives 0..6, so the mode ranges over -1..5.
                const auto mode = static_cast<int32_t>(random() % 7U) - 1;
                input += "tune " + std::to_string(frequency) + " " + std::to_string(mode) + "\n";
                char frame[16];
                std::snprintf(frame, sizeof frame, "FA%011u;", frequency);
                expected += frame;
                if (mode != lastMode) {
                    expected +=
                        std::string("MD") + radiodriver::testing::ModelModeDigit(mode) + ";";
                    lastMode = mode;
                }
                break;
            }
            case 2:
                input += "tx\n";
                expected += "TX0;";
                break;
            default:
                input += "rx # back\n";
                expected += "RX0;";
                break;
        }
    }
    RadioPort port;
    // A final rx means the run never ends keyed, so no RX0; is added at the end of input and the
    // expected bytes need just this one RX0; appended.
    const Outcome outcome = RunRadiohost({"--port", port.Path()}, input + "rx\n");
    expected += "RX0;";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string bytes = port.WaitFor(expected);
    // The sizes are compared first. EXPECT_TRUE then reports only the offset of the first
    // differing byte instead of printing both strings of tens of kilobytes.
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected)
        << "the bytes differ from the first at "
        << std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end()).first -
               bytes.begin();
    uint64_t rejected = 0;
    // Only the rejection count matters here; the display is ignored.
    Decode(bytes, rejected);
    EXPECT_EQ(rejected, 0U);
}

TEST(RadiohostOnSerialLine, TracesEveryFrameOnStandardErrorAndStillSendsIt) {
    RadioPort port;
    const Outcome outcome =
        RunRadiohost({"--trace", "--port", port.Path(), "tune", "14250000", "1", "tx", "rx"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string expected = "FA00014250000;MD2;TX0;RX0;";
    EXPECT_EQ(port.WaitFor(expected), expected);
    EXPECT_EQ(outcome.out, "");
    // "HH:MM:SS.uuuuuu  out  " and the frame in ASCII and hex, one line each.
    const std::vector<std::string> frames = {
        "FA00014250000;  [46 41 30 30 30 31 34 32 35 30 30 30 30 3B]", "MD2;  [4D 44 32 3B]",
        "TX0;  [54 58 30 3B]", "RX0;  [52 58 30 3B]"};
    // Every timestamp digit is written as 9, because the real time of day cannot be predicted.
    std::string expectedShape;
    for (const std::string &frame : frames) {
        expectedShape += "99:99:99.999999  out  " + frame + "\n";
    }
    std::string shape = outcome.err;
    // Masks only the first 15 characters of each line, the "HH:MM:SS.uuuuuu" stamp, so the hex
    // digits after the frame stay as written. For example, "12:03:45.678901  out  " becomes
    // "99:99:99.999999  out  ".
    for (size_t line = 0; line < shape.size(); line = shape.find('\n', line) + 1) {
        for (size_t index = line; index < line + 15 && index < shape.size(); ++index) {
            if (shape[index] >= '0' && shape[index] <= '9') {
                shape[index] = '9';
            }
        }
        // Without this break, the last line's find would return npos and npos + 1 wraps to 0,
        // which would restart the loop at the first line.
        if (shape.find('\n', line) == std::string::npos) {
            break;
        }
    }
    EXPECT_EQ(shape, expectedShape) << outcome.err;
}

// settings and signal print to standard output but must put no byte on the line.
TEST(RadiohostOnSerialLine, ShowsTheSettingsAndTheSignalAndSendsNothing) {
    RadioPort port;
    const Outcome outcome = RunRadiohost({"--port", port.Path(), "settings", "signal"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "line settings: 4800,N,8,2 (4800 bit/s, no parity, 8 data bits, 2 stop bits)\n"
              "terminator: 59 (\";\")\n"
              "signal received: 1\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(port.AfterQuiet(), "");
}

// A first tune in mode 0 sends only the FA frame, exits 0, and leaves exactly one explanatory line
// on standard error.
TEST(RadiohostOnSerialLine, SaysSoWhenAFirstTuneInModeZeroSendsNoModeFrame) {
    RadioPort port;
    const Outcome outcome = RunRadiohost({"--port", port.Path(), "tune", "7074000", "0"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(port.WaitFor("FA00007074000;"), "FA00007074000;");
    EXPECT_NE(outcome.err.find("no mode frame was sent: this run's first tune is in mode 0"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(Lines(outcome.err), 1U) << outcome.err;
}

// ---- Never left keyed.

struct SignalCase {
    // name is both the row's name and the word radiohost must print in its message.
    const char *name;
    int signal;
};

class RadiohostStopped : public testing::TestWithParam<SignalCase> {};

// While radiohost holds the line keyed, the signal must make RX0; the very last frame, with exit
// status 1.
TEST_P(RadiohostStopped, WhileKeyedSendsReceiveLast) {
    RadioPort port;
    RadiohostProcess radiohost({"--port", port.Path()});
    radiohost.Write("tune 14250000 1\ntx\n");
    const std::string keyed = "FA00014250000;MD2;TX0;";
    ASSERT_EQ(port.WaitFor(keyed), keyed);
    // Checked while radiohost is running: it must hold the port exclusively.
    EXPECT_TRUE(port.Exclusive()) << "radiohost does not hold the port exclusively";
    radiohost.Signal(GetParam().signal);
    EXPECT_EQ(radiohost.Wait(), 1);
    EXPECT_EQ(port.WaitFor(keyed + "RX0;"), keyed + "RX0;");
    // AfterQuiet waits a spell, so this shows that nothing followed RX0;.
    EXPECT_EQ(port.AfterQuiet(), keyed + "RX0;") << "RX0; is not the last frame";
    EXPECT_EQ(radiohost.Err(), std::string("radiohost: stopped by ") + GetParam().name +
                                   "; the transmitter was put back to receive\n");
    EXPECT_FALSE(port.Exclusive());
}

// The signal comes first and the input ends at once: radiohost may see both
// together, and the stop must win over the end of the input.
TEST_P(RadiohostStopped, JustBeforeTheInputEndsIsAStop) {
    RadioPort port;
    RadiohostProcess radiohost({"--port", port.Path()});
    radiohost.Write("tune 14250000 1\ntx\n");
    const std::string keyed = "FA00014250000;MD2;TX0;";
    ASSERT_EQ(port.WaitFor(keyed), keyed);
    radiohost.Signal(GetParam().signal);
    radiohost.CloseInput();
    EXPECT_EQ(radiohost.Wait(), 1);
    EXPECT_EQ(port.AfterQuiet(), keyed + "RX0;");
    EXPECT_EQ(radiohost.Err(), std::string("radiohost: stopped by ") + GetParam().name +
                                   "; the transmitter was put back to receive\n");
}

// Unkeyed at the signal, radiohost sends nothing more, and its message lacks the "put back to
// receive" clause.
TEST_P(RadiohostStopped, WhileNotKeyedSendsNothingMore) {
    RadioPort port;
    RadiohostProcess radiohost({"--port", port.Path()});
    radiohost.Write("tx\nrx\n");
    ASSERT_EQ(port.WaitFor("TX0;RX0;"), "TX0;RX0;");
    radiohost.Signal(GetParam().signal);
    EXPECT_EQ(radiohost.Wait(), 1);
    EXPECT_EQ(port.AfterQuiet(), "TX0;RX0;");
    EXPECT_EQ(radiohost.Err(), std::string("radiohost: stopped by ") + GetParam().name + "\n");
}

// With no --port, each frame is echoed with the in-process radio's display. Output arrives while
// the process runs, so it is polled every 5 ms for up to 10 s until the tx line shows. That way
// the signal lands while the radio is keyed.
TEST_P(RadiohostStopped, OnTheInProcessRadioWhileKeyed) {
    RadiohostProcess radiohost({});
    radiohost.Write("tx\n");
    const std::string keyed = "TX0;             radio: 0 Hz  mode -  transmitting\n";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (radiohost.Out() != keyed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(radiohost.Out(), keyed);
    radiohost.Signal(GetParam().signal);
    EXPECT_EQ(radiohost.Wait(), 1);
    EXPECT_EQ(radiohost.Out(),
              "TX0;             radio: 0 Hz  mode -  transmitting\n"
              "RX0;             radio: 0 Hz  mode -  receiving\n");
}

// Each of the three signals runs every test of RadiohostStopped.
INSTANTIATE_TEST_SUITE_P(Table, RadiohostStopped,
                         testing::Values(SignalCase{"SIGINT", SIGINT},
                                         SignalCase{"SIGTERM", SIGTERM},
                                         SignalCase{"SIGHUP", SIGHUP}),
                         RowName<SignalCase>);

// One way a keyed run ends. bytes is the whole line traffic, and status is the expected exit
// status.
struct KeyedEnding {
    const char *name;
    std::vector<std::string> arguments;  // after --port PATH
    const char *input;
    Streams streams;
    int status;
    const char *bytes;    // everything the radio gets, in order
    const char *message;  // part of the one line on standard error
};

class RadiohostEndsKeyed : public testing::TestWithParam<KeyedEnding> {};

TEST_P(RadiohostEndsKeyed, AndPutsTheTransmitterBackToReceive) {
    const KeyedEnding &row = GetParam();
    RadioPort port;
    std::vector<std::string> arguments{"--port", port.Path()};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const Outcome outcome = RunRadiohost(arguments, row.input, row.streams);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_EQ(port.WaitFor(row.bytes), row.bytes);
    // The 100 ms quiet spell shows that no byte followed the expected ones.
    EXPECT_EQ(port.AfterQuiet(100ms), row.bytes);
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    // Each ending must leave exactly one line on standard error.
    EXPECT_EQ(Lines(outcome.err), 1U) << outcome.err;
}

// Rows to note: a final "tx" without a newline still runs, --leave-keyed skips RX0; only when the
// run ends normally, and a bad line puts the transmitter back to receive even under --leave-keyed.
// The settings and signal rows make a write to standard output fail, through /dev/full or a closed
// pipe.
INSTANTIATE_TEST_SUITE_P(
    Table, RadiohostEndsKeyed,
    testing::Values(
        KeyedEnding{"EndOfCommands",
                    {"tx"},
                    "",
                    {},
                    0,
                    "TX0;RX0;",
                    "ended with the transmitter keyed; it was put back to receive"},
        KeyedEnding{"EndOfInput",
                    {},
                    "tune 14250000 1\ntx\n",
                    {},
                    0,
                    "FA00014250000;MD2;TX0;RX0;",
                    "ended with the transmitter keyed; it was put back to receive"},
        KeyedEnding{"EndOfInputWithoutNewline",
                    {},
                    "tx",
                    {},
                    0,
                    "TX0;RX0;",
                    "ended with the transmitter keyed; it was put back to receive"},
        KeyedEnding{"LeftKeyedOnRequest",
                    {"--leave-keyed", "tx"},
                    "",
                    {},
                    0,
                    "TX0;",
                    "the transmitter is left keyed, as --leave-keyed asks"},
        KeyedEnding{"LeftKeyedOnRequestFromInput",
                    {"--leave-keyed"},
                    "tx\n",
                    {},
                    0,
                    "TX0;",
                    "the transmitter is left keyed, as --leave-keyed asks"},
        KeyedEnding{"BadLineAfterTx",
                    {},
                    "tx\ntune 1 x\nrx\n",
                    {},
                    1,
                    "TX0;RX0;",
                    "radiohost: line 2: mode \"x\" is not a whole number; the transmitter was put "
                    "back to receive"},
        KeyedEnding{"BadLineAfterTxWithLeaveKeyed",
                    {"--leave-keyed"},
                    "tx\nkey\n",
                    {},
                    1,
                    "TX0;RX0;",
                    "line 2: unknown command \"key\""},
        KeyedEnding{"OutputFull",
                    {},
                    "tx\nsettings\nrx\n",
                    Streams{.outputFile = "/dev/full"},
                    1,
                    "TX0;RX0;",
                    "radiohost: cannot write standard output: No space left on device; the "
                    "transmitter was put back to receive"},
        KeyedEnding{"OutputClosed",
                    {},
                    "tx\nsignal\nrx\n",
                    Streams{.outputReaderGone = true},
                    1,
                    "TX0;RX0;",
                    "radiohost: cannot write standard output: Broken pipe; the transmitter was "
                    "put back to receive"}),
    RowName<KeyedEnding>);

// When the far end hangs up, the next frame's write fails with an input/output error. Status 1 and
// a single line warn that the radio may still be transmitting, since RX0; could not be sent.
TEST(RadiohostOnSerialLine, FarEndClosingIsAFailureThatSaysTheTransmitterMayBeKeyed) {
    RadioPort port;
    RadiohostProcess radiohost({"--port", port.Path()});
    radiohost.Write("tx\n");
    ASSERT_EQ(port.WaitFor("TX0;"), "TX0;");
    port.HangUp();
    radiohost.Write("tune 7074000 1\n");
    EXPECT_EQ(radiohost.Wait(), 1);
    const std::string err = radiohost.Err();
    EXPECT_NE(err.find("radiohost: cannot write to " + port.Path() + ": Input/output error"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("the transmitter may still be keyed"), std::string::npos) << err;
    EXPECT_EQ(Lines(err), 1U) << err;
}

// ---- The port is radiohost's alone.

TEST(RadiohostOnSerialLine, ASecondRadiohostOnABusyPortSendsNothing) {
    // The first radiohost stays running and keyed, so the port is busy for the whole of the second
    // run.
    RadioPort port;
    RadiohostProcess first({"--port", port.Path()});
    first.Write("tx\n");
    ASSERT_EQ(port.WaitFor("TX0;"), "TX0;");

    const Outcome second = RunRadiohost({"--port", port.Path(), "tune", "7074000", "1", "rx"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("radiohost: cannot use " + port.Path() +
                              ": busy, in use by another program"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(Lines(second.err), 1U) << second.err;
    // The second run must send no byte and must not end the first run's exclusive use.
    EXPECT_EQ(port.AfterQuiet(), "TX0;") << "the second radiohost sent bytes";
    EXPECT_TRUE(port.Exclusive()) << "the second radiohost released the first one's port";

    // Ending with rx then closing input lets the first run exit 0 with no automatic RX0;.
    first.Write("rx\n");
    first.CloseInput();
    EXPECT_EQ(first.Wait(), 0) << first.Err();
    EXPECT_EQ(port.WaitFor("TX0;RX0;"), "TX0;RX0;");
    EXPECT_FALSE(port.Exclusive());

    // Free again once the first has gone.
    const Outcome third = RunRadiohost({"--port", port.Path(), "tune", "7074000", "1"});
    EXPECT_EQ(third.status, 0) << third.err;
    // WaitFor returns every byte since the port was made, so the earlier TX0;RX0; stays in front.
    // The third run sends MD2 because its own first tune in mode 1 differs from its starting mode
    // 0.
    EXPECT_EQ(port.WaitFor("TX0;RX0;FA00007074000;MD2;"), "TX0;RX0;FA00007074000;MD2;");
}

// TIOCEXCL keeps out a program without the privilege to pass it, before it
// can even take the lock: here a second radiohost run as user nobody.
TEST(RadiohostOnSerialLine, ASecondRadiohostOfAnotherUserCannotEvenOpenABusyPort) {
    // setpriv runs the second radiohost with user and group 65534 and no supplementary groups.
    const Streams asNobody{
        .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
    // Skips without root or setpriv, and skips when that user cannot run the program at all.
    // Either would make the refusal below mean nothing.
    if (geteuid() != 0 || access(asNobody.wrapper[0].c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run radiohost as another user";
    }
    if (RunRadiohost({"settings"}, "", asNobody).status != 0) {
        GTEST_SKIP() << "user nobody cannot run " << RADIOHOST_PATH;
    }
    RadioPort port;
    // The port is opened to every user, so that exclusive use, not file permissions, is what turns
    // the other user away.
    port.OpenToEveryone();
    RadiohostProcess first({"--port", port.Path()});
    first.Write("tx\n");
    ASSERT_EQ(port.WaitFor("TX0;"), "TX0;");

    const Outcome second = RunRadiohost({"--port", port.Path(), "rx"}, "", asNobody);
    EXPECT_EQ(second.status, 1);
    // The whole standard error is compared here. The open itself fails with EBUSY, and that reason
    // is appended in parentheses.
    EXPECT_EQ(second.err, "radiohost: cannot use " + port.Path() +
                              ": busy, in use by another program (Device or resource busy)\n");
    EXPECT_EQ(port.AfterQuiet(), "TX0;");

    // Input closed while keyed: the first run sends RX0; and exits 0. The third run's rx then adds
    // the second RX0;.
    first.CloseInput();
    EXPECT_EQ(first.Wait(), 0) << first.Err();
    // Released: the other user may open it now.
    const Outcome third = RunRadiohost({"--port", port.Path(), "rx"}, "", asNobody);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(port.WaitFor("TX0;RX0;RX0;"), "TX0;RX0;RX0;");
}

// ---- Refusals and exit statuses.

// A refusal: a row of refusals.txt, read as the Windows tests read it, or
// one of Linux alone.
using BadInput = radiohost::testing::Refusal;

class RadiohostRefuses : public testing::TestWithParam<BadInput> {};

// A refusal: the given status, exactly one line on standard error containing the row's message,
// nothing on standard output, and no byte on the line.
TEST_P(RadiohostRefuses, WithOneClearMessageAndNothingSent) {
    const BadInput &row = GetParam();
    RadioPort port;
    std::vector<std::string> arguments{"--port", port.Path()};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const Outcome outcome = RunRadiohost(arguments, row.input);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    EXPECT_EQ(Lines(outcome.err), 1U) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(port.AfterQuiet(100ms), "");
}

// The rows are read from the table file when the suite is instantiated, so a table that cannot be
// read stops the suite from being set up.
INSTANTIATE_TEST_SUITE_P(EverySystem, RadiohostRefuses,
                         testing::ValuesIn(radiohost::testing::ReadRefusals(REFUSALS_TABLE)),
                         RowName<BadInput>);
// A lone "*" is here rather than in the table: a Windows program's runtime
// may expand it to the names of the files around it. So is an option that
// takes the next option as its value: on Windows the driver's path after it,
// "/nonexistent/...", reads as an option of Windows' style, and the refusal
// names that instead (a usage error all the same).
INSTANTIATE_TEST_SUITE_P(
    Linux, RadiohostRefuses,
    testing::Values(BadInput{"DriverWithoutEntryPoint",
                             1,
                             "has no EntryPoint",
                             "",
                             {"--driver", NO_ENTRY_POINT_PATH, "tx"}},
                    BadInput{"ServeAllowOriginAnyOrigin",
                             2,
                             "--allow-origin \"*\" is not an origin",
                             "",
                             {"serve", "--allow-origin", "*", "--driver", "/nonexistent/lib.so"}},
                    BadInput{"ServeAllowOriginWithoutValue",
                             2,
                             "--allow-origin needs a value (\"--driver\" is "
                             "an option)",
                             "",
                             {"serve", "--allow-origin", "--driver", "/nonexistent/lib.so"}}),
    RowName<BadInput>);

// The "--" ends the options, so "-1" is read as the tune's mode and not as an option. The run
// sends FA00007074000;MD2; and exits 0.
TEST(RadiohostCommandLine, OnlyADashDashThatEndsTheOptionsIsDropped) {
    RadioPort port;
    const Outcome outcome = RunRadiohost({"--port", port.Path(), "--", "tune", "7074000", "-1"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(port.WaitFor("FA00007074000;MD2;"), "FA00007074000;MD2;");
}

// message is the text standard error must contain. When it is "", standard error must be empty.
struct ExitCase {
    const char *name;
    std::vector<std::string> arguments;
    Streams streams;
    int status;
    const char *message;  // part of standard error; "" for none
};

class RadiohostExits : public testing::TestWithParam<ExitCase> {};

// These runs have no --port unless a row gives one, and no standard input.
TEST_P(RadiohostExits, WithTheDocumentedStatus) {
    const ExitCase &row = GetParam();
    const Outcome outcome = RunRadiohost(row.arguments, "", row.streams);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    if (std::string(row.message).empty()) {
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
        EXPECT_EQ(Lines(outcome.err), 1U) << outcome.err;
    }
}

// Even --help exits 1 when its text cannot be written to /dev/full. A directory as standard input
// fails with "Is a directory".
INSTANTIATE_TEST_SUITE_P(
    Table, RadiohostExits,
    testing::Values(
        ExitCase{"Success", {"tune", "14250000", "1"}, {}, 0, ""},
        ExitCase{"NothingToDo", {}, {}, 0, ""}, ExitCase{"Help", {"--help"}, {}, 0, ""},
        ExitCase{"UsageUnknownOption", {"--frequency", "7"}, {}, 2, "--frequency"},
        ExitCase{"UsageBadCommand", {"tune", "1"}, {}, 2, "tune: missing argument"},
        ExitCase{"UsageSimulateWithOptions",
                 {"--port", "/dev/ttyS99", "--trace", "--driver", "/nonexistent", "simulate"},
                 {},
                 2,
                 "simulate takes no options"},
        ExitCase{"UsageSimulateWithLeaveKeyed",
                 {"--leave-keyed", "simulate"},
                 {},
                 2,
                 "simulate takes no options"},
        ExitCase{"FailureMissingDevice",
                 {"--port", "/dev/nonexistent-tty", "tx"},
                 {},
                 1,
                 "cannot open /dev/nonexistent-tty: No such file or directory"},
        ExitCase{"FailureNotATerminal",
                 {"--port", "/dev/null", "tx"},
                 {},
                 1,
                 "cannot use /dev/null: not a terminal"},
        ExitCase{"FailureDirectory", {"--port", "/", "tx"}, {}, 1, "cannot open /: Is a directory"},
        ExitCase{"FailureOutputFull",
                 {"settings"},
                 Streams{.outputFile = "/dev/full"},
                 1,
                 "cannot write standard output: No space left on device"},
        ExitCase{"FailureHelpOutputFull",
                 {"--help"},
                 Streams{.outputFile = "/dev/full"},
                 1,
                 "cannot write standard output"},
        ExitCase{"FailureInputUnreadable",
                 {},
                 Streams{.inputFile = "/"},
                 1,
                 "cannot read standard input: Is a directory"}),
    RowName<ExitCase>);

// The help's prose as one line: the help breaks its lines to fit the
// terminal, wherever the words fall.
std::string Unwrapped(const std::string &text) {
    // Each newline and the spaces after it become one space. For example, "a\n   b" becomes "a b".
    std::string joined;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') {
            joined += ' ';
            // When only spaces follow, find_first_not_of gives npos. min turns that into the size,
            // so at becomes size - 1 and the loop ends without reading past the text.
            at = std::min(text.find_first_not_of(' ', at + 1), text.size()) - 1;
        } else {
            joined += text[at];
        }
    }
    return joined;
}

TEST(RadiohostCommandLine, HelpStatesTheCommandsExitStatusesModeZeroAndLeaveKeyed) {
    const Outcome outcome = RunRadiohost({"--help"});
    ASSERT_EQ(outcome.status, 0);
    for (const char *row :
         {"tune HZ MODE", "  tx ", "  rx ", "  signal ", "  settings ",
          "Exit status:", "  0  every command ran", "  1  a failure while running",
          "  2  a usage error", "--leave-keyed", "simulate"}) {
        EXPECT_NE(outcome.out.find(row), std::string::npos) << row << "\n" << outcome.out;
    }
    // The phrase is searched in the unwrapped text, because the help may break a line anywhere
    // inside it.
    EXPECT_NE(Unwrapped(outcome.out).find("first tune in mode 0 sends no mode frame"),
              std::string::npos)
        << outcome.out;
}

// ---- Each help: its own parts, each once, within a terminal's 80 columns.

struct HelpCase {
    // listed entries must each start exactly one line. absent entries must appear nowhere in this
    // help.
    const char *name;
    std::vector<std::string> arguments;
    std::string usage;                // its first line
    std::vector<std::string> listed;  // options and sections, each starting one line
    std::vector<std::string> absent;  // what belongs to another help
};

// Each help must leave out the other helps' parts. Serve's absent list keeps out the main help's
// exit statuses, --leave-keyed and its examples. --help after serve's own options must still give
// serve's help.
const HelpCase HelpCases[] = {
    {"Main",
     {"--help"},
     "Usage: radiohost [OPTIONS] [COMMAND...]",
     {"  --driver PATH", "  --port DEVICE", "  --trace", "  --leave-keyed",
      "  --connect [ADDRESS:]PORT", "  simulate", "  serve", "Exit status:", "Examples:"},
     {"--listen", "--max-clients", "Listening on"}},
    {"Serve",
     {"serve", "--help"},
     "Usage: radiohost serve [--driver PATH] [--port DEVICE] [--trace] [OPTIONS]",
     {"  --listen ADDRESS:PORT", "  --allow-remote", "  --tx-timeout SECONDS", "  --max-clients N",
      "Exit status:", "  Listening on "},
     {"every command ran", "--leave-keyed", "radiohost --port /dev/ttyUSB0"}},
    {"ServeAfterItsOptions",
     {"serve", "--max-clients", "3", "--help"},
     "Usage: radiohost serve [--driver PATH] [--port DEVICE] [--trace] [OPTIONS]",
     {"  --listen ADDRESS:PORT", "  --max-clients N"},
     {"every command ran"}},
    {"Simulate",
     {"simulate", "--help"},
     "Usage: radiohost simulate",
     {"  radiohost --port /dev/pts/N tune 7074000 1"},
     {"[OPTIONS]", "every command ran", "--listen", "Listening on"}},
};

// Splits on '\n' and adds no empty last line for a trailing newline. "a\n\nb" gives "a", "" and
// "b"; "" gives no lines.
std::vector<std::string> LinesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Listed parts begin with two spaces, so they match the entries that start a line and not mentions
// in the prose. A count of 1 catches both a missing entry and a repeated one.
size_t LinesStartingWith(const std::string &text, const std::string &start) {
    return static_cast<size_t>(std::ranges::count_if(
        LinesOf(text), [&](const std::string &line) { return line.starts_with(start); }));
}

class RadiohostHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(RadiohostHelp, FitsEightyColumnsAndListsItsOwnPartsOnce) {
    const HelpCase &row = GetParam();
    const Outcome outcome = RunRadiohost(row.arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> lines = LinesOf(outcome.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), row.usage) << outcome.out;
    for (size_t number = 0; number < lines.size(); ++number) {
        // size() counts bytes; the message numbers lines from 1.
        EXPECT_LE(lines[number].size(), 80U) << "line " << number + 1 << ": " << lines[number];
    }
    for (const std::string &part : row.listed) {
        EXPECT_EQ(LinesStartingWith(outcome.out, part), 1U) << part << "\n" << outcome.out;
    }
    for (const std::string &part : row.absent) {
        EXPECT_EQ(outcome.out.find(part), std::string::npos) << part << "\n" << outcome.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RadiohostHelp, testing::ValuesIn(HelpCases), RowName<HelpCase>);

// The defaults and bounds in the help are built from the server's constants, so the test follows
// them when they change.
TEST(RadiohostHelp, ServeStatesTheServersOwnDefaultsAndBounds) {
    const Outcome outcome = RunRadiohost({"serve", "--help"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string help = Unwrapped(outcome.out);
    // The help says the longest timeout in words.
    static_assert(radiohost::LongestTxTimeout == std::chrono::hours(24));
    for (const std::string &part :
         {"(default " + std::to_string(radiohost::DefaultTxTimeout.count()) +
              "; 0: never; at most a day)",
          "(default " + std::to_string(radiohost::DefaultMaxClients) + ", at most " +
              std::to_string(radiohost::MostClients) + ")",
          std::string("(default 127.0.0.1:7373 and [::1]:7373;")}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << outcome.out;
    }
}

// ---- The in-process radio and the pseudo-terminal radio.

TEST(RadiohostSimulated, ShowsTheRadioTunedKeyedAndUnkeyed) {
    // "mode -" shows that no mode frame has arrived yet. Each frame's line shows the radio after
    // that frame.
    const Outcome outcome = RunRadiohost({"tune", "14250000", "1", "tx", "rx"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "FA00014250000;   radio: 14,250,000 Hz  mode -  receiving\n"
              "MD2;             radio: 14,250,000 Hz  mode 2  receiving\n"
              "TX0;             radio: 14,250,000 Hz  mode 2  transmitting\n"
              "RX0;             radio: 14,250,000 Hz  mode 2  receiving\n");
}

// radiohost simulate in one process, radiohost --port in another, as two
// terminals would run them.
TEST(RadiohostSimulate, IsDrivenThroughItsPseudoTerminal) {
    // The simulator's first line names its pseudo-terminal. It is polled every 10 ms for up to 10
    // s until a newline appears.
    RadiohostProcess simulator({"simulate"});
    const std::string prefix = "Simulated transceiver on ";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string shown;
    while (shown.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        shown = simulator.Out();
    }
    // rfind at position 0 checks that the line starts with the prefix.
    ASSERT_EQ(shown.rfind(prefix, 0), 0U) << shown;
    const std::string path = shown.substr(prefix.size(), shown.find('\n') - prefix.size());

    const Outcome host = RunRadiohost({"--port", path, "tune", "144390000", "5", "tx", "rx"});
    EXPECT_EQ(host.status, 0) << host.err;
    // A second run on the same terminal: the first released it.
    const Outcome again = RunRadiohost({"--port", path, "tx"});
    EXPECT_EQ(again.status, 0) << again.err;

    const std::string last =
        "RX0;             radio: 144,390,000 Hz  mode 5  receiving\n"
        "TX0;             radio: 144,390,000 Hz  mode 5  transmitting\n"
        "RX0;             radio: 144,390,000 Hz  mode 5  receiving\n";
    // Uses the same 10 s deadline as the first wait.
    while (shown.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        shown = simulator.Out();
    }
    simulator.Signal(SIGINT);
    // The simulator exits 0 when stopped by SIGINT.
    EXPECT_EQ(simulator.Wait(), 0);
    EXPECT_NE(
        simulator.Out().find("FA00144390000;   radio: 144,390,000 Hz  mode -  receiving\n"
                             "MD5;             radio: 144,390,000 Hz  mode 5  receiving\n"
                             "TX0;             radio: 144,390,000 Hz  mode 5  transmitting\n" +
                             last),
        std::string::npos)
        << simulator.Out();
}

}  // namespace
