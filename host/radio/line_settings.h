// SPDX-License-Identifier: MIT
// The serial line settings text a driver reports ("4800,N,8,2"), parsed
// strictly into what termios needs.
#pragma once

#include <string>
#include <string_view>

namespace radiohost {

enum class Parity { None, Even, Odd };

struct LineSettings {
    unsigned speed = 0;  // bit/s
    Parity parity = Parity::None;
    unsigned dataBits = 8;  // 5 to 8
    unsigned stopBits = 1;  // 1 or 2

    bool operator==(const LineSettings &) const = default;
};

// The fastest line a settings text may ask for.
inline constexpr unsigned MaxLineSpeed = 4'000'000;

// Throws std::invalid_argument naming the text and what is wrong with it.
LineSettings ParseLineSettings(std::string_view text);

// "4800 bit/s, no parity, 8 data bits, 2 stop bits"
std::string Describe(const LineSettings &settings);

}  // namespace radiohost
