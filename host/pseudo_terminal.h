// The simulated transceiver on a pseudo-terminal: another program opens the
// terminal's path as its serial device and drives the radio through it.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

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

    // Decodes frames, printing each with the radio's state, until stop is
    // set (checked at least every 100 ms).
    void Run(std::FILE *output, const std::atomic<bool> &stop);

private:
    int controller_ = -1;
    // Held open so that the terminal survives hosts opening and closing it.
    int device_ = -1;
    std::string path_;
};

}  // namespace radiohost
