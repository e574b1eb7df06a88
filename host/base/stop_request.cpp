// SPDX-License-Identifier: MIT
// What a stop request does alike on every system: it keeps the first
// reason, names it, and lists its causes for the help, all from the
// system's table of causes.
#include <vector>

#include "base/stop_request.h"
#include "base/word_list.h"

namespace radiohost {

void StopRequest::Request(int reason) noexcept {
    int none = 0;
    // A second signal while the run is stopping does not rename the stop.
    reason_.compare_exchange_strong(none, reason == 0 ? -1 : reason);
    WakeWaits();
}

std::string StopRequest::Reason() const {
    const int reason = reason_.load();
    if (reason == 0) {
        return "nothing";
    }
    for (const Cause &cause : Causes()) {
        if (cause.reason == reason) {
            return cause.name;
        }
    }
    return "a stop request";
}

std::string StopRequest::WhatStopsARun() {
    std::vector<std::string> listed;
    for (const Cause &cause : Causes()) {
        if (cause.inHelp != nullptr) {
            listed.emplace_back(cause.inHelp);
        }
    }
    return JoinAsList(listed, "or");
}

}  // namespace radiohost
