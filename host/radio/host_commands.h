// SPDX-License-Identifier: MIT
// The commands radiohost runs: one table from which the parser, the help
// text, the unknown-command message and the dispatcher are all made. Every
// command is parsed and checked in full before any of them reaches the
// driver.
#pragma once

#include <cstdint>
#include <span>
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

// The radio's highest frequency; its lowest is 0. The help and the messages
// are made from it.
inline constexpr uint32_t MaxFrequencyHz = 999'999'999;

// What the commands act on: the host, or a test's recorder.
class CommandTarget {
public:
    CommandTarget() = default;
    CommandTarget(const CommandTarget &) = delete;
    CommandTarget &operator=(const CommandTarget &) = delete;
    virtual ~CommandTarget() = default;

    virtual void Tune(uint32_t frequencyHz, int32_t mode) = 0;
    virtual void Transmit() = 0;
    virtual void Receive() = 0;
    virtual void Signal() = 0;
    virtual void Settings() = 0;
};

// One row of the command table.
struct CommandRow {
    std::string_view word;  // "tune"
    Command::Kind kind;
    std::string_view arguments;  // "HZ MODE", blank-separated; empty for none
    std::string summary;         // one line of help
    void (*run)(CommandTarget &target, const Command &command);

    [[nodiscard]] size_t ArgumentCount() const;
    [[nodiscard]] std::string Usage() const;  // "tune HZ MODE"
};

// Every command, in the order the help lists them.
std::span<const CommandRow> CommandTable();

// The help's list of commands, one per line: "  tune HZ MODE   tune to ...".
std::string CommandHelp();

// Runs the command on the target, through its row of the table.
void Dispatch(CommandTarget &target, const Command &command);

// Parses words into commands: each command word starts a command and the
// words after it up to the next command word are its arguments. Throws
// std::invalid_argument with one message naming what is wrong.
std::vector<Command> ParseCommands(const std::vector<std::string> &words);

// One line of standard input: blank, or a comment from "#", or commands.
std::vector<Command> ParseInputLine(std::string_view line);

// Splits on blanks (spaces, tabs and carriage returns).
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace radiohost
