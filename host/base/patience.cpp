// SPDX-License-Identifier: MIT
#include <algorithm>

#include "base/patience.h"

namespace radiohost {
namespace {

// What is left until deadline, in whole milliseconds rounded up (a wait that
// ends early only comes round again), from 0 to slice.
int MillisecondsUntil(Patience::Clock::time_point deadline, int slice) {
    // Rounding up keeps a wait from ending early. For example, 0.3 ms left gives 1, not 0. A past
    // deadline clamps to 0 and anything beyond slice clamps to slice.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Patience::Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, slice));
}

}  // namespace

void Patience::BoundAt(Clock::time_point deadline) {
    // The length is clamped at zero, so a deadline already passed reads "0 s" in BoundText.
    bound_ = Bound{deadline, std::max(deadline - Clock::now(), Clock::duration::zero())};
}

Patience::Bounded::Bounded(Patience &patience, Clock::duration limit)
    : patience_(patience), previous_(patience.bound_) {
    // The bound in force is saved first and put back by the destructor, so nested Bounded scopes
    // unwind in reverse order.
    patience.bound_ = Bound{Clock::now() + limit, limit};
}

bool Patience::Exhausted() const {
    // Once ending, a stop request no longer counts; only the deadline does.
    return ending_ ? Clock::now() >= deadline_ : stop_.Requested();
}

std::string Patience::Why() const {
    return ending_ ? "timed out" : "stopped by " + stop_.Reason();
}

bool Patience::PastBound() const {
    return !ending_ && bound_ && Clock::now() >= bound_->deadline;
}

std::string Patience::BoundText() const {
    return bound_ ? DurationText(bound_->length) : std::string();
}

int Patience::WaitMilliseconds(int slice) const {
    // While ending, only deadline_ limits the wait and any bound is ignored, matching PastBound.
    if (ending_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, slice));
    }
    return bound_ ? MillisecondsUntil(bound_->deadline, slice) : slice;
}

std::string DurationText(Patience::Clock::duration duration) {
    // The value is rounded to the nearest millisecond. For example, 2 s gives "2 s", 1.5 s gives
    // "1500 ms" and zero gives "0 s".
    const auto milliseconds = std::chrono::round<std::chrono::milliseconds>(duration).count();
    if (milliseconds % 1000 == 0) {
        return std::to_string(milliseconds / 1000) + " s";
    }
    return std::to_string(milliseconds) + " ms";
}

}  // namespace radiohost
