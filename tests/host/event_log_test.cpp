// SPDX-License-Identifier: MIT
// The shared event log and a connection's outbox over it: the bytes each
// outbox gives, in order, across the log's blocks (tiny here, so that lines
// straddle them); what it counts as unread; and that letting go of the log
// loses nothing queued or in flight.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "row_name.h"
#include "server/event_log.h"

namespace {

using radiohost::EventLog;
using radiohost::LogPosition;
using radiohost::Outbox;
using radiohost::testing::PrintTo;

constexpr size_t TinyBlock = 8;

// What one write of the outbox carries, whole.
std::string WriteAll(Outbox &outbox, bool withTail = true) {
    std::vector<std::string_view> views;
    outbox.StartWrite(withTail, views);
    std::string bytes;
    for (const std::string_view view : views) {
        bytes.append(view);
    }
    outbox.Written();
    return bytes;
}

struct OutboxCase {
    const char *name;
    // Acts on the log and on the outbox, which follows the log from its
    // start unless the steps say otherwise.
    std::function<void(EventLog &, Outbox &)> steps;
    std::string written;  // one write with the log's tail
};

const OutboxCase OutboxCases[] = {
    {"log_lines_then_a_reply_then_more",
     [](EventLog &log, Outbox &outbox) {
         log.AppendLine("event frame ", "FA1;");
         outbox.Queue("ok");
         log.AppendLine("event state x");
     },
     "event frame FA1;\nok\nevent state x\n"},
    {"replies_before_following_come_first",
     [](EventLog &log, Outbox &outbox) {
         outbox.Unfollow();
         outbox.Queue("ok");
         log.AppendLine("before");
         outbox.Follow(log, log.End());
         log.AppendLine("after");
     },
     "ok\nafter\n"},
    {"a_diversion_puts_its_own_lines_in_place_of_the_log",
     [](EventLog &log, Outbox &outbox) {
         log.AppendLine("frame 1");
         const LogPosition framesEnd = log.End();
         log.AppendLine("state holder=other");
         outbox.Divert(framesEnd, "state holder=you\n", log.End());
         log.AppendLine("frame 2");
     },
     "frame 1\nstate holder=you\nframe 2\n"},
    {"a_diversion_with_nothing_of_its_own_skips",
     [](EventLog &log, Outbox &outbox) {
         log.AppendLine("frame 1");
         const LogPosition framesEnd = log.End();
         log.AppendLine("state unchanged for it");
         outbox.Divert(framesEnd, "", log.End());
     },
     "frame 1\n"},
    {"unfollowing_keeps_what_was_queued_and_nothing_after",
     [](EventLog &log, Outbox &outbox) {
         log.AppendLine("stop frame");
         outbox.Queue("error stopping");
         outbox.Unfollow();
         log.AppendLine("not for it");
         log.DropBefore(log.End());
     },
     "stop frame\nerror stopping\n"},
};

class Outboxes : public testing::TestWithParam<OutboxCase> {};

TEST_P(Outboxes, WriteTheLogAndTheirOwnLinesInOrder) {
    EventLog log(TinyBlock);
    Outbox outbox;
    outbox.Follow(log, log.End());
    GetParam().steps(log, outbox);
    const size_t unsent = outbox.Unsent();
    const std::string written = WriteAll(outbox);
    EXPECT_EQ(written, GetParam().written);
    EXPECT_EQ(unsent, written.size()) << "what it counts as unread is what it writes";
    EXPECT_EQ(outbox.Unsent(), 0U);
    EXPECT_FALSE(outbox.HasWaiting(true));
}

INSTANTIATE_TEST_SUITE_P(Table, Outboxes, testing::ValuesIn(OutboxCases), RowName<OutboxCase>);

// Two outboxes at different places, the log trimmed to the slower one; a
// write in flight keeps its bytes even once the log lets go of them.
TEST(EventLog, EachReaderAtItsOwnPlaceAndAWriteInFlightOutlivesTheTrim) {
    EventLog log(TinyBlock);
    Outbox fast;
    Outbox slow;
    fast.Follow(log, log.End());
    slow.Follow(log, log.End());
    log.AppendLine("one two three");
    EXPECT_EQ(WriteAll(fast), "one two three\n");
    std::vector<std::string_view> views;
    slow.StartWrite(true, views);
    log.AppendLine("four");
    EXPECT_EQ(fast.Unsent(), 5U);
    EXPECT_EQ(slow.Unsent(), 14U + 5U) << "in flight counts as unread until written";
    log.DropBefore(std::min(fast.KeepFrom(), slow.KeepFrom()));
    EXPECT_GT(log.Begin(), 0U);
    std::string inFlight;
    for (const std::string_view view : views) {
        inFlight.append(view);
    }
    EXPECT_EQ(inFlight, "one two three\n");
    slow.Written();
    EXPECT_EQ(WriteAll(slow), "four\n");
    EXPECT_EQ(WriteAll(fast), "four\n");
}

// Without its tail, a write takes the replies and the log before them, not
// the events that came after the last reply.
TEST(EventLog, AWriteWithoutTheTailStopsAtTheLastReply) {
    EventLog log(TinyBlock);
    Outbox outbox;
    outbox.Follow(log, log.End());
    log.AppendLine("a");
    outbox.Queue("ok");
    log.AppendLine("b");
    EXPECT_TRUE(outbox.HasWaiting(false));
    EXPECT_EQ(WriteAll(outbox, false), "a\nok\n");
    EXPECT_FALSE(outbox.HasWaiting(false));
    EXPECT_TRUE(outbox.HasWaiting(true));
    EXPECT_EQ(WriteAll(outbox, true), "b\n");
}

}  // namespace
