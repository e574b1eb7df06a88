// SPDX-License-Identifier: MIT
#include "base/decimal.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>

namespace radiohost {

Decimal ParseDecimal(std::string_view text, int64_t minimum, int64_t maximum) {
    using Status = Decimal::Status;
    // The checks run from cheapest to costliest: emptiness, length, characters and sign, and only
    // then the conversion.
    if (text.empty()) {
        return {Status::Empty};
    }
    // Length is checked first, so 64 zeros followed by a 1 are refused as TooLong even though the
    // value is 1.
    if (text.size() > MaxDecimalLength) {
        return {Status::TooLong};
    }
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // from_chars would take a "-" on its own; a second sign, a "+", blanks
    // or any other character make the text no whole number.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return {Status::NotWhole};
    }
    // With minimum 0, "-5" is reported as Negative rather than BelowRange, and "-0" is refused the
    // same way.
    if (negative && minimum >= 0) {
        return {Status::Negative};
    }
    int64_t value = 0;
    // The whole text, with its '-', goes to from_chars, so the sign is taken by the conversion
    // itself.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Past int64_t's range: "9223372036854775808" gives AboveRange and "-9223372036854775809"
    // gives BelowRange, whatever the bounds are.
    if (error == std::errc::result_out_of_range) {
        return {negative ? Status::BelowRange : Status::AboveRange};
    }
    if (error != std::errc{} || end != text.data() + text.size()) {
        return {Status::NotWhole};
    }
    // Example: ParseDecimal("0", 1, 1000) gives BelowRange, and "1001" gives AboveRange.
    if (value < minimum) {
        return {Status::BelowRange};
    }
    if (value > maximum) {
        return {Status::AboveRange};
    }
    return {Status::Valid, value};
}

int64_t ParseOptionNumber(const std::string &option, std::string_view text, int64_t minimum,
                          int64_t maximum) {
    const Decimal number = ParseDecimal(text, minimum, maximum);
    // Every status other than Valid gets the same message, which states the range, not which check
    // failed.
    if (!number.Valid()) {
        throw std::invalid_argument(option + " \"" + std::string(text) + "\": not a number from " +
                                    std::to_string(minimum) + " to " + std::to_string(maximum));
    }
    return number.value;
}

}  // namespace radiohost
