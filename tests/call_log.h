// The calls a scripted device was asked to make, by name, in order.
#pragma once

#include <string>
#include <vector>

namespace radiohost::testing {

using CallLog = std::vector<std::string>;

// The calls of first, followed by those of then.
inline CallLog Followed(CallLog first, const CallLog &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

}  // namespace radiohost::testing
