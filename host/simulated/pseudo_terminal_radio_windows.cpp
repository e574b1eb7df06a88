// SPDX-License-Identifier: MIT
// Windows has no pseudo-terminals: `radiohost simulate` is refused before
// it gets here (platform_windows.cpp says so), and radiohost.exe
// simulates the radio inside itself instead.
#include <stdexcept>

#include "simulated/pseudo_terminal_radio.h"

namespace radiohost {

PseudoTerminalRadio::PseudoTerminalRadio() {
    throw std::runtime_error("cannot simulate a radio on a pseudo-terminal: Windows has none");
}

PseudoTerminalRadio::~PseudoTerminalRadio() = default;

void PseudoTerminalRadio::Run(std::FILE * /*output*/, const StopRequest & /*stop*/) {}

}  // namespace radiohost
