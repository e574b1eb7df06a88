// SPDX-License-Identifier: MIT
// One decimal parser for everything radiohost reads as a number: frequencies,
// modes, the fields of the line settings text and the values of options. Built on std::from_chars,
// with a range, and strict: digits only, a "-" only where negative values
// are allowed, no "+", no blanks, nothing after the digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace radiohost {

struct Decimal {
    enum class Status {
        Valid,
        Empty,
        NotWhole,    // anything but an optional "-" and digits
        Negative,    // a "-" where the range has no negative values
        TooLong,     // more than MaxDecimalLength characters
        BelowRange,  // a whole number below the minimum
        AboveRange,  // a whole number above the maximum
    };
    Status status = Status::Empty;
    int64_t value = 0;  // when valid

    [[nodiscard]] bool Valid() const { return status == Status::Valid; }
};

// Longer texts are refused without being read as numbers, however many of
// their digits are leading zeros.
inline constexpr size_t MaxDecimalLength = 64;

// Reads the whole text as a decimal number from minimum to maximum.
Decimal ParseDecimal(std::string_view text, int64_t minimum, int64_t maximum);

// The value of a numeric option such as --max-clients, read as ParseDecimal
// reads it: "010" is ten, as a port or a frequency would be, and "0x10" is
// refused. Throws std::invalid_argument naming the option and its text:
// --max-clients "0": not a number from 1 to 1000
int64_t ParseOptionNumber(const std::string &option, std::string_view text, int64_t minimum,
                          int64_t maximum);

}  // namespace radiohost
