// SPDX-License-Identifier: MIT
// radiohost's parsers (the driver's line settings text and the commands),
// and the text in which it shows frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/help_layout.h"
#include "base/decimal.h"
#include "base/note.h"
#include "client/server_client.h"
#include "net/listen_address.h"
#include "net/protocol_text.h"
#include "radio/frame_sink.h"
#include "radio/frame_text.h"
#include "radio/host_commands.h"
#include "radio/line_settings.h"
#include "radio/tracing_sink.h"
#include "row_name.h"

namespace radiohost {
// A failing comparison of Command vectors prints each command as {kind-number frequency mode}. It
// is defined in radiohost so that argument-dependent lookup finds it for Command.
void PrintTo(const Command &command, std::ostream *out) {
    *out << "{" << static_cast<int>(command.kind) << " " << command.frequencyHz << " "
         << command.mode << "}";
}
}  // namespace radiohost

namespace {

using radiohost::Command;
using radiohost::LineSettings;
using radiohost::Parity;
using radiohost::testing::PrintTo;

// One line-settings text. Valid rows are compared whole with expected; invalid rows need only
// contain message in the error.
struct SettingsCase {
    const char *text;
    bool valid;
    LineSettings expected;  // when valid
    const char *message;    // part of the error, when not
};

// The message of the std::invalid_argument that parsing this text throws,
// or a failure if it does not throw.
template <typename Parse>
std::string Rejection(Parse parse, const char *text) {
    try {
        // The result is dropped, because only whether this throws matters.
        parse(text);
    } catch (const std::invalid_argument &error) {
        // The caller searches this text for the quoted input and the row's expected part.
        return error.what();
    }
    // A non-throwing parse fails the test here. The empty string returned also makes a later
    // search for a non-empty part fail.
    ADD_FAILURE() << "accepted \"" << text << "\"";
    return {};
}

// The rows carry no name, so failure output shows each one as its quoted text.
void PrintTo(const SettingsCase &row, std::ostream *out) {
    *out << '"' << row.text << '"';
}

class LineSettingsText : public testing::TestWithParam<SettingsCase> {};

// An invalid text must throw std::invalid_argument, and its message must quote the text whole. For
// "4800,N,8" it must contain "\"4800,N,8\"" as well as "expected speed,parity".
TEST_P(LineSettingsText, ParsesStrictly) {
    const SettingsCase &row = GetParam();
    if (row.valid) {
        EXPECT_EQ(radiohost::ParseLineSettings(row.text), row.expected);
        return;
    }
    const std::string message =
        Rejection([](const char *text) { return radiohost::ParseLineSettings(text); }, row.text);
    EXPECT_NE(message.find(std::string("\"") + row.text + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
}

// The format is exactly four comma-separated fields. Speed runs from 1 to 4000000. Parity is
// upper-case N, E or O. Data bits run from 5 to 8 and stop bits are 1 or 2. Leading zeros pass
// ("02", "08"), while signs, blanks, fractions and a fifth field are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LineSettingsText,
    testing::Values(SettingsCase{"4800,N,8,2", true, {4800, Parity::None, 8, 2}, ""},
                    SettingsCase{"9600,E,7,1", true, {9600, Parity::Even, 7, 1}, ""},
                    SettingsCase{"300,O,5,1", true, {300, Parity::Odd, 5, 1}, ""},
                    SettingsCase{"", false, {}, "expected speed,parity"},
                    SettingsCase{"4800,N,8", false, {}, "expected speed,parity"},
                    SettingsCase{"4800,N,8,2,", false, {}, "expected speed,parity"},
                    SettingsCase{"4800;N;8;2", false, {}, "expected speed,parity"},
                    SettingsCase{" 4800,N,8,2", false, {}, "speed"},
                    SettingsCase{"-4800,N,8,2", false, {}, "speed"},
                    SettingsCase{"0,N,8,2", false, {}, "speed"},
                    SettingsCase{"99999999999,N,8,2", false, {}, "speed"},
                    SettingsCase{"4800,n,8,2", false, {}, "parity"},
                    SettingsCase{"4800,M,8,2", false, {}, "parity"},
                    SettingsCase{"4800,,8,2", false, {}, "parity"},
                    SettingsCase{"4800,N,9,2", false, {}, "data bits"},
                    SettingsCase{"4800,N,4,2", false, {}, "data bits"},
                    SettingsCase{"4800,N,8,3", false, {}, "stop bits"},
                    SettingsCase{"4800,N,8,0", false, {}, "stop bits"},
                    SettingsCase{"4800,N,8,-1", false, {}, "stop bits"},
                    SettingsCase{"4800,N,8,+2", false, {}, "stop bits"},
                    SettingsCase{"4800,N,8,02", true, {4800, Parity::None, 8, 2}, ""},
                    SettingsCase{"4800,N,08,1", true, {4800, Parity::None, 8, 1}, ""},
                    SettingsCase{"4800,N,0,2", false, {}, "data bits"},
                    SettingsCase{"4800,N,-8,2", false, {}, "data bits"},
                    SettingsCase{"4800,N,5,1", true, {4800, Parity::None, 5, 1}, ""},
                    SettingsCase{"4800,N,6,2", true, {4800, Parity::None, 6, 2}, ""},
                    SettingsCase{"115200,N,8,1", true, {115200, Parity::None, 8, 1}, ""},
                    SettingsCase{"4000000,N,8,1", true, {4'000'000, Parity::None, 8, 1}, ""},
                    SettingsCase{"4000001,N,8,1", false, {}, "speed"},
                    SettingsCase{"+4800,N,8,2", false, {}, "speed"},
                    SettingsCase{"4800,E,8,2", true, {4800, Parity::Even, 8, 2}, ""},
                    SettingsCase{"4800,O,8,2", true, {4800, Parity::Odd, 8, 2}, ""},
                    SettingsCase{"4800,EO,8,2", false, {}, "parity"},
                    SettingsCase{"4800,N,8,1.5", false, {}, "stop bits"},
                    SettingsCase{"4800,N,8,2 ", false, {}, "stop bits"}));

// One input line and what parsing it must yield: expected commands when error is null, otherwise a
// throw whose message contains error.
struct CommandCase {
    std::string line;
    const char *error;  // nullptr when the line is valid
    std::vector<Command> expected;
};

void PrintTo(const CommandCase &row, std::ostream *out) {
    *out << '"' << row.line << '"';
}

// Each test in this suite receives one CommandCase row through GetParam.
class InputLine : public testing::TestWithParam<CommandCase> {};

TEST_P(InputLine, ParsesWholeOrRejectsWithOneMessage) {
    const CommandCase &row = GetParam();
    // A valid line must produce exactly the expected commands in order. An empty line or a comment
    // alone produces none.
    if (row.error == nullptr) {
        EXPECT_EQ(radiohost::ParseInputLine(row.line), row.expected);
        return;
    }
    const std::string message = Rejection(
        [](const char *line) { return radiohost::ParseInputLine(line); }, row.line.c_str());
    EXPECT_NE(message.find(row.error), std::string::npos) << message;
}

using K = Command::Kind;

// This string sits at namespace scope so that the pointer from c_str() in the "key" row below
// stays valid while the tests run.
const std::string UnknownKey =
    "unknown command \"key\"; commands: " + std::string(radiohost::CommandUsages);

// Words split on any run of blanks, tabs included. "#" ends the line. Words are case-sensitive, so
// "TX" is unknown. An extra argument is blamed on the word before it, as in "rx: extra argument
// \"5\"". tune takes a frequency from 0 to 999999999 and a signed 32-bit mode. Leading zeros are
// accepted up to a length limit. "--" is refused wherever it appears.
INSTANTIATE_TEST_SUITE_P(
    Table, InputLine,
    testing::Values(
        CommandCase{"tune 14250000 1", nullptr, {{K::Tune, 14'250'000, 1}}},
        CommandCase{"  tune\t0   -2147483648  ", nullptr, {{K::Tune, 0, INT32_MIN}}},
        CommandCase{"tune 999999999 2147483647", nullptr, {{K::Tune, 999'999'999, INT32_MAX}}},
        CommandCase{"tune 000000000000014250000 1", nullptr, {{K::Tune, 14'250'000, 1}}},
        CommandCase{"tx rx signal settings",
                    nullptr,
                    {{K::Transmit}, {K::Receive}, {K::Signal}, {K::Settings}}},
        CommandCase{
            "tune 7074000 3 tx # then listen", nullptr, {{K::Tune, 7'074'000, 3}, {K::Transmit}}},
        CommandCase{"# only a comment", nullptr, {}}, CommandCase{"", nullptr, {}},
        CommandCase{"transmit", "unknown command \"transmit\"", {}},
        CommandCase{"TX", "unknown command \"TX\"", {}},
        CommandCase{"tune", "tune: missing argument", {}},
        CommandCase{"tune 14250000", "tune: missing argument", {}},
        CommandCase{"tune 14250000 1 2", "tune: extra argument \"2\"", {}},
        CommandCase{"tx now", "tx: extra argument \"now\"", {}},
        CommandCase{"tx rx 5", "rx: extra argument \"5\"", {}},
        CommandCase{"tune 14.25e6 1", "frequency \"14.25e6\" is not a whole number", {}},
        CommandCase{"tune 0x10 1", "frequency \"0x10\" is not a whole number", {}},
        CommandCase{"tune +5 1", "frequency \"+5\" is not a whole number", {}},
        CommandCase{"tune -5 1", "frequency \"-5\" is negative", {}},
        CommandCase{"tune 1000000000 1", "1000000000 Hz or more", {}},
        CommandCase{"tune 99999999999999999999999 1", "1000000000 Hz or more", {}},
        CommandCase{"tune 00000000000000000000000000000000000000000000000000000000000000000000 1",
                    "too long",
                    {}},
        CommandCase{"tune 1 abc", "mode \"abc\" is not a whole number", {}},
        CommandCase{"tune 1 1.0", "mode \"1.0\" is not a whole number", {}},
        CommandCase{"tune 1 2147483648", "mode \"2147483648\" is outside the 32-bit range", {}},
        CommandCase{"tune 1 -2147483649", "outside the 32-bit range", {}},
        CommandCase{"tune 1 -", "mode \"-\" is not a whole number", {}},
        CommandCase{"tune 1 --1", "mode \"--1\" is not a whole number", {}},
        CommandCase{"tune 1 +1", "mode \"+1\" is not a whole number", {}},
        CommandCase{"tune 1 -0", nullptr, {{K::Tune, 1, 0}}},
        CommandCase{"tune 1 0000000000000000000000000000005", nullptr, {{K::Tune, 1, 5}}},
        CommandCase{"tune 1 99999999999999999999999999", "outside the 32-bit range", {}},
        CommandCase{"tune 1 " + std::string(65, '1'), "is too long", {}},
        CommandCase{"tune -0 1", "frequency \"-0\" is negative", {}},
        CommandCase{"tune 999999999 1", nullptr, {{K::Tune, 999'999'999, 1}}},
        CommandCase{"tune 4294967296 1", "1000000000 Hz or more", {}},
        CommandCase{"tune 1e3 1", "frequency \"1e3\" is not a whole number", {}},
        CommandCase{"tx -- rx", "tx: \"--\" only ends the options", {}},
        CommandCase{"-- tx", "\"--\" only ends the options", {}},
        CommandCase{"key", UnknownKey.c_str(), {}}));

// ---- The one decimal parser under frequencies, modes and line settings.

struct DecimalCase {
    // Each DecimalCase row also gives GetParam a name for the test.
    const char *name;
    const char *text;
    // minimum and maximum are both inclusive: "5" and "8" are Valid for 5 to 8.
    int64_t minimum;
    int64_t maximum;
    // The outcome expected. value is checked only when this is Valid.
    radiohost::Decimal::Status status;
    int64_t value;  // when valid
};

class DecimalText : public testing::TestWithParam<DecimalCase> {};

// The status is checked first; the value is compared only for Valid rows, since the others carry
// 0.
TEST_P(DecimalText, IsReadWholeAndInRange) {
    const DecimalCase &row = GetParam();
    const radiohost::Decimal number = radiohost::ParseDecimal(row.text, row.minimum, row.maximum);
    EXPECT_EQ(number.status, row.status);
    if (row.status == radiohost::Decimal::Status::Valid) {
        EXPECT_EQ(number.value, row.value);
    }
}

using S = radiohost::Decimal::Status;
// These are the 32-bit bounds held as int64_t, so rows can put a number one past either bound and
// still be in the parser's type.
constexpr int64_t Low = INT32_MIN;
constexpr int64_t High = INT32_MAX;

// With a minimum of 0, a leading minus gives Negative rather than BelowRange, even for "-0".
// Numbers beyond 64 bits still report AboveRange or BelowRange. The long run of zeros ending in 1
// is TooLong even though its value, 1, is in range.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalText,
    testing::Values(
        DecimalCase{"Zero", "0", 0, 9, S::Valid, 0}, DecimalCase{"Minimum", "5", 5, 8, S::Valid, 5},
        DecimalCase{"Maximum", "8", 5, 8, S::Valid, 8},
        DecimalCase{"BelowMinimum", "4", 5, 8, S::BelowRange, 0},
        DecimalCase{"AboveMaximum", "9", 5, 8, S::AboveRange, 0},
        DecimalCase{"NegativeAllowed", "-2147483648", Low, High, S::Valid, Low},
        DecimalCase{"NegativeBelow", "-2147483649", Low, High, S::BelowRange, 0},
        DecimalCase{"PositiveAbove", "2147483648", Low, High, S::AboveRange, 0},
        DecimalCase{"NegativeRefused", "-1", 0, 9, S::Negative, 0},
        DecimalCase{"MinusZeroRefused", "-0", 0, 9, S::Negative, 0},
        DecimalCase{"LeadingZeros", "000000000000000000000042", 0, 99, S::Valid, 42},
        DecimalCase{"BeyondSixtyFourBits", "99999999999999999999", 0, 9, S::AboveRange, 0},
        DecimalCase{"FarBelow", "-99999999999999999999", Low, 9, S::BelowRange, 0},
        DecimalCase{"Empty", "", 0, 9, S::Empty, 0},
        DecimalCase{"SignAlone", "-", Low, 9, S::NotWhole, 0},
        DecimalCase{"Plus", "+1", 0, 9, S::NotWhole, 0},
        DecimalCase{"TwoSigns", "--1", Low, 9, S::NotWhole, 0},
        DecimalCase{"LeadingBlank", " 1", 0, 9, S::NotWhole, 0},
        DecimalCase{"TrailingBlank", "1 ", 0, 9, S::NotWhole, 0},
        DecimalCase{"Fraction", "1.5", 0, 9, S::NotWhole, 0},
        DecimalCase{"Hex", "0x1", 0, 9, S::NotWhole, 0},
        DecimalCase{"Exponent", "1e3", 0, 9999, S::NotWhole, 0},
        DecimalCase{"TooLong", "00000000000000000000000000000000000000000000000000000000000000001",
                    0, 9, S::TooLong, 0}),
    RowName<DecimalCase>);

// ---- The values of numeric options: decimal as every other number, so
// that "010" seconds are ten, not eight, and "0x10" is no number.

struct OptionNumberCase {
    // Each OptionNumberCase row also gives GetParam a name for the test.
    const char *name;
    const char *text;
    int64_t minimum;
    int64_t maximum;
    // valid is true when the option's text should give value, and false when it should be refused.
    bool valid;
    int64_t value;  // when valid
};

class OptionNumber : public testing::TestWithParam<OptionNumberCase> {};

TEST_P(OptionNumber, IsDecimalOrRefusedNamingTheOptionAndTheRange) {
    const OptionNumberCase &row = GetParam();
    // The option name is fixed as "--max-clients", and each row supplies only the bounds through
    // the captured row.
    const auto parse = [&row](const char *text) {
        return radiohost::ParseOptionNumber("--max-clients", text, row.minimum, row.maximum);
    };
    if (row.valid) {
        EXPECT_EQ(parse(row.text), row.value);
        return;
    }
    // The refusal must match this whole text, e.g. "--max-clients \"0\": not a number from 1 to
    // 1000".
    EXPECT_EQ(Rejection(parse, row.text),
              std::string("--max-clients \"") + row.text + "\": not a number from " +
                  std::to_string(row.minimum) + " to " + std::to_string(row.maximum));
}

// Leading zeros stay decimal, so "010" is 10. Every base prefix, sign, blank, digit separator,
// fraction and exponent is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionNumber,
    testing::Values(OptionNumberCase{"LeadingZeroIsDecimal", "010", 1, 1000, true, 10},
                    OptionNumberCase{"Zero", "0", 0, 86400, true, 0},
                    OptionNumberCase{"Maximum", "86400", 0, 86400, true, 86400},
                    OptionNumberCase{"Minimum", "1", 1, 1000, true, 1},
                    OptionNumberCase{"BelowMinimum", "0", 1, 1000, false, 0},
                    OptionNumberCase{"AboveMaximum", "1001", 1, 1000, false, 0},
                    OptionNumberCase{"Hex", "0x10", 1, 1000, false, 0},
                    OptionNumberCase{"HexCapital", "0X10", 1, 1000, false, 0},
                    OptionNumberCase{"OctalPrefix", "0o10", 1, 1000, false, 0},
                    OptionNumberCase{"Plus", "+5", 1, 1000, false, 0},
                    OptionNumberCase{"Negative", "-1", 0, 1000, false, 0},
                    OptionNumberCase{"LeadingBlank", " 5", 1, 1000, false, 0},
                    OptionNumberCase{"TrailingBlank", "5 ", 1, 1000, false, 0},
                    OptionNumberCase{"Empty", "", 1, 1000, false, 0},
                    OptionNumberCase{"Fraction", "1.5", 1, 1000, false, 0},
                    OptionNumberCase{"Exponent", "1e3", 1, 10000, false, 0},
                    OptionNumberCase{"DigitSeparator", "1_000", 1, 10000, false, 0},
                    OptionNumberCase{"BeyondSixtyFourBits", "99999999999999999999", 1, 1000, false,
                                     0}),
    RowName<OptionNumberCase>);

