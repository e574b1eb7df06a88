// SPDX-License-Identifier: MIT
// The transceiver model: frames split and joined in any way, and
// malformed input, which it rejects without changing the radio.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "row_name.h"
#include "simulated/transceiver_model.h"

namespace {

using radiohost::RadioDisplay;
using radiohost::TransceiverModel;
using radiohost::testing::PrintTo;

// One row of the table: the pieces go to a single model in order, and then its display, its counts
// and its queued replies are checked.
struct TransceiverCase {
    const char *name;
    std::vector<std::string> pieces;  // fed one after the other
    RadioDisplay display;
    uint64_t accepted;
    // Also sets the replies expected, since each rejected frame should queue one "?;": 12
    // rejections mean 24 bytes of replies.
    uint64_t rejected;
};

class Transceiver : public testing::TestWithParam<TransceiverCase> {};

TEST_P(Transceiver, EndsInTheExpectedState) {
    const TransceiverCase &row = GetParam();
    TransceiverModel radio;
    std::string frames;
    for (const std::string &piece : row.pieces) {
        // Records every finished frame as "+" or "-" followed by its text, so a failing
        // expectation shows how the model split and judged the input.
        radio.Receive(piece, [&frames](const TransceiverModel::Frame &frame, const RadioDisplay &) {
            frames += (frame.accepted ? "+" : "-") + frame.text;
        });
    }
    EXPECT_EQ(radio.Display(), row.display) << frames;
    EXPECT_EQ(radio.Accepted(), row.accepted) << frames;
    EXPECT_EQ(radio.Rejected(), row.rejected) << frames;
    std::string replies;
    for (uint64_t count = 0; count < row.rejected; ++count) {
        replies += "?;";
    }
    EXPECT_EQ(radio.TakeReplies(), replies);
    // The second call must return "", so TakeReplies empties the queue it hands back.
    EXPECT_EQ(radio.TakeReplies(), "");
}

// Splits text into one-character strings, so "MD2;" becomes "M", "D", "2", ";" and the model must
// carry each partial frame across calls.
std::vector<std::string> OneBytePieces(const std::string &text) {
    std::vector<std::string> pieces;
    for (const char byte : text) {
        pieces.emplace_back(1, byte);
    }
    return pieces;
}

// Seven frames. The last FA and MD leave 7,074,000 Hz and '4', and with TX0 last the rows expect
// the third display field to be true.
const std::string Session = "FA00014250000;MD2;TX0;RX0;FA00007074000;MD4;TX0;";
// A thousand-byte frame. The rows expect it counted as one rejection, with the frame after it
// still accepted whether it comes in the same piece or the next.
const std::string Overlong = std::string(1000, 'F') + ";";

INSTANTIATE_TEST_SUITE_P(
    Table, Transceiver,
    testing::Values(
        TransceiverCase{"Nothing", {}, {0, 0, false}, 0, 0},
        TransceiverCase{"JoinedFrames", {Session}, {7'074'000, '4', true}, 7, 0},
        TransceiverCase{"ByteByByte", OneBytePieces(Session), {7'074'000, '4', true}, 7, 0},
        TransceiverCase{"SplitInsideFrames",
                        {"FA000142", "50000;M", "D", "5;TX0", ";RX", "0;"},
                        {14'250'000, '5', false},
                        4,
                        0},
        TransceiverCase{"UnfinishedFrameChangesNothing", {"FA00014250000"}, {0, 0, false}, 0, 0},
        TransceiverCase{"LargestFrequency", {"FA99999999999;"}, {99'999'999'999, 0, false}, 1, 0},
        TransceiverCase{"UnknownAndMalformedFrames",
                        {"FA1;FA000142500000;FA0001425000a;MD3;MD0;MD22;TX1;TX;rx0;;ZZ;",
                         std::string("FA\0", 3) + "0014250000;"},
                        {0, 0, false},
                        0,
                        12},
        TransceiverCase{"GoodFramesAroundBadOnes",
                        {"FA00000000001;", "garbage;", "MD1;", "\xff\xfe;", "TX0;"},
                        {1, '1', true},
                        3,
                        2},
        TransceiverCase{"OverlongFrameIsOneRejection", {Overlong, "RX0;"}, {0, 0, false}, 1, 1},
        TransceiverCase{
            "OverlongThenValidInTheSamePiece", {Overlong + "MD5;"}, {0, '5', false}, 1, 1}),
    RowName<TransceiverCase>);

// Every "?;" is rejected and queues a reply, yet with nothing taken the pending text may exceed
// MaxPendingReplies by at most one two-byte reply.
TEST(TransceiverReplies, StayBoundedWhenNobodyReads) {
    TransceiverModel radio;
    for (int count = 0; count < 100'000; ++count) {
        // The single-argument Receive, with no frame callback.
        radio.Receive("?;");
    }
    EXPECT_EQ(radio.Rejected(), 100'000U);
    EXPECT_LE(radio.TakeReplies().size(), TransceiverModel::MaxPendingReplies + 2);
}

}  // namespace
