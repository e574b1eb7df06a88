// The commands radiohost runs, parsed and checked in full before any of them
// reaches the driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace radiohost {

struct Command {
    enum class Kind { Tune, Transmit, Receive, Signal, Settings };
    Kind kind;
    uint32_t frequencyHz = 0;  // Tune only
    int32_t mode = 0;          // Tune only

    bool operator==(const Command &) const = default;
};

// The radio's frequencies: 0 to 999,999,999 Hz.
inline constexpr uint32_t MaxFrequencyHz = 999'999'999;

// Parses words into commands: each command word ("tune", "tx", "rx",
// "signal", "settings") starts a command and the words after it up to the
// next command word are its arguments. Throws std::invalid_argument with one
// message naming what is wrong.
std::vector<Command> ParseCommands(const std::vector<std::string> &words);

// One line of standard input: blank, or a comment from "#", or commands.
std::vector<Command> ParseCommandLine(std::string_view line);

// Splits on blanks (spaces and tabs).
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace radiohost
