// SPDX-License-Identifier: MIT
// The station's transmit limits (--tx-allow): the ranges of frequencies on
// which its licence lets the transmitter be keyed. Read as an operator
// writes them ("14000000-14350000", "7.0-7.3 MHz", "7000-7300 kHz"), and
// held by whatever keys the transmitter: the server for all its clients, a
// run of commands for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radio/host_commands.h"

namespace radiohost {

// Both ends are inside the range.
struct FrequencyRange {
    uint32_t lowHz = 0;
    uint32_t highHz = 0;

    bool operator==(const FrequencyRange &) const = default;
};

// More ranges than any licence has bands; a longer list is refused.
inline constexpr size_t MostTxRanges = 64;
// The largest range file read; a longer one is refused unread.
inline constexpr size_t LargestTxRangeFile = size_t{64} * 1024;

class TxRanges {
public:
    // No limit: the transmitter may be keyed on any frequency.
    TxRanges() = default;
    explicit TxRanges(std::vector<FrequencyRange> ranges) : ranges_(std::move(ranges)) {}

    [[nodiscard]] bool Limited() const { return !ranges_.empty(); }
    [[nodiscard]] const std::vector<FrequencyRange> &Ranges() const { return ranges_; }
    [[nodiscard]] bool Allows(uint32_t frequencyHz) const;

    // For status and events: "14000000-14350000,21000000-21450000".
    [[nodiscard]] std::string Words() const;
    // For people: "14.000-14.350 MHz, 21.000-21.450 MHz".
    [[nodiscard]] std::string Text() const;

    // Why the command may not run on a transmitter tuned to tunedHz
    // (nothing: not tuned, or tuned to a frequency unknown since a failure)
    // and keyed or not; nothing when it may. With limits, keying needs a
    // known frequency inside a range, and a keyed transmitter is not tuned
    // outside every range.
    [[nodiscard]] std::optional<std::string> Refusal(const Command &command,
                                                     std::optional<uint32_t> tunedHz,
                                                     bool keyed) const;

private:
    std::vector<FrequencyRange> ranges_;
};

// A frequency as the station's messages write it, in MHz: "14.400 MHz" on a
// whole kHz, "14.074512 MHz" otherwise.
std::string MegahertzText(uint32_t frequencyHz);

// A list of ranges, separated by commas: each "LOW-HIGH", each end a number
// with its unit (Hz, kHz, MHz, any case, a blank before it allowed); a unit
// after HIGH alone serves both ends; a whole number without a unit is Hz,
// and one with a decimal point needs its unit. Throws std::invalid_argument
// with one message naming the text at fault.
TxRanges ParseTxRanges(std::string_view text);

// A range file: ranges as above, any number on a line, by commas; "#"
// starts a comment; blank lines are skipped. A message names the line:
// "line 3: ...".
TxRanges ParseTxRangeFile(std::string_view content);

}  // namespace radiohost
