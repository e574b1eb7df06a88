// SPDX-License-Identifier: MIT
#include "radio/host_commands.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/decimal.h"

namespace radiohost {
namespace {

// "0 to 999999999"
std::string FrequencyRange() {
    return "0 to " + std::to_string(MaxFrequencyHz);
}

// Exact, case-sensitive match against the table's words. A null result means the word is no
// command word, and ParseCommands then takes it as an argument or rejects it as an unknown
// command.
const CommandRow *FindByWord(std::string_view word) {
    for (const CommandRow &row : CommandTable()) {
        if (row.word == word) {
            return &row;
        }
    }
    return nullptr;
}

// "tune HZ MODE, tx, rx, signal, settings"
std::string CommandList() {
    std::string list;
    for (const CommandRow &row : CommandTable()) {
        // Joins each row's usage with ", " in table order, so the unknown-command message always
        // lists the same commands as the help.
        list += (list.empty() ? "" : ", ") + row.Usage();
    }
    return list;
}

[[noreturn]] void Reject(const std::string &message) {
    throw std::invalid_argument(message);
}

uint32_t ParseFrequency(const std::string &text) {
    // Each status maps to one message. Reject never returns, so no case falls through into the
    // next.
    const Decimal number = ParseDecimal(text, 0, MaxFrequencyHz);
    const std::string quoted = "frequency \"" + text + "\"";
    const std::string expected = FrequencyRange() + " Hz";
    switch (number.status) {
        case Decimal::Status::Valid: break;
        case Decimal::Status::Empty: Reject("frequency is empty");
        case Decimal::Status::TooLong:
            // Only the first 16 characters are quoted, so a very long argument cannot fill the
            // message.
            Reject("frequency \"" + text.substr(0, 16) + "...\" is too long");
        case Decimal::Status::Negative: Reject(quoted + " is negative; expected " + expected);
        case Decimal::Status::BelowRange:
        case Decimal::Status::AboveRange:
            // With MaxFrequencyHz at 999999999, the text "1200000000" gives "frequency
            // "1200000000" is 1000000000 Hz or more; expected 0 to 999999999 Hz".
            Reject(quoted + " is " + std::to_string(uint64_t{MaxFrequencyHz} + 1) +
                   " Hz or more; expected " + expected);
        case Decimal::Status::NotWhole: Reject(quoted + " is not a whole number of hertz");
    }
    // A Valid status means the value lies within 0 to MaxFrequencyHz, so it fits in 32 bits.
    return static_cast<uint32_t>(number.value);
}

int32_t ParseMode(const std::string &text) {
    // Any 32-bit value is a mode, negative ones included. Empty, Negative and NotWhole all share
    // the one "not a whole number" message.
    const Decimal number = ParseDecimal(text, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max());
    switch (number.status) {
        case Decimal::Status::Valid: break;
        case Decimal::Status::BelowRange:
        case Decimal::Status::AboveRange:
            Reject("mode \"" + text + "\" is outside the 32-bit range");
        case Decimal::Status::TooLong: Reject("mode \"" + text.substr(0, 16) + "...\" is too long");
        case Decimal::Status::Empty:
        case Decimal::Status::Negative:
        case Decimal::Status::NotWhole: Reject("mode \"" + text + "\" is not a whole number");
    }
    return static_cast<int32_t>(number.value);
}

Command Build(const CommandRow &row, const std::vector<std::string> &arguments) {
    // A "--" anywhere among the arguments is rejected before the count is checked. The count must
    // then match the row exactly: "tx 5" wants 0 arguments and gets 1, giving "tx: extra argument
    // "5"; usage: tx".
    const size_t wanted = row.ArgumentCount();
    for (const std::string &argument : arguments) {
        if (argument == "--") {
            Reject(row.Usage() + ": \"--\" only ends the options, before the first command");
        }
    }
    if (arguments.size() < wanted) {
        Reject(std::string(row.word) + ": missing argument; usage: " + row.Usage());
    }
    if (arguments.size() > wanted) {
        Reject(std::string(row.word) + ": extra argument \"" + arguments[wanted] +
               "\"; usage: " + row.Usage());
    }
    // Commands without arguments keep frequencyHz and mode at 0, so two such commands of one kind
    // compare equal.
    Command command{row.kind};
    if (row.kind == Command::Kind::Tune) {
        // The frequency is parsed before the mode, so when both are bad, only the frequency is
        // reported.
        command.frequencyHz = ParseFrequency(arguments[0]);
        command.mode = ParseMode(arguments[1]);
    }
    return command;
}

}  // namespace

// Counts one more name than there are spaces: "HZ MODE" gives 2 and "" gives 0. This holds only
// for single spaces with none leading or trailing.
size_t CommandRow::ArgumentCount() const {
    if (arguments.empty()) {
        return 0;
    }
    size_t count = 1;
    for (const char character : arguments) {
        count += character == ' ' ? 1 : 0;
    }
    return count;
}

std::string CommandRow::Usage() const {
    return arguments.empty() ? std::string(word) : std::string(word) + " " + std::string(arguments);
}

std::span<const CommandRow> CommandTable() {
    // Built once, on the first call. Summary is a std::string because tune's is made from
    // FrequencyRange at run time. This order is both the help's order and Dispatch's search order.
    static const CommandRow rows[] = {
        {"tune", Command::Kind::Tune, "HZ MODE",
         "tune to HZ hertz (" + FrequencyRange() + ") in mode MODE (a 32-bit integer)",
         [](CommandTarget &target, const Command &command) {
             target.Tune(command.frequencyHz, command.mode);
         }},
        {"tx", Command::Kind::Transmit, "", "key the transmitter",
         [](CommandTarget &target, const Command &) { target.Transmit(); }},
        {"rx", Command::Kind::Receive, "", "back to receive",
         [](CommandTarget &target, const Command &) { target.Receive(); }},
        {"signal", Command::Kind::Signal, "", "ask the driver to signal the host",
         [](CommandTarget &target, const Command &) { target.Signal(); }},
        {"settings", Command::Kind::Settings, "",
         "show the line settings and terminator the driver reports",
         [](CommandTarget &target, const Command &) { target.Settings(); }},
    };
    return rows;
}

std::string CommandHelp() {
    // Every usage is padded to the longest plus three. "tune HZ MODE" is 12 long, so "tx" gets 12
    // + 3 - 2 = 13 spaces and all summaries start in one column.
    size_t width = 0;
    for (const CommandRow &row : CommandTable()) {
        width = std::max(width, row.Usage().size());
    }
    std::string help;
    for (const CommandRow &row : CommandTable()) {
        const std::string usage = row.Usage();
        help += "  " + usage + std::string(width + 3 - usage.size(), ' ') + row.summary + "\n";
    }
    return help;
}

void Dispatch(CommandTarget &target, const Command &command) {
    for (const CommandRow &row : CommandTable()) {
        if (row.kind == command.kind) {
            row.run(target, command);
            return;
        }
    }
    // Reached only for a Kind that no row carries, which input cannot cause: parsing yields only
    // kinds taken from rows.
    throw std::logic_error("command without a row in the command table");
}

std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < text.size()) {
        // Only space, tab and carriage return separate words, and runs of them collapse: "  tx\t
        // rx " gives "tx" and "rx". A newline stays inside a word.
        const size_t start = text.find_first_not_of(" \t\r", position);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = text.find_first_of(" \t\r", start);
        words.emplace_back(text.substr(start, end - start));
        // When no blank follows, end is npos, and the substr above has already taken the rest of
        // the text.
        position = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

std::vector<Command> ParseCommands(const std::vector<std::string> &words) {
    std::vector<Command> commands;
    // Current is the command whose arguments are being gathered. A command word always starts a
    // new command, never an argument: "tune tx" builds tune with no arguments and is rejected.
    // Every command is built before any is returned, so one bad command fails the whole list.
    const CommandRow *current = nullptr;
    std::vector<std::string> arguments;
    for (const std::string &word : words) {
        if (const CommandRow *next = FindByWord(word)) {
            if (current != nullptr) {
                commands.push_back(Build(*current, arguments));
            }
            current = next;
            arguments.clear();
        } else if (current == nullptr) {
            if (word == "--") {
                Reject("\"--\" only ends the options, before the first command");
            }
            Reject("unknown command \"" + word + "\"; commands: " + CommandList());
        } else {
            arguments.push_back(word);
        }
    }
    if (current != nullptr) {
        // The last command is built only here, after the loop. An empty list of words gives no
        // commands.
        commands.push_back(Build(*current, arguments));
    }
    return commands;
}

std::vector<Command> ParseInputLine(std::string_view line) {
    // "#" starts a comment anywhere, even inside a word. When there is none, find gives npos and
    // substr keeps the whole line.
    const size_t comment = line.find('#');
    return ParseCommands(SplitWords(line.substr(0, comment)));
}

}  // namespace radiohost
