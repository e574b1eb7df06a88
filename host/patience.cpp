// SPDX-License-Identifier: MIT
#include <algorithm>

#include "patience.h"

namespace radiohost {

// With a deadline, the wait is exhausted once the clock reaches it; without one, only a stop
// request exhausts it.
bool Patience::Exhausted() const {
    return ending_ ? Clock::now() >= deadline_ : stop_.Requested();
}

std::string Patience::Why() const {
    return ending_ ? "timed out" : "stopped by " + stop_.Reason();
}

int Patience::WaitMilliseconds(int slice) const {
    if (!ending_) {
        return slice;
    }
    // The milliseconds left are clamped to 0..slice: a passed deadline gives 0, and a far one
    // gives the full slice.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, slice));
}

}  // namespace radiohost
