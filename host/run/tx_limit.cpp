// SPDX-License-Identifier: MIT
#include "run/tx_limit.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace radiohost {

void TxLimit::Check(const Command &command) {
    // The refusal is judged against the tuning and keying that earlier allowed commands left. A
    // refused command throws before the state updates, prefixed with its table word.
    if (const std::optional<std::string> refusal = ranges_.Refusal(command, tunedHz_, keyed_)) {
        const auto row = std::ranges::find(CommandTable(), command.kind, &CommandRow::kind);
        throw std::invalid_argument(std::string(row->word) + ": " + *refusal);
    }
    switch (command.kind) {
        case Command::Kind::Tune: tunedHz_ = command.frequencyHz; break;
        case Command::Kind::Transmit: keyed_ = true; break;
        case Command::Kind::Receive: keyed_ = false; break;
        case Command::Kind::Signal:
        case Command::Kind::Settings: break;
    }
}

// Stops at the first refusal; the commands before it have already updated the state.
void TxLimit::Check(const std::vector<Command> &commands) {
    for (const Command &command : commands) {
        Check(command);
    }
}

CommandSource::Result TxLimitedCommands::Next(std::vector<Command> &commands) {
    const Result result = source_.Next(commands);
    // Only a Commands result is checked; End and Stopped pass through unchanged, and a refusal
    // leaves Next as std::invalid_argument, like a bad line.
    if (result == Result::Commands) {
        limit_.Check(commands);
    }
    return result;
}

}  // namespace radiohost
