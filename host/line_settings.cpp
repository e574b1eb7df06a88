/*
 * Parses and describes serial line settings written as "speed,parity,data bits,stop bits", such as
 * "9600,N,8,1". ParseLineSettings splits the text on commas and checks the four fields in order.
 * At the first bad field it throws std::invalid_argument through Reject, quoting the whole text.
 * Describe turns parsed settings back into words.
 */
#include "line_settings.h"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace radiohost {
namespace {

std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // With no comma left, comma is npos and substr takes the rest. So "a,,b" gives three
        // fields with an empty middle one, and an empty text gives one empty field.
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// Digits only: no sign, no spaces, no leading "+", nothing after.
bool ParseUnsigned(std::string_view field, unsigned &value) {
    // The size cap limits the value to 999,999,999, and the digit loop means from_chars only ever
    // sees plain digits.
    if (field.empty() || field.size() > 9) {
        return false;
    }
    for (const char character : field) {
        if (character < '0' || character > '9') {
            return false;
        }
    }
    const auto result = std::from_chars(field.data(), field.data() + field.size(), value);
    return result.ec == std::errc{} && result.ptr == field.data() + field.size();
}

[[noreturn]] void Reject(std::string_view text, const std::string &reason) {
    throw std::invalid_argument("bad line settings \"" + std::string(text) + "\": " + reason);
}

}  // namespace

LineSettings ParseLineSettings(std::string_view text) {
    const std::vector<std::string_view> fields = SplitFields(text);
    // Too few and too many fields are both refused, "9600,N,8" and "9600,N,8,1,x" alike.
    if (fields.size() != 4) {
        Reject(text, "expected speed,parity,data bits,stop bits");
    }
    LineSettings settings;
    if (!ParseUnsigned(fields[0], settings.speed) || settings.speed == 0) {
        Reject(text, "speed \"" + std::string(fields[0]) + "\" is not a positive whole number");
    }
    // Parity is matched case-sensitively: "n" is refused.
    if (fields[1] == "N") {
        settings.parity = Parity::None;
    } else if (fields[1] == "E") {
        settings.parity = Parity::Even;
    } else if (fields[1] == "O") {
        settings.parity = Parity::Odd;
    } else {
        Reject(text, "parity \"" + std::string(fields[1]) + "\" is not N, E or O");
    }
    // The range checks run only after a successful parse, so "9" and "x" both reach the same
    // message.
    if (!ParseUnsigned(fields[2], settings.dataBits) || settings.dataBits < 5 ||
        settings.dataBits > 8) {
        Reject(text, "data bits \"" + std::string(fields[2]) + "\" are not 5 to 8");
    }
    if (!ParseUnsigned(fields[3], settings.stopBits) || settings.stopBits < 1 ||
        settings.stopBits > 2) {
        Reject(text, "stop bits \"" + std::string(fields[3]) + "\" are not 1 or 2");
    }
    return settings;
}

std::string Describe(const LineSettings &settings) {
    const char *parity = settings.parity == Parity::None   ? "no parity"
                         : settings.parity == Parity::Even ? "even parity"
                                                           : "odd parity";
    // For example, 9600 with even parity, 7 data bits and 1 stop bit gives "9600 bit/s, even
    // parity, 7 data bits, 1 stop bit".
    return std::to_string(settings.speed) + " bit/s, " + parity + ", " +
           std::to_string(settings.dataBits) + " data bits, " + std::to_string(settings.stopBits) +
           (settings.stopBits == 1 ? " stop bit" : " stop bits");
}

}  // namespace radiohost
