/*
 * Turns one line of text into commands. The line is cut at '#' and split into words; each word
 * found in CommandWords starts a new command, and the words after it are its arguments. A command
 * is built, with its argument count and tune's frequency and mode checked, once the next command
 * word or the end of the line is reached. Bad input throws std::invalid_argument with a message
 * that often ends in the command's usage.
 */
#include "host_commands.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace radiohost {
namespace {

struct CommandWord {
    std::string_view word;
    Command::Kind kind;
    size_t arguments;
    std::string_view usage;
};

// arguments is the exact count Build requires. A word equal to any entry always starts a command,
// so it can never serve as an argument.
constexpr CommandWord CommandWords[] = {
    {"tune", Command::Kind::Tune, 2, "tune HZ MODE"},
    {"tx", Command::Kind::Transmit, 0, "tx"},
    {"rx", Command::Kind::Receive, 0, "rx"},
    {"signal", Command::Kind::Signal, 0, "signal"},
    {"settings", Command::Kind::Settings, 0, "settings"},
};

const CommandWord *FindCommandWord(std::string_view word) {
    for (const CommandWord &candidate : CommandWords) {
        if (candidate.word == word) {
            return &candidate;
        }
    }
    return nullptr;
}

[[noreturn]] void Reject(const std::string &message) {
    throw std::invalid_argument(message);
}

// Checks run in order: sign, digits, significant length, then total length. "000014250000" passes
// with 8 significant digits; seventy zeros and a "5" pass the first three checks but fail the
// last.
uint32_t ParseFrequency(const std::string &text) {
    constexpr size_t MaxDigits = 9;
    if (text.empty()) {
        Reject("frequency is empty");
    }
    if (text[0] == '-') {
        Reject("frequency \"" + text + "\" is negative; expected 0 to 999999999 Hz");
    }
    for (const char character : text) {
        if (character < '0' || character > '9') {
            Reject("frequency \"" + text + "\" is not a whole number of hertz");
        }
    }
    // Leading zeros do not count against the length; the value does.
    const size_t firstSignificant = text.find_first_not_of('0');
    if (firstSignificant != std::string::npos && text.size() - firstSignificant > MaxDigits) {
        Reject("frequency \"" + text + "\" is 1000000000 Hz or more; expected 0 to 999999999 Hz");
    }
    if (text.size() > 64) {
        Reject("frequency \"" + text.substr(0, 16) + "...\" is too long");
    }
    uint32_t value = 0;
    // At most nine significant digits reach here, and 999999999 fits in uint32_t, so the result of
    // from_chars needs no check. All zeros give 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// from_chars takes a leading '-' but not '+': "+3" and "7x" both fail as not a whole number, while
// "-3" gives -3.
int32_t ParseMode(const std::string &text) {
    int32_t value = 0;
    const auto *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ec == std::errc::result_out_of_range) {
        Reject("mode \"" + text + "\" is outside the 32-bit range");
    }
    if (text.empty() || result.ec != std::errc{} || result.ptr != end) {
        Reject("mode \"" + text + "\" is not a whole number");
    }
    return value;
}

// Messages read "tune: missing argument; usage: tune HZ MODE" or, naming the last extra word, "rx:
// extra argument \"now\"; usage: rx".
Command Build(const CommandWord &word, const std::vector<std::string> &arguments) {
    if (arguments.size() != word.arguments) {
        const std::string got = arguments.empty() ? "none" : "\"" + arguments.back() + "\"";
        Reject(std::string(word.word) +
               (arguments.size() < word.arguments ? ": missing argument" : ": extra argument ") +
               (arguments.size() < word.arguments ? "" : got) +
               "; usage: " + std::string(word.usage));
    }
    Command command{word.kind};
    if (word.kind == Command::Kind::Tune) {
        command.frequencyHz = ParseFrequency(arguments[0]);
        command.mode = ParseMode(arguments[1]);
    }
    return command;
}

}  // namespace

// Text that is empty or only blanks gives no words.
std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < text.size()) {
        const size_t start = text.find_first_not_of(" \t\r", position);
        if (start == std::string_view::npos) {
            break;
        }
        // When no blank follows, end is npos and substr takes the rest of the text.
        const size_t end = text.find_first_of(" \t\r", start);
        words.emplace_back(text.substr(start, end - start));
        position = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

// "tune 14250000 1 tx" gives Tune then Transmit. A word before any command word is rejected, and
// no words give no commands.
std::vector<Command> ParseCommands(const std::vector<std::string> &words) {
    std::vector<Command> commands;
    const CommandWord *current = nullptr;
    std::vector<std::string> arguments;
    for (const std::string &word : words) {
        if (const CommandWord *next = FindCommandWord(word)) {
            if (current != nullptr) {
                commands.push_back(Build(*current, arguments));
            }
            current = next;
            arguments.clear();
        } else if (current == nullptr) {
            Reject("unknown command \"" + word +
                   "\"; commands: tune HZ MODE, tx, rx, signal, settings");
        } else {
            arguments.push_back(word);
        }
    }
    if (current != nullptr) {
        commands.push_back(Build(*current, arguments));
    }
    return commands;
}

std::vector<Command> ParseCommandLine(std::string_view line) {
    // With no '#', comment is npos and the whole line is parsed.
    const size_t comment = line.find('#');
    return ParseCommands(SplitWords(line.substr(0, comment)));
}

}  // namespace radiohost
