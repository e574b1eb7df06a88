// radiohost's parsers: the driver's line settings text and the commands.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_commands.h"
#include "line_settings.h"

namespace radiohost {
// Declared in radiohost so GoogleTest finds it beside Command and prints a failing value as its
// kind number, frequency and mode instead of raw bytes.
void PrintTo(const Command &command, std::ostream *out) {
    *out << "{" << static_cast<int>(command.kind) << " " << command.frequencyHz << " "
         << command.mode << "}";
}
}  // namespace radiohost

namespace {

using radiohost::Command;
using radiohost::LineSettings;
using radiohost::Parity;

// valid chooses which branch of the test runs; expected and message are read only on their own
// branch.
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
    // Only std::invalid_argument is caught, so any other exception fails the test. When nothing is
    // thrown, a non-fatal failure is recorded and "" returned.
    try {
        parse(text);
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    ADD_FAILURE() << "accepted \"" << text << "\"";
    return {};
}

// Names a failing row by its quoted text.
void PrintTo(const SettingsCase &row, std::ostream *out) {
    *out << '"' << row.text << '"';
}

class LineSettingsText : public testing::TestWithParam<SettingsCase> {};

TEST_P(LineSettingsText, ParsesStrictly) {
    const SettingsCase &row = GetParam();
    // A valid row must equal all four fields. An invalid one must quote the whole input, so "
    // 4800,N,8,2" is named with its leading blank, and must contain the row's fragment.
    if (row.valid) {
        EXPECT_EQ(radiohost::ParseLineSettings(row.text), row.expected);
        return;
    }
    const std::string message =
        Rejection([](const char *text) { return radiohost::ParseLineSettings(text); }, row.text);
    EXPECT_NE(message.find(std::string("\"") + row.text + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
}

// Exactly four comma-separated fields with no blanks. Speed is digits only, neither zero, signed
// nor too large. Parity is an uppercase N, E or O. Rows accept 5, 7 and 8 data bits and refuse 4
// and 9. Stop bits are 1 or 2 alone, so "1.5" and "2 " fail.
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
                    SettingsCase{"4800,N,8,1.5", false, {}, "stop bits"},
                    SettingsCase{"4800,N,8,2 ", false, {}, "stop bits"}));

// expected lists the commands in the order the line gives them.
struct CommandCase {
    const char *line;
    const char *error;  // nullptr when the line is valid
    std::vector<Command> expected;
};

void PrintTo(const CommandCase &row, std::ostream *out) {
    *out << '"' << row.line << '"';
}

class CommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, ParsesWholeOrRejectsWithOneMessage) {
    const CommandCase &row = GetParam();
    // A line may hold several commands, and an empty or comment-only line gives an empty list
    // rather than an error.
    if (row.error == nullptr) {
        EXPECT_EQ(radiohost::ParseCommandLine(row.line), row.expected);
        return;
    }
    const std::string message =
        Rejection([](const char *line) { return radiohost::ParseCommandLine(line); }, row.line);
    EXPECT_NE(message.find(row.error), std::string::npos) << message;
}

using K = Command::Kind;

// Words split on spaces and tabs, "#" starts a comment, and names match lowercase exactly.
// Frequencies are plain decimal digits up to 999,999,999, and leading zeros are read until the
// text grows too long. Modes span the whole 32-bit signed range. Every word after a command's
// arguments must start another command, so "tx rx 5" blames rx.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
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
        CommandCase{"tune 1 -2147483649", "outside the 32-bit range", {}}));

}  // namespace