// ---- One table makes the help, the unknown-command message and the
// dispatcher.

class Recorder final : public radiohost::CommandTarget {
public:
    // Each call appends its text and a ";" to calls, so the string records the order in which
    // Dispatch reached the target.
    void Tune(uint32_t frequencyHz, int32_t mode) override {
        calls += "tune " + std::to_string(frequencyHz) + " " + std::to_string(mode) + ";";
    }
    void Transmit() override { calls += "tx;"; }
    void Receive() override { calls += "rx;"; }
    void Signal() override { calls += "signal;"; }
    void Settings() override { calls += "settings;"; }
    // Every call recorded so far, each ending in ";".
    std::string calls;
};

// Parsing one line and dispatching its commands in order must reach each action once per command,
// keeping the negative mode -3.
TEST(CommandTable, DispatchesEveryCommandToItsAction) {
    Recorder recorder;
    for (const Command &command :
         radiohost::ParseInputLine("tune 7074000 -3 tx rx signal settings tx")) {
        radiohost::Dispatch(recorder, command);
    }
    EXPECT_EQ(recorder.calls, "tune 7074000 -3;tx;rx;signal;settings;tx;");
}

TEST(CommandTable, EveryRowIsInTheHelpAndTheUnknownCommandMessage) {
    const std::string help = radiohost::CommandHelp();
    // The unknown word must not be in the table, so that the message lists every usage.
    const std::string unknown =
        Rejection([](const char *line) { return radiohost::ParseInputLine(line); }, "frobnicate");
    // The help text checked at the end lists five rows, so adding or removing a table row fails
    // here first.
    ASSERT_EQ(radiohost::CommandTable().size(), 5U);
    for (const radiohost::CommandRow &row : radiohost::CommandTable()) {
        // Each help row shows its usage after two spaces of indent and before at least one space
        // of padding.
        EXPECT_NE(help.find("  " + row.Usage() + " "), std::string::npos) << help;
        EXPECT_NE(help.find(row.summary), std::string::npos) << help;
        EXPECT_NE(unknown.find(row.Usage()), std::string::npos) << unknown;
        // The parser knows the word and takes exactly its arguments.
        std::string line(row.word);
        // A row taking two arguments becomes, for example, "tune 1 1". 1 is valid as both a
        // frequency and a mode.
        for (size_t argument = 0; argument < row.ArgumentCount(); ++argument) {
            line += " 1";
        }
        const std::vector<Command> parsed = radiohost::ParseInputLine(line);
        ASSERT_EQ(parsed.size(), 1U) << line;
        EXPECT_EQ(parsed[0].kind, row.kind) << line;
        Recorder recorder;
        radiohost::Dispatch(recorder, parsed[0]);
        // The recorded call begins with the row's own word: "tune 1 1;" begins with "tune" and
        // "tx;" with "tx". A word wired to the wrong action fails here.
        EXPECT_EQ(recorder.calls.substr(0, row.word.size()), row.word) << recorder.calls;
    }
    // The summaries start at column 17: "  tune HZ MODE   " is 2 + 12 + 3 characters.
    EXPECT_EQ(help,
              "  tune HZ MODE   tune to HZ hertz (0 to 999999999) in mode MODE (a 32-bit integer)\n"
              "  tx             key the transmitter\n"
              "  rx             back to receive\n"
              "  signal         ask the driver to signal the host\n"
              "  settings       show the line settings and terminator the driver reports\n");
}

