// SPDX-License-Identifier: MIT
#include "radio/frame_text.h"

#include <cstdio>

namespace radiohost {

// Each byte outside 0x20 to 0x7E shows as "." in the ASCII part. In the hex part every byte gets
// two uppercase digits, with a space before all but the first: bytes 0x41 0x0A give "A." and "41
// 0A".
std::string AsciiAndHex(std::string_view frame) {
    std::string ascii;
    std::string hex;
    for (const char character : frame) {
        const auto byte = static_cast<unsigned char>(character);
        ascii += byte >= 0x20 && byte < 0x7F ? character : '.';
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02X", hex.empty() ? "" : " ", byte);
        hex += pair;
    }
    return ascii + "  [" + hex + "]";
}

}  // namespace radiohost
