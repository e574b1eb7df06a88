// SPDX-License-Identifier: MIT
// How long the line's waits go on: a bound while running, which a stop
// request, the end of the run and the bound's own scope all override in
// their turn.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "base/patience.h"
#include "base/stop_request.h"
#include "row_name.h"

namespace {

using radiohost::DurationText;
using radiohost::Patience;
using radiohost::StopRequest;
using radiohost::testing::PrintTo;
using Clock = Patience::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test gets a fresh StopRequest and a Patience built on it; stop is declared first so that it
// is constructed before patience, which takes it in its constructor.
class PatienceTest : public testing::Test {
protected:
    StopRequest stop;
    Patience patience{stop};
};

TEST_F(PatienceTest, WithoutABoundAWaitGoesOnInWholeSlices) {
    EXPECT_FALSE(patience.PastBound());
    EXPECT_EQ(patience.WaitMilliseconds(1000), 1000);
}

// A bound 300 ms away caps the 1000 ms asked for at no more than 300 but above 0. Once the bound
// has passed, the wait drops to 0, yet Exhausted stays false.
TEST_F(PatienceTest, ABoundShortensTheWaitsAndThenHasPassed) {
    patience.BoundAt(Clock::now() + seconds(30));
    EXPECT_FALSE(patience.PastBound());
    EXPECT_EQ(patience.WaitMilliseconds(1000), 1000);
    patience.BoundAt(Clock::now() + milliseconds(300));
    const int wait = patience.WaitMilliseconds(1000);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 300);
    patience.BoundAt(Clock::now() - milliseconds(1));
    EXPECT_TRUE(patience.PastBound());
    EXPECT_EQ(patience.WaitMilliseconds(1000), 0);
    EXPECT_FALSE(patience.Exhausted()) << "a bound that passed is no reason to give way";
}

TEST_F(PatienceTest, UnboundLiftsTheBound) {
    patience.BoundAt(Clock::now() - milliseconds(1));
    patience.Unbound();
    EXPECT_FALSE(patience.PastBound());
    EXPECT_EQ(patience.WaitMilliseconds(1000), 1000);
}

// After EndAt, a bound that has already passed no longer counts, and the wait follows the deadline
// 30 s ahead: over 900 of the 1000 ms.
TEST_F(PatienceTest, OnceEndingTheBoundNoLongerCounts) {
    patience.BoundAt(Clock::now() - milliseconds(1));
    patience.EndAt(Clock::now() + seconds(30));
    EXPECT_FALSE(patience.PastBound());
    EXPECT_GT(patience.WaitMilliseconds(1000), 900) << "the deadline, not the bound";
}

// A stop request outweighs even a bound 30 s away, and Why names the signal that asked for it.
TEST_F(PatienceTest, AStopRequestGivesWayWhateverTheBound) {
    patience.BoundAt(Clock::now() + seconds(30));
    stop.Request(SIGTERM);
    EXPECT_TRUE(patience.Exhausted());
    EXPECT_EQ(patience.Why(), "stopped by SIGTERM");
}

// Bounded scopes nest. The outer bound of -1 ms has passed at once; the inner 30 s bound hides it;
// leaving the inner scope restores the outer bound, and leaving the outer scope leaves no bound at
// all.
TEST_F(PatienceTest, BoundedPutsBackTheBoundBeforeIt) {
    {
        const Patience::Bounded outer(patience, milliseconds(-1));
        EXPECT_TRUE(patience.PastBound());
        {
            const Patience::Bounded inner(patience, seconds(30));
            EXPECT_FALSE(patience.PastBound());
            EXPECT_EQ(patience.BoundText(), "30 s");
        }
        EXPECT_TRUE(patience.PastBound()) << "the outer bound is back";
    }
    EXPECT_FALSE(patience.PastBound());
    EXPECT_EQ(patience.WaitMilliseconds(1000), 1000);
}

// BoundText gives the length the bound was given, not the time left: "2 s" for LineStallLimit,
// then "50 ms" after BoundAt.
TEST_F(PatienceTest, TheBoundsLengthIsNamedAsItWasGiven) {
    const Patience::Bounded bounded(patience, radiohost::LineStallLimit);
    EXPECT_EQ(patience.BoundText(), "2 s");
    patience.BoundAt(Clock::now() + milliseconds(50));
    EXPECT_EQ(patience.BoundText(), "50 ms");
}

struct DurationCase {
    const char *name;
    Clock::duration duration;
    const char *text;
};

class DurationTexts : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTexts, AreWholeSecondsOrMilliseconds) {
    EXPECT_EQ(DurationText(GetParam().duration), GetParam().text);
}

// The duration is first rounded to the nearest millisecond, then shown in seconds only when that
// is a whole number. 1999.7 ms becomes 2000 ms, shown as "2 s"; 1998.7 ms becomes 1999 ms and
// stays in ms.
const DurationCase DurationCases[] = {
    {"Zero", Clock::duration::zero(), "0 s"},
    {"TwoSeconds", seconds(2), "2 s"},
    {"FiftyMilliseconds", milliseconds(50), "50 ms"},
    {"OneAndAHalfSeconds", milliseconds(1500), "1500 ms"},
    {"RoundedToTheMillisecond", std::chrono::microseconds(1999'700), "2 s"},
    {"NotRoundedToTheSecond", std::chrono::microseconds(1998'700), "1999 ms"},
};

INSTANTIATE_TEST_SUITE_P(Table, DurationTexts, testing::ValuesIn(DurationCases),
                         RowName<DurationCase>);

}  // namespace