// ---- Frames as people see them (the trace, rejected frames): only
// printable ASCII raw, every other byte a ".", then each byte in hex.

struct ShownByte {
    const char *name;
    unsigned char byte;
    // Also the hex digits are upper-case, two per byte, after two spaces and inside brackets.
    const char *shown;  // the frame "A" byte ";" as AsciiAndHex shows it
};

class FrameText : public testing::TestWithParam<ShownByte> {};

TEST_P(FrameText, ShowsOnlyPrintableAsciiRaw) {
    const ShownByte &row = GetParam();
    // Bytes above 0x7F are cast to char so the string holds the raw byte whatever char's
    // signedness.
    const std::string frame = "A" + std::string(1, static_cast<char>(row.byte)) + ";";
    EXPECT_EQ(radiohost::AsciiAndHex(frame), row.shown);
}

// Only 0x20 through 0x7E appear raw. Control bytes, 0x7F and every byte with the high bit set
// appear as ".".
INSTANTIATE_TEST_SUITE_P(Table, FrameText,
                         testing::Values(ShownByte{"Nul", 0x00, "A.;  [41 00 3B]"},
                                         ShownByte{"Tab", 0x09, "A.;  [41 09 3B]"},
                                         ShownByte{"CarriageReturn", 0x0D, "A.;  [41 0D 3B]"},
                                         ShownByte{"Escape", 0x1B, "A.;  [41 1B 3B]"},
                                         ShownByte{"UnitSeparator", 0x1F, "A.;  [41 1F 3B]"},
                                         ShownByte{"Space", 0x20, "A ;  [41 20 3B]"},
                                         ShownByte{"Digit", 0x37, "A7;  [41 37 3B]"},
                                         ShownByte{"Tilde", 0x7E, "A~;  [41 7E 3B]"},
                                         ShownByte{"Delete", 0x7F, "A.;  [41 7F 3B]"},
                                         ShownByte{"HighBitFirst", 0x80, "A.;  [41 80 3B]"},
                                         ShownByte{"NonBreakingSpace", 0xA0, "A.;  [41 A0 3B]"},
                                         ShownByte{"AllOnes", 0xFF, "A.;  [41 FF 3B]"}),
                         RowName<ShownByte>);

