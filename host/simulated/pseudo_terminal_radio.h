// SPDX-License-Identifier: MIT
// The pseudo-terminal radio: the transceiver model on a pseudo-terminal, for
// `radiohost simulate`. Another program opens the terminal's path as its
// serial device and drives the radio through it. Made per operating system
// (pseudo_terminal_radio_posix.cpp, for Linux; Windows has none).
#pragma once

#include <cstdio>
#include <string>

#include "base/stop_request.h"

namespace radiohost {

class PseudoTerminalRadio {
public:
    // Creates the pseudo-terminal; throws std::runtime_error with the reason.
    PseudoTerminalRadio();
    PseudoTerminalRadio(const PseudoTerminalRadio &) = delete;
    PseudoTerminalRadio &operator=(const PseudoTerminalRadio &) = delete;
    ~PseudoTerminalRadio();

    // The path a host opens, such as /dev/pts/3.
    [[nodiscard]] const std::string &Path() const { return path_; }

    // Decodes frames, printing each with the radio's state, until a stop is
    // requested. Throws StreamError when the output cannot be written.
    void Run(std::FILE *output, const StopRequest &stop);

private:
    // Unused on Windows, which has no pseudo-terminals.
    [[maybe_unused]] int controller_ = -1;
    // Held open so that the terminal survives hosts opening and closing it.
    [[maybe_unused]] int device_ = -1;
    std::string path_;
};

}  // namespace radiohost
