// SPDX-License-Identifier: MIT
// What a scripted device records of the calls it was asked to make: their
// names, in order, and what the line did wrong in its waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/patience.h"

namespace radiohost::testing {

using CallLog = std::vector<std::string>;

// The calls of first, followed by those of then.
inline CallLog Followed(CallLog first, const CallLog &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The rules of the line's waits, which no result shows: while the line runs,
// each wait must watch the stop request; once it ends at a deadline, none
// may last past it.
class WaitChecks {
public:
    using Clock = Patience::Clock;

    // The line under test's patience, and the deadline it was given.
    const Patience *patience = nullptr;
    std::optional<Clock::time_point> deadline;
    // Each rule broken, once.
    CallLog faults;

    // Every call of the device begins with this.
    void CallStarted() { lastCallStarted_ = Clock::now(); }

    // A wait that the line asked for, before its own CallStarted.
    void CheckWait(const char *what, bool watchesStop, long long milliseconds) {
        if (patience != nullptr && !patience->Ending() && !watchesStop) {
            Fault(std::string("a ") + what + " while running did not watch the stop request");
        }
        // The line chose the time after its last call began: no later than
        // the deadline from then.
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - lastCallStarted_).count();
            if (milliseconds < 0 || milliseconds > std::max<decltype(left)>(left, 0)) {
                Fault(std::string("a ") + what + " for " + std::to_string(milliseconds) +
                      " ms, past the deadline");
            }
        }
    }

private:
    void Fault(const std::string &fault) {
        if (std::find(faults.begin(), faults.end(), fault) == faults.end()) {
            faults.push_back(fault);
        }
    }

    Clock::time_point lastCallStarted_ = Clock::now();
};

}  // namespace radiohost::testing