// A line that refuses every frame, as a device that went away does.
class RefusingLine final : public radiohost::FrameSink {
public:
    // The frame is recorded before the throw, so the test can tell that it reached the line
    // exactly once.
    void Send(std::string_view frame) override {
        offered.emplace_back(frame);
        throw radiohost::LineError("cannot write /dev/ttyUSB0: Input/output error");
    }
    // There is nothing to drain, since no frame is ever accepted.
    void Drain() override {}
    std::vector<std::string> offered;
};

// The file is read in binary so the trace's bytes come back unchanged.
std::string FileText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The trace is what shows which frame a failed write was carrying: each
// frame is traced before the line below is asked to send it.
TEST(TracingSink, TracesAFrameWhoseSendFails) {
    const std::string path = testing::TempDir() + "tracing_sink_trace.txt";
    std::FILE *trace = std::fopen(path.c_str(), "wb");
    ASSERT_NE(trace, nullptr);
    RefusingLine line;
    radiohost::TracingSink tracer(line, trace);
    EXPECT_THROW(tracer.Send("TX1;"), radiohost::LineError);
    // The FILE is closed before the read, so its buffered output is on disk.
    std::fclose(trace);
    EXPECT_EQ(line.offered, std::vector<std::string>{"TX1;"});
    const std::string text = FileText(path);
    // The temporary file is removed before the ASSERT below, which could end the test early.
    std::remove(path.c_str());
    // "HH:MM:SS.uuuuuu", then the frame in ASCII and hex.
    const std::string frame = "  out  TX1;  [54 58 31 3B]\n";
    // There must be a timestamp before the frame, or the substr calls below would cut the wrong
    // text.
    ASSERT_GT(text.size(), frame.size()) << text;
    std::string clock = text.substr(0, text.size() - frame.size());
    // Every digit becomes 9, so a time of any value reduces to the fixed shape checked next.
    std::replace_if(
        clock.begin(), clock.end(), [](char c) { return c >= '0' && c <= '9'; }, '9');
    EXPECT_EQ(clock, "99:99:99.999999") << text;
    EXPECT_EQ(text.substr(text.size() - frame.size()), frame) << text;
}

