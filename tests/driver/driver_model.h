// SPDX-License-Identifier: MIT
// The tests' own model of the radio's mode digits, kept apart from the
// driver's table in src/ so that a wrong mapping there is caught: modes 0, 3
// and 5 have digits of their own; every other mode, negative ones too, is 2.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace radiodriver::testing {

inline constexpr char ModelModeDigits[] = {'1', '2', '2', '4', '2', '5'};
inline constexpr char ModelOtherModeDigit = '2';

constexpr char ModelModeDigit(int32_t mode) {
    return mode >= 0 && mode < static_cast<int32_t>(sizeof ModelModeDigits) ? ModelModeDigits[mode]
                                                                            : ModelOtherModeDigit;
}

// Whether a frame's digit is one the radio has: the digits of the table.
constexpr bool IsModelModeDigit(char digit) {
    return std::ranges::find(ModelModeDigits, digit) != std::end(ModelModeDigits);
}

}  // namespace radiodriver::testing
