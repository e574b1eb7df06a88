// Frames shown to people: ASCII with unprintable bytes as ".", then every
// byte in hex.
#pragma once

#include <string>
#include <string_view>

namespace radiohost {

// "FA00014250000;  [46 41 30 ... 3B]"
std::string Traced(std::string_view frame);

}  // namespace radiohost