// --listen: numeric addresses with a port, IPv6 in brackets, written back
// the same way; and which of them are loopback.
struct ListenCase {
    const char *name;
    const char *text;
    // A null pointer marks a row that must be refused. Otherwise this is the exact text
    // ListenAddressText gives back.
    const char *written;  // as the server names it; nullptr: refused
    bool loopback;        // when accepted
    const char *message;  // part of the refusal
};

// Only numeric addresses are read. Port 0 is accepted here. Brackets must hold IPv6, and the
// refusal then shows the form without them.
const ListenCase ListenCases[] = {
    {"ipv4_loopback", "127.0.0.1:7373", "127.0.0.1:7373", true, ""},
    {"ipv4_any_port", "127.0.0.1:0", "127.0.0.1:0", true, ""},
    {"ipv4_loopback_network", "127.1.2.3:80", "127.1.2.3:80", true, ""},
    {"ipv6_loopback", "[::1]:7373", "[::1]:7373", true, ""},
    {"ipv4_mapped_loopback", "[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1", true, ""},
    // Mapped, an IPv4 address is loopback only if it is one unmapped.
    {"ipv4_mapped_lan", "[::ffff:192.168.1.20]:1", "[::ffff:192.168.1.20]:1", false, ""},
    {"ipv4_mapped_any", "[::ffff:0.0.0.0]:1", "[::ffff:0.0.0.0]:1", false, ""},
    {"ipv4_any", "0.0.0.0:7373", "0.0.0.0:7373", false, ""},
    {"ipv4_lan", "192.168.1.20:7373", "192.168.1.20:7373", false, ""},
    {"ipv6_any", "[::]:7373", "[::]:7373", false, ""},
    {"no_port", "127.0.0.1", nullptr, false, "no port"},
    {"empty_port", "127.0.0.1:", nullptr, false, "port \"\" is not a number from 0 to 65535"},
    {"port_too_big", "127.0.0.1:65536", nullptr, false, "not a number from 0 to 65535"},
    {"port_negative", "127.0.0.1:-1", nullptr, false, "not a number from 0 to 65535"},
    {"port_with_sign", "127.0.0.1:+80", nullptr, false, "not a number from 0 to 65535"},
    {"name_not_address", "localhost:7373", nullptr, false, "\"localhost\" is not an IP address"},
    {"ipv6_without_brackets", "::1:7373", nullptr, false, "an IPv6 address goes in brackets"},
    {"bracket_without_port", "[::1]", nullptr, false, "must be followed by \":PORT\""},
    {"empty", "", nullptr, false, "--listen \"\": empty;"},
    {"ipv4_in_brackets", "[127.0.0.1]:0", nullptr, false,
     "brackets are for IPv6 addresses only (without them: 127.0.0.1:0)"},
    {"ipv4_any_in_brackets", "[0.0.0.0]:7373", nullptr, false,
     "brackets are for IPv6 addresses only (without them: 0.0.0.0:7373)"},
};

