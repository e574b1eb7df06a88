// SPDX-License-Identifier: MIT
// The bound on refusal notes, with the clock given: one a second of each
// kind, the next saying how many were left out, and the rest at the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/refusal_notes.h"

namespace {

using namespace std::chrono_literals;
using radiohost::Refusal;
using radiohost::RefusalNotes;

TEST(RefusalNotes, OneASecondOfEachKindAndTheNextCountsThoseLeftOut) {
    RefusalNotes notes;
    const RefusalNotes::Clock::time_point start{};
    EXPECT_EQ(notes.Allow(Refusal::ForeignBytes, start), std::optional<std::string>(""));
    EXPECT_EQ(notes.Allow(Refusal::ForeignBytes, start + 10ms), std::nullopt);
    EXPECT_EQ(notes.Allow(Refusal::ForeignBytes, start + 999ms), std::nullopt);
    // Another kind has a second of its own.
    EXPECT_EQ(notes.Allow(Refusal::HttpOnLinePort, start + 500ms), std::optional<std::string>(""));
    EXPECT_EQ(notes.Allow(Refusal::ForeignBytes, start + 1s),
              std::optional<std::string>("; 2 more refused since the last note"));
    EXPECT_EQ(notes.Allow(Refusal::ForeignBytes, start + 2500ms), std::optional<std::string>(""));
}

TEST(RefusalNotes, ThoseLeftOutAreNotedAtTheStopOnceEach) {
    RefusalNotes notes;
    const RefusalNotes::Clock::time_point start{};
    for (int index = 0; index < 5; ++index) {
        notes.Allow(Refusal::TooManyClients, start + std::chrono::milliseconds(index));
    }
    notes.Allow(Refusal::HalfLine, start);
    notes.Allow(Refusal::BadRequests, start);
    notes.Allow(Refusal::BadRequests, start);
    EXPECT_EQ(notes.TakeLeftOut(),
              (std::vector<std::string>{"4 more refused for too many clients since the last note",
                                        "1 more clients with bad requests since the last note"}));
    EXPECT_EQ(notes.TakeLeftOut(), std::vector<std::string>{});
}

}  // namespace
