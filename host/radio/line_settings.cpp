// SPDX-License-Identifier: MIT
#include "radio/line_settings.h"

#include <stdexcept>
#include <vector>

#include "base/decimal.h"

namespace radiohost {
namespace {

// Splits at every comma and keeps empty fields: "4800,,8" gives three fields, the middle one
// empty, and "" gives one empty field. The views point into text.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

[[noreturn]] void Reject(std::string_view text, const std::string &reason) {
    throw std::invalid_argument("bad line settings \"" + std::string(text) + "\": " + reason);
}

// One numeric field, in its range, or the text is rejected with the reason.
unsigned Field(std::string_view text, std::string_view field, int64_t minimum, int64_t maximum,
               const std::string &reason) {
    // Any status other than Valid is rejected with the caller's reason. Every range passed is
    // non-negative, so the value fits in an unsigned.
    const Decimal number = ParseDecimal(field, minimum, maximum);
    if (!number.Valid()) {
        Reject(text, reason);
    }
    return static_cast<unsigned>(number.value);
}

}  // namespace

LineSettings ParseLineSettings(std::string_view text) {
    const std::vector<std::string_view> fields = SplitFields(text);
    // Exactly four fields, as in "4800,N,8,2". A trailing comma makes a fifth, empty field and is
    // rejected.
    if (fields.size() != 4) {
        Reject(text, "expected speed,parity,data bits,stop bits");
    }
    LineSettings settings;
    settings.speed = Field(text, fields[0], 1, MaxLineSpeed,
                           "speed \"" + std::string(fields[0]) + "\" is not 1 to " +
                               std::to_string(MaxLineSpeed) + " bit/s");
    // Parity letters are matched exactly and are case-sensitive, so "n" is rejected.
    if (fields[1] == "N") {
        settings.parity = Parity::None;
    } else if (fields[1] == "E") {
        settings.parity = Parity::Even;
    } else if (fields[1] == "O") {
        settings.parity = Parity::Odd;
    } else {
        Reject(text, "parity \"" + std::string(fields[1]) + "\" is not N, E or O");
    }
    settings.dataBits =
        Field(text, fields[2], 5, 8, "data bits \"" + std::string(fields[2]) + "\" are not 5 to 8");
    settings.stopBits =
        Field(text, fields[3], 1, 2, "stop bits \"" + std::string(fields[3]) + "\" are not 1 or 2");
    return settings;
}

std::string Describe(const LineSettings &settings) {
    // Any parity other than None or Even reads as odd.
    const char *parity = settings.parity == Parity::None   ? "no parity"
                         : settings.parity == Parity::Even ? "even parity"
                                                           : "odd parity";
    // "1 stop bit" takes the singular, and 2 takes the plural.
    return std::to_string(settings.speed) + " bit/s, " + parity + ", " +
           std::to_string(settings.dataBits) + " data bits, " + std::to_string(settings.stopBits) +
           (settings.stopBits == 1 ? " stop bit" : " stop bits");
}

}  // namespace radiohost