class ListenAddressText : public testing::TestWithParam<ListenCase> {};

// An accepted text must round-trip through ListenAddressText. A refused one must quote the whole
// text after "--listen".
TEST_P(ListenAddressText, ParsesNumericAddressesAndPorts) {
    const ListenCase &row = GetParam();
    if (row.written != nullptr) {
        const radiohost::ListenAddress listen = radiohost::ParseListenAddress(row.text);
        EXPECT_EQ(radiohost::ListenAddressText(listen.address, listen.port), row.written);
        EXPECT_EQ(radiohost::IsLoopbackAddress(listen.address), row.loopback);
        return;
    }
    const std::string message =
        Rejection([](const char *text) { return radiohost::ParseListenAddress(text); }, row.text);
    EXPECT_NE(message.find(std::string("--listen \"") + row.text + "\""), std::string::npos)
        << message;
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Table, ListenAddressText, testing::ValuesIn(ListenCases),
                         RowName<ListenCase>);

// ---- Where a client connects: read as --listen reads its address, but for
// a port alone and a host name.

struct ConnectCase {
    const char *name;
    const char *text;
    // A null pointer marks a row that must be refused; otherwise this is the exact text that
    // Text() gives back.
    const char *written;  // as the client names it; nullptr: refused
    const char *message;  // part of the refusal
};

