// SPDX-License-Identifier: MIT
// Frames shown to people: ASCII with every byte outside printable ASCII
// (0x20 to 0x7E) as ".", so that no control byte, DEL or byte above 0x7F
// reaches a terminal raw; then every byte in hex.
#pragma once

#include <string>
#include <string_view>

namespace radiohost {

// "FA00014250000;  [46 41 30 ... 3B]"
std::string AsciiAndHex(std::string_view frame);

}  // namespace radiohost
