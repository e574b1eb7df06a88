// SPDX-License-Identifier: MIT
#include "radio/tx_ranges.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "base/decimal.h"

namespace radiohost {
namespace {

// A unit's places shift the decimal point down to hertz: "14.35" with kHz (3) is 14350 Hz.
struct Unit {
    std::string_view name;  // lower case
    size_t places;          // decimal places down to whole hertz
};

constexpr std::array Units{Unit{"hz", 0}, Unit{"khz", 3}, Unit{"mhz", 6}};

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Only space, tab and CR count as blank, so a CR left before an LF is removed.
std::string_view Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// One end of a range, split into its number and its unit (empty: none).
struct End {
    std::string_view number;
    std::optional<Unit> unit;
};

// Splits at the first letter: "14.35 MHz" gives number "14.35" and unit MHz. With no letter the
// unit stays empty. The number's digits are checked later, in Hertz.
End SplitEnd(std::string_view text) {
    text = Trimmed(text);
    const auto *const letter =
        std::ranges::find_if(text, [](unsigned char c) { return std::isalpha(c); });
    // Equals text.size() when no letter was found.
    const auto at = static_cast<size_t>(letter - text.begin());
    End end{Trimmed(text.substr(0, at)), std::nullopt};
    if (at == text.size()) {
        return end;
    }
    if (end.number.empty()) {
        throw std::invalid_argument(Quoted(text) +
                                    " is not a frequency: a number and its unit, as 14.35 MHz");
    }
    const std::string unit = Lower(text.substr(at));
    // The whole rest of the text, lower-cased, must equal a unit's name: "MHz" and "mhz" match,
    // "MHz x" does not.
    const auto *const known = std::ranges::find(Units, unit, &Unit::name);
    if (known == Units.end()) {
        throw std::invalid_argument(Quoted(text) +
                                    " has no unit radiohost knows: write Hz, kHz or MHz");
    }
    end.unit = *known;
    return end;
}

// The number in whole hertz: its digits, with the fraction carried down to
// hertz by the unit's places.
uint32_t Hertz(std::string_view whole, const End &end) {
    const std::string_view number = end.number;
    const size_t point = number.find('.');
    const std::string_view integral = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return std::ranges::all_of(part, [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    // An empty integral or fraction passes digits, so ".5 MHz" and "5. MHz" are read; only an
    // empty number or a lone "." is refused here.
    if (number.empty() || number == "." || !digits(integral) || !digits(fraction)) {
        throw std::invalid_argument(Quoted(whole) +
                                    " is not a frequency: a number and its unit, as 14.35 MHz");
    }
    if (point != std::string_view::npos && !end.unit) {
        throw std::invalid_argument(Quoted(whole) +
                                    " needs its unit: a whole number alone is Hz; write " +
                                    std::string(number) + " MHz or kHz");
    }
    const size_t places = end.unit ? end.unit->places : 0;
    // Fraction digits beyond the unit's places must all be zeros: "14.0000001 MHz" has a seventh
    // digit 1 and is refused, while "14.3500000 MHz" is read.
    if (fraction.size() > places &&
        fraction.substr(places).find_first_not_of('0') != std::string_view::npos) {
        throw std::invalid_argument(Quoted(whole) + " is finer than 1 Hz, the radio's step");
    }
    // For "14.35 MHz": "14", then "35", then four zeros to fill six places, giving "14350000".
    std::string hertz(integral);
    hertz += std::string(fraction.substr(0, std::min(places, fraction.size())));
    hertz.append(places - std::min(places, fraction.size()), '0');
    // Leading zeros are skipped before parsing: "000" becomes "0" and "0500" becomes "500".
    const size_t significant = std::min(hertz.find_first_not_of('0'), hertz.size() - 1);
    const Decimal value =
        ParseDecimal(std::string_view(hertz).substr(significant), 0, MaxFrequencyHz);
    // A value that ParseDecimal does not mark Valid is reported as above MaxFrequencyHz.
    if (!value.Valid()) {
        throw std::invalid_argument(Quoted(whole) + " is above " + MegahertzText(MaxFrequencyHz) +
                                    ", the highest frequency the radio can be told");
    }
    return static_cast<uint32_t>(value.value);
}

// Exactly one dash is allowed, so an end cannot carry a minus sign.
FrequencyRange ParseRange(std::string_view text) {
    const std::string_view range = Trimmed(text);
    const size_t dash = range.find('-');
    if (range.empty() || dash == std::string_view::npos ||
        range.find('-', dash + 1) != std::string_view::npos) {
        throw std::invalid_argument(Quoted(range) +
                                    " is not a range: write LOW-HIGH, as 14000000-14350000 or "
                                    "14.0-14.35 MHz");
    }
    End low = SplitEnd(range.substr(0, dash));
    const End high = SplitEnd(range.substr(dash + 1));
    // A unit on HIGH alone serves both ends: "14.0-14.35 MHz" reads LOW in MHz too. A LOW with its
    // own unit keeps it, so "7000 kHz-7.3 MHz" is read.
    if (!low.unit) {
        low.unit = high.unit;
    }
    const FrequencyRange parsed{Hertz(range, low), Hertz(range, high)};
    // Equal ends are accepted: a range of one frequency.
    if (parsed.lowHz > parsed.highHz) {
        throw std::invalid_argument(Quoted(range) + " ends below its start");
    }
    return parsed;
}

// Ranges separated by commas, appended to those already read.
void ParseList(std::string_view text, std::vector<FrequencyRange> &ranges) {
    while (true) {
        const size_t comma = text.find(',');
        ranges.push_back(ParseRange(text.substr(0, comma)));
        if (ranges.size() > MostTxRanges) {
            throw std::invalid_argument("more than " + std::to_string(MostTxRanges) +
                                        " transmit ranges");
        }
        if (comma == std::string_view::npos) {
            return;
        }
        text.remove_prefix(comma + 1);
    }
}

// "14.000" or "14.350" without the unit, for a range's ends.
std::string MegahertzNumber(uint32_t frequencyHz) {
    // 14350000 gives "350000", cut to "350", so "14.350". 14074512 keeps "074512". 7000000 pads
    // "0" to "000000", so "7.000".
    std::string fraction = std::to_string(frequencyHz % 1'000'000);
    fraction.insert(0, 6 - fraction.size(), '0');
    if (fraction.ends_with("000")) {
        fraction.resize(3);
    }
    return std::to_string(frequencyHz / 1'000'000) + "." + fraction;
}

}  // namespace

// Both ends are inclusive. Ranges may overlap, and any one range that holds the frequency allows
// it.
bool TxRanges::Allows(uint32_t frequencyHz) const {
    return std::ranges::any_of(ranges_, [&](const FrequencyRange &range) {
        return range.lowHz <= frequencyHz && frequencyHz <= range.highHz;
    });
}

// Plain hertz, joined by a comma with no blank.
std::string TxRanges::Words() const {
    std::string words;
    for (const FrequencyRange &range : ranges_) {
        if (!words.empty()) {
            words += ',';
        }
        words.append(std::to_string(range.lowHz)).append("-").append(std::to_string(range.highHz));
    }
    return words;
}

std::string TxRanges::Text() const {
    std::string text;
    for (const FrequencyRange &range : ranges_) {
        if (!text.empty()) {
            text += ", ";
        }
        text.append(MegahertzNumber(range.lowHz))
            .append("-")
            .append(MegahertzNumber(range.highHz))
            .append(" MHz");
    }
    return text;
}

// Only Transmit and Tune are checked; any other command is never refused. Without limits nothing
// is refused. A Tune is refused only while keyed and only when its frequency lies outside every
// range; unkeyed, any frequency may be tuned.
std::optional<std::string> TxRanges::Refusal(const Command &command,
                                             std::optional<uint32_t> tunedHz, bool keyed) const {
    if (!Limited()) {
        return std::nullopt;
    }
    const std::string allowed = " the transmit ranges this station allows: " + Text();
    if (command.kind == Command::Kind::Transmit) {
        if (!tunedHz) {
            return "the tuned frequency is not known, and the transmitter may be keyed only "
                   "inside" +
                   allowed + "; tune first";
        }
        if (!Allows(*tunedHz)) {
            return MegahertzText(*tunedHz) + " is outside" + allowed + "; nothing was sent";
        }
        return std::nullopt;
    }
    if (command.kind == Command::Kind::Tune && keyed && !Allows(command.frequencyHz)) {
        return MegahertzText(command.frequencyHz) + " is outside" + allowed +
               "; the transmitter is keyed and stays " +
               (tunedHz ? "on " + MegahertzText(*tunedHz) : std::string("where it is")) +
               "; nothing was sent";
    }
    return std::nullopt;
}

std::string MegahertzText(uint32_t frequencyHz) {
    return MegahertzNumber(frequencyHz) + " MHz";
}

TxRanges ParseTxRanges(std::string_view text) {
    std::vector<FrequencyRange> ranges;
    ParseList(text, ranges);
    return TxRanges(std::move(ranges));
}

// Lines are counted from 1, blank and comment lines included, so a message names the line as an
// editor shows it.
TxRanges ParseTxRangeFile(std::string_view content) {
    std::vector<FrequencyRange> ranges;
    size_t number = 0;
    while (!content.empty()) {
        ++number;
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // A last line without LF is taken whole, which ends the loop.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        // The comment is cut before trimming, so "14-15 # note" keeps "14-15".
        line = Trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        try {
            ParseList(line, ranges);
        } catch (const std::invalid_argument &error) {
            // Also adds the line number to the too-many-ranges message, since ParseList throws it
            // as invalid_argument.
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
    // A file of only comments or blank lines is refused. An empty ParseTxRanges text is refused
    // too, by ParseRange.
    if (ranges.empty()) {
        throw std::invalid_argument("it names no range");
    }
    return TxRanges(std::move(ranges));
}

}  // namespace radiohost
