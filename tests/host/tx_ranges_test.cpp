// SPDX-License-Identifier: MIT
// The station's transmit ranges: how --tx-allow's text and a range file are
// read (units, ends, refusals and their messages), and what they refuse of a
// run's commands as the commands leave the radio tuned and keyed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "radio/tx_ranges.h"
#include "row_name.h"
#include "run/tx_limit.h"

namespace {

using radiohost::Command;
using radiohost::FrequencyRange;
using radiohost::ParseTxRangeFile;
using radiohost::ParseTxRanges;
using radiohost::TxLimit;
using radiohost::TxRanges;
using radiohost::testing::PrintTo;

// The ranges read, or the message of the refusal ("" when read).
struct Reading {
    const char *name;
    std::string text;
    // Empty for every refusal row, since ReadRanges leaves the vector untouched when parsing
    // throws.
    std::vector<FrequencyRange> ranges;
    std::string refusal;
};

// Runs the file parser or the --tx-allow parser and copies the ranges out on success. On
// std::invalid_argument it returns the message and leaves ranges as the caller passed it, so a
// refusal row compares both its message and an empty list.
std::string ReadRanges(const std::string &text, std::vector<FrequencyRange> &ranges, bool file) {
    try {
        ranges = (file ? ParseTxRangeFile(text) : ParseTxRanges(text)).Ranges();
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return {};
}

// Expected ranges in whole hertz, whatever unit the text used.
const FrequencyRange Twenty{14'000'000, 14'350'000};
const FrequencyRange Forty{7'000'000, 7'200'000};

// One unit after the high end applies to both ends ("14.0-14.35 MHz"), units match in any case,
// and blanks around ends are allowed. Refusals quote the whole item for shape, size and order
// errors, but only one end for a bad unit or number, as "14.35 GHz" from "14-14.35 GHz". A
// trailing comma leaves an empty item, refused as "". Digits finer than 1 Hz may only be zeros,
// and 80 nines are refused as above the radio, not as a bad number.
const Reading Readings[] = {
    {"WholeHertz", "14000000-14350000", {Twenty}, ""},
    {"MegahertzOnBothEnds", "14MHz-14.35MHz", {Twenty}, ""},
    {"OneUnitForBothEnds", "14.0-14.35 MHz", {Twenty}, ""},
    {"KilohertzWithBlanks", " 14000 kHz - 14350 kHz ", {Twenty}, ""},
    {"UnitInAnyCase", "14000khz-14.35mHz", {Twenty}, ""},
    {"HertzWithItsUnit", "7000000 Hz-7200000Hz", {Forty}, ""},
    {"SeveralRanges", "7-7.2MHz,14000000-14350000", {Forty, Twenty}, ""},
    {"OneFrequency", "14074000-14074000", {{14'074'000, 14'074'000}}, ""},
    {"TheRadiosWholeRange", "0-999999999", {{0, 999'999'999}}, ""},
    {"FractionOfAHertzThatIsZero", "14.0000000-14.35MHz", {Twenty}, ""},
    {"Empty",
     "",
     {},
     "\"\" is not a range: write LOW-HIGH, as 14000000-14350000 or 14.0-14.35 MHz"},
    {"OneEnd",
     "14000000",
     {},
     "\"14000000\" is not a range: write LOW-HIGH, as 14000000-14350000 or 14.0-14.35 MHz"},
    {"ThreeEnds",
     "1-2-3",
     {},
     "\"1-2-3\" is not a range: write LOW-HIGH, as 14000000-14350000 or 14.0-14.35 MHz"},
    {"EmptyAfterAComma",
     "14000000-14350000,",
     {},
     "\"\" is not a range: write LOW-HIGH, as 14000000-14350000 or 14.0-14.35 MHz"},
    {"DecimalWithoutAUnit",
     "14.0-14.35",
     {},
     "\"14.0-14.35\" needs its unit: a whole number alone is Hz; write 14.0 MHz or kHz"},
    {"UnknownUnit",
     "14-14.35 GHz",
     {},
     "\"14.35 GHz\" has no unit radiohost knows: write Hz, kHz or MHz"},
    {"NotANumber",
     "abc MHz-14 MHz",
     {},
     "\"abc MHz\" is not a frequency: a number and its unit, as 14.35 MHz"},
    {"TwoPoints",
     "14.0.0-14.35 MHz",
     {},
     "\"14.0.0-14.35 MHz\" is not a frequency: a number and its unit, as 14.35 MHz"},
    {"FinerThanAHertz",
     "14.0000001-14.35 MHz",
     {},
     "\"14.0000001-14.35 MHz\" is finer than 1 Hz, the radio's step"},
    {"AboveTheRadio",
     "14-1000 MHz",
     {},
     "\"14-1000 MHz\" is above 999.999999 MHz, the highest frequency the radio can be told"},
    {"ManyDigits",
     "1-" + std::string(80, '9'),
     {},
     "\"1-" + std::string(80, '9') +
         "\" is above 999.999999 MHz, the highest frequency the radio can be told"},
    {"Backwards", "14.35-14.0 MHz", {}, "\"14.35-14.0 MHz\" ends below its start"},
};

class TxRangeReading : public testing::TestWithParam<Reading> {};

// Reads the text as --tx-allow text; a refusal must match the message exactly and leave the list
// empty.
TEST_P(TxRangeReading, ReadsOrRefusesWithItsReason) {
    const Reading &row = GetParam();
    std::vector<FrequencyRange> ranges;
    EXPECT_EQ(ReadRanges(row.text, ranges, false), row.refusal);
    EXPECT_EQ(ranges, row.ranges);
}

INSTANTIATE_TEST_SUITE_P(Table, TxRangeReading, testing::ValuesIn(Readings), RowName<Reading>);

const Reading FileReadings[] = {
    {"LinesAndComments",
     "# The licence's bands\n7-7.2 MHz   # forty\n\n  14000000-14350000\r\n",
     {Forty, Twenty},
     ""},
    {"SeveralOnALine", "7-7.2 MHz, 14-14.35 MHz\n", {Forty, Twenty}, ""},
    {"NoLastNewline", "14-14.35 MHz", {Twenty}, ""},
    {"OnlyComments", "# nothing yet\n\n", {}, "it names no range"},
    {"BadLineNamed",
     "7-7.2 MHz\n\n14-14.35\n",
     {},
     "line 3: \"14-14.35\" needs its unit: a whole number alone is Hz; write 14.35 MHz or kHz"},
};

class TxRangeFileReading : public testing::TestWithParam<Reading> {};

TEST_P(TxRangeFileReading, ReadsOrNamesTheLine) {
    const Reading &row = GetParam();
    std::vector<FrequencyRange> ranges;
    EXPECT_EQ(ReadRanges(row.text, ranges, true), row.refusal);
    EXPECT_EQ(ranges, row.ranges);
}

INSTANTIATE_TEST_SUITE_P(Table, TxRangeFileReading, testing::ValuesIn(FileReadings),
                         RowName<Reading>);

// Starts with one "1-2" and adds MostTxRanges - 1 more, so exactly the limit is read (duplicates
// included), and one further range throws.
TEST(TxRangeCount, MoreThanTheMostIsRefused) {
    std::string text = "1-2";
    for (size_t count = 1; count < radiohost::MostTxRanges; ++count) {
        text += ",1-2";
    }
    EXPECT_EQ(ParseTxRanges(text).Ranges().size(), radiohost::MostTxRanges);
    EXPECT_THROW(ParseTxRanges(text + ",1-2"), std::invalid_argument);
}

// Words gives whole hertz joined by commas in the order given. The expected Text shows three
// decimals where an end is whole kilohertz and six otherwise, as 135700 Hz becoming 0.135700.
TEST(TxRangeText, NamesTheRangesForStatusAndForPeople) {
    const TxRanges ranges = ParseTxRanges("7-7.2 MHz,14000000-14350000,135700-137800,1-2");
    EXPECT_EQ(ranges.Words(), "7000000-7200000,14000000-14350000,135700-137800,1-2");
    EXPECT_EQ(ranges.Text(),
              "7.000-7.200 MHz, 14.000-14.350 MHz, 0.135700-0.137800 MHz, 0.000001-0.000002 MHz");
    EXPECT_EQ(radiohost::MegahertzText(14'074'512), "14.074512 MHz");
}

// ---- What a run of commands may do under the ranges.

const std::string Allowed = " the transmit ranges this station allows: 14.000-14.350 MHz";

// Mode is fixed at 1; only the kind and the frequency matter to these limit checks.
Command Tune(uint32_t hz) {
    return Command{Command::Kind::Tune, hz, 1};
}
const Command Tx{Command::Kind::Transmit};
const Command Rx{Command::Kind::Receive};

struct CommandRun {
    const char *name;
    std::vector<Command> commands;
    std::string refusal;  // of the last command; "" when every one may run
};

// TxLimit keeps the last tuned frequency and whether the transmitter is keyed. Keying is refused
// before any tune or when tuned outside, and both ends count as inside. A tune is checked only
// while keyed, so tuning out after rx passes. Messages give the frequency in MHz.
const CommandRun Runs[] = {
    {"TxInside", {Tune(14'074'000), Tx, Rx}, ""},
    {"TxOnTheLowEnd", {Tune(14'000'000), Tx}, ""},
    {"TxOnTheHighEnd", {Tune(14'350'000), Tx}, ""},
    {"TxBeforeAnyTune",
     {Tx},
     "tx: the tuned frequency is not known, and the transmitter may be keyed only inside" +
         Allowed + "; tune first"},
    {"TxJustAbove",
     {Tune(14'350'001), Tx},
     "tx: 14.350001 MHz is outside" + Allowed + "; nothing was sent"},
    {"TxJustBelow",
     {Tune(13'999'999), Tx},
     "tx: 13.999999 MHz is outside" + Allowed + "; nothing was sent"},
    {"TxAfterTuningOut",
     {Tune(14'074'000), Tune(14'400'000), Tx},
     "tx: 14.400 MHz is outside" + Allowed + "; nothing was sent"},
    {"TuneOutsideWhileReceiving", {Tune(14'074'000), Tx, Rx, Tune(21'074'000)}, ""},
    {"TuneInsideWhileKeyed", {Tune(14'074'000), Tx, Tune(14'200'000)}, ""},
    {"TuneOutsideWhileKeyed",
     {Tune(14'074'000), Tx, Tune(14'400'000)},
     "tune: 14.400 MHz is outside" + Allowed +
         "; the transmitter is keyed and stays on 14.074 MHz; nothing was sent"},
};

class TxLimitRun : public testing::TestWithParam<CommandRun> {};

// All commands of a row go through one TxLimit, so tuning and keying carry from one check to the
// next; the first refusal ends the run, and it must come from the last command.
TEST_P(TxLimitRun, RefusesOnlyWhatLeavesTheRanges) {
    const CommandRun &row = GetParam();
    // This is the range the Allowed text names.
    TxLimit limit(ParseTxRanges("14000000-14350000"));
    std::string refusal;
    for (size_t index = 0; index < row.commands.size(); ++index) {
        try {
            limit.Check(row.commands[index]);
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(index + 1, row.commands.size()) << "refused before the last command";
            refusal = error.what();
            break;
        }
    }
    EXPECT_EQ(refusal, row.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, TxLimitRun, testing::ValuesIn(Runs), RowName<CommandRun>);

TEST(TxLimitRun, WithoutRangesNothingIsRefused) {
    // With no ranges nothing is limited, and even keying before any tune passes; this Check takes
    // the whole list at once.
    TxLimit limit{TxRanges()};
    EXPECT_NO_THROW(limit.Check({Tx, Tune(999'999'999), Rx}));
}

}  // namespace
