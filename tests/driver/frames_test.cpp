// SPDX-License-Identifier: MIT
// The frame encoders on their own, against the standard library's decimal
// formatting.
#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "frames.h"

namespace {

using radiodriver::FormatFrequencyDigits;
using radiodriver::FrequencyFrame;
using radiodriver::ModeDigit;
using radiodriver::ModeFrame;

// Bytes 0 to 10 start uninitialised, so a digit the encoder skips shows as a mismatch. Byte 11
// catches any write past the eleven digits.
std::string Digits(uint32_t frequencyHz) {
    // One byte beyond the eleven must stay untouched.
    char buffer[12];
    buffer[11] = '#';
    FormatFrequencyDigits(buffer, frequencyHz);
    EXPECT_EQ(buffer[11], '#') << "wrote past eleven digits for " << frequencyHz;
    return {buffer, 11};
}

// "%011u" zero-pads to eleven digits. UINT32_MAX has ten, so there is always a leading zero, and
// 16 bytes leave room for snprintf's terminator. For example, 7000000 becomes "00007000000".
std::string StandardDigits(uint32_t frequencyHz) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%011u", static_cast<unsigned>(frequencyHz));
    return buffer;
}

struct FrequencyExample {
    uint32_t frequencyHz;
    const char *frame;
};

// gtest uses this to show the failing row by its frequency.
void PrintTo(const FrequencyExample &row, std::ostream *out) {
    *out << row.frequencyHz;
}

class WorkedFrequency : public testing::TestWithParam<FrequencyExample> {};

TEST_P(WorkedFrequency, EncodesToTheFrame) {
    // The comparison covers sizeof frame.bytes with no terminator, so the frame must be exactly
    // the 14 bytes "FA", eleven digits and ";".
    const FrequencyFrame frame(GetParam().frequencyHz);
    EXPECT_EQ(std::string(frame.bytes, sizeof frame.bytes), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(Examples, WorkedFrequency,
                         testing::Values(FrequencyExample{0, "FA00000000000;"},
                                         FrequencyExample{1, "FA00000000001;"},
                                         FrequencyExample{7'000'000, "FA00007000000;"},
                                         FrequencyExample{14'250'000, "FA00014250000;"},
                                         FrequencyExample{144'390'000, "FA00144390000;"},
                                         FrequencyExample{999'999'999, "FA00999999999;"},
                                         FrequencyExample{1'000'000'000, "FA01000000000;"},
                                         FrequencyExample{UINT32_MAX, "FA04294967295;"}));

TEST(FrequencyDigits, MatchStandardFormattingEverywhere) {
    // Every value below a million (every digit pattern of the low digits),
    // every power of ten and its neighbours, and a stride across the whole
    // 32-bit range.
    for (uint32_t value = 0; value < 1'000'000; ++value) {
        ASSERT_EQ(Digits(value), StandardDigits(value));
    }
    // The loop runs in uint64_t so that power reaches 10^10 and stops instead of wrapping. The
    // last power checked is 10^9, and 10^0 checks 0, 1 and 2.
    for (uint64_t power = 1; power <= UINT32_MAX; power *= 10) {
        for (const uint64_t value : {power - 1, power, power + 1}) {
            ASSERT_EQ(Digits(static_cast<uint32_t>(value)),
                      StandardDigits(static_cast<uint32_t>(value)));
        }
    }
    for (uint64_t value = 0; value <= UINT32_MAX; value += 999'983) {
        ASSERT_EQ(Digits(static_cast<uint32_t>(value)),
                  StandardDigits(static_cast<uint32_t>(value)));
    }
    // The stride need not land on UINT32_MAX, so the largest value is checked on its own.
    ASSERT_EQ(Digits(UINT32_MAX), StandardDigits(UINT32_MAX));
}

// to_chars writes no padding, so its digits are copied into the tail of an all-'0' array. For 7,
// "7" has length 1 and lands in expected[10].
TEST(FrequencyDigits, AgreeWithToChars) {
    for (uint64_t value = 7; value <= UINT32_MAX; value += 7'777'777) {
        char expected[11];
        std::fill(std::begin(expected), std::end(expected), '0');
        char text[11];
        const auto result = std::to_chars(std::begin(text), std::end(text), value);
        const auto length = result.ptr - text;
        std::copy(text, result.ptr, std::end(expected) - length);
        ASSERT_EQ(Digits(static_cast<uint32_t>(value)), std::string(expected, 11));
    }
}

struct ModeExample {
    int32_t mode;
    char digit;
};

void PrintTo(const ModeExample &row, std::ostream *out) {
    *out << row.mode;
}

class ModeCode : public testing::TestWithParam<ModeExample> {};

// ModeDigit and the 4-byte ModeFrame "MD", digit, ";" are checked against the same row.
TEST_P(ModeCode, MapsToTheRadiosDigit) {
    EXPECT_EQ(ModeDigit(GetParam().mode), GetParam().digit);
    const ModeFrame frame(GetParam().mode);
    EXPECT_EQ(std::string(frame.bytes, sizeof frame.bytes),
              std::string("MD") + GetParam().digit + ";");
}

INSTANTIATE_TEST_SUITE_P(Edges, ModeCode,
                         testing::Values(ModeExample{0, '1'}, ModeExample{1, '2'},
                                         ModeExample{2, '2'}, ModeExample{3, '4'},
                                         ModeExample{4, '2'}, ModeExample{5, '5'},
                                         ModeExample{6, '2'}, ModeExample{100, '2'},
                                         ModeExample{-1, '2'}, ModeExample{INT32_MIN, '2'},
                                         ModeExample{INT32_MAX, '2'}));

TEST(FixedFrames, AreTheRadiosCommands) {
    const radiodriver::TransmitFrame transmit;
    const radiodriver::ReceiveFrame receive;
    EXPECT_EQ(std::string(transmit.bytes, 4), "TX0;");
    EXPECT_EQ(std::string(receive.bytes, 4), "RX0;");
    // PortSettingsLength counts the trailing zero, giving 11 bytes.
    EXPECT_EQ(std::string(radiodriver::PortSettings, radiodriver::PortSettingsLength),
              std::string("4800,N,8,2") + '\0');
    EXPECT_EQ(radiodriver::Terminator, 59);
}

}  // namespace
