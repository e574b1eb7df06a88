// SPDX-License-Identifier: MIT
// A run of commands held to the station's transmit ranges (--tx-allow):
// each command is checked against what the commands before it leave the
// radio tuned to, and whether they leave it keyed, before any of its line
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "radio/host_commands.h"
#include "radio/tx_ranges.h"
#include "run/session.h"

namespace radiohost {

class TxLimit {
public:
    explicit TxLimit(TxRanges ranges) : ranges_(std::move(ranges)) {}

    // Takes the command as run if the ranges allow it; throws
    // std::invalid_argument ("tx: 14.400 MHz is outside ...") if not.
    void Check(const Command &command);
    // Each in turn.
    void Check(const std::vector<Command> &commands);

private:
    TxRanges ranges_;
    std::optional<uint32_t> tunedHz_;
    bool keyed_ = false;
};

// The commands of a source, each line's checked whole before any of it
// runs: a line refused is a bad line.
class TxLimitedCommands final : public CommandSource {
public:
    TxLimitedCommands(CommandSource &source, TxRanges ranges)
        : source_(source), limit_(std::move(ranges)) {}
    Result Next(std::vector<Command> &commands) override;

private:
    CommandSource &source_;
    TxLimit limit_;
};

}  // namespace radiohost
