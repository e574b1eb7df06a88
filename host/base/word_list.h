// SPDX-License-Identifier: MIT
// Words joined as a sentence lists them: "A, B or C", "A, B and C".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace radiohost {

// conjunction is "and" or "or"; one word stands alone, none gives "".
inline std::string JoinAsList(const std::vector<std::string> &words, std::string_view conjunction) {
    std::string list;
    for (size_t index = 0; index < words.size(); ++index) {
        if (index + 1 == words.size() && index > 0) {
            list.append(" ").append(conjunction).append(" ");
        } else if (index > 0) {
            list.append(", ");
        }
        list += words[index];
    }
    return list;
}

}  // namespace radiohost