// A bare port means 127.0.0.1. Host names are allowed, unlike for --listen. Ports run from 1 to
// 65535, so 0 is refused here.
const ConnectCase ConnectCases[] = {
    {"port_alone", "7373", "127.0.0.1:7373", ""},
    {"ipv4", "192.0.2.1:80", "192.0.2.1:80", ""},
    {"ipv6", "[::1]:7373", "[::1]:7373", ""},
    {"name", "radio.example:7373", "radio.example:7373", ""},
    {"port_zero", "127.0.0.1:0", nullptr, "port \"0\" is not a number from 1 to 65535"},
    {"port_alone_too_big", "65536", nullptr, "port \"65536\" is not a number from 1 to 65535"},
    {"empty", "", nullptr, "--connect \"\": empty;"},
    {"empty_address", ":7373", nullptr, "the address is empty"},
    {"ipv6_without_brackets", "::1:7373", nullptr, "an IPv6 address goes in brackets"},
    {"ipv4_in_brackets", "[127.0.0.1]:7373", nullptr,
     "brackets are for IPv6 addresses only (without them: 127.0.0.1:7373)"},
    {"name_in_brackets", "[radio.example]:7373", nullptr, "brackets are for IPv6 addresses only"},
};

class ConnectAddressText : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectAddressText, TakesNamesAndAPortAlone) {
    const ConnectCase &row = GetParam();
    if (row.written != nullptr) {
        EXPECT_EQ(radiohost::ParseServerAddress(row.text).Text(), row.written);
        return;
    }
    const std::string message =
        Rejection([](const char *text) { return radiohost::ParseServerAddress(text); }, row.text);
    EXPECT_NE(message.find(std::string("--connect \"") + row.text + "\""), std::string::npos)
        << message;
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
    // Every refusal also shows the accepted form "write [ADDRESS:]PORT".
    EXPECT_NE(message.find("write [ADDRESS:]PORT"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectAddressText, testing::ValuesIn(ConnectCases),
                         RowName<ConnectCase>);

// ---- The help's lines, wrapped to a width (20 columns here, to keep the
// rows short).

struct WrapCase {
    const char *name;
    const char *text;
    const char *wrapped;
};

// The width is 20. A line after a wrap hangs under its second column, which starts after two or
// more spaces. A word too long for that column moves left, and a word wider than 20 stands on its
// own line.
const WrapCase WrapCases[] = {
    {"FittingLinesStayAsWritten", "  a  b\nshort line\n", "  a  b\nshort line\n"},
    {"ProseBreaksAtSpaces", "one two three four five six", "one two three four\nfive six"},
    {"IndentedProseKeepsItsIndent", "    one two three four five",
     "    one two three\n    four five"},
    {"TableRowHangsUnderItsSecondColumn", "  -x  one two three four five",
     "  -x  one two three\n      four five"},
    {"EachLineIsWrappedOnItsOwn", "one two three four five\n  -x  six seven eight nine",
     "one two three four\nfive\n  -x  six seven\n      eight nine"},
    {"WordTooLongForTheColumnMovesLeft", "  -x  a abcdefghijklmnopq",
     "  -x  a\n   abcdefghijklmnopq"},
    {"WordLongerThanTheWidthStandsAlone", "a abcdefghijklmnopqrstuvw b",
     "a\nabcdefghijklmnopqrstuvw\nb"},
    {"TwoSpacesStartASecondColumn", "one   two three four five six",
     "one   two three four\n      five six"},
};

class WrapLines : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapLines, FitsTheWidthUnderTheTextsColumn) {
    const WrapCase &row = GetParam();
    // Each row's whole text is wrapped at 20 columns.
    EXPECT_EQ(radiohost::WrapLines(row.text, 20), row.wrapped);
}

INSTANTIATE_TEST_SUITE_P(Table, WrapLines, testing::ValuesIn(WrapCases), RowName<WrapCase>);

// The term is indented two spaces and the text starts at column 8. "  --longer" is 10 wide, so its
// text moves to the next line, indented 8. "  --x   one two three" would be 21 wide, so "three
// four" wraps under column 8.
TEST(HelpRow, PutsTheTextOnItsOwnLineWhenTheTermLeavesNoRoom) {
    EXPECT_EQ(radiohost::HelpRow("--x", "one two", 8, 20), "  --x   one two\n");
    EXPECT_EQ(radiohost::HelpRow("--longer", "one two", 8, 20), "  --longer\n        one two\n");
    EXPECT_EQ(radiohost::HelpRow("--x", "one two three four", 8, 20),
              "  --x   one two\n        three four\n");
}

}  // namespace

namespace {

// A client's text in a note: one line, its quote ending where the text does.
struct QuoteCase {
    const char *name;
    std::string text;
    std::string quoted;
};

const QuoteCase QuoteCases[] = {
    {"plain", "GET / HTTP/1.1", "\"GET / HTTP/1.1\""},
    {"double_quote_escaped", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"backslash_escaped", "a\\b", "\"a\\\\b\""},
    {"carriage_return_shown", "GET / HTTP/1.1\r", "\"GET / HTTP/1.1\\r\""},
    {"other_bytes_as_question_marks", "a\x01\n\xC3\xA9", "\"a????\""},
    {"cut_short", std::string(61, 'x'), "\"" + std::string(60, 'x') + "...\""},
};

class NoteQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(NoteQuote, KeepsTheNoteOneLineWithItsQuoteWhole) {
    // The expected text includes the surrounding quotes.
    EXPECT_EQ(radiohost::QuotedForNote(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Table, NoteQuote, testing::ValuesIn(QuoteCases), RowName<QuoteCase>);

}  // namespace
