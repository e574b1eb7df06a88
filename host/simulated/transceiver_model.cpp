// SPDX-License-Identifier: MIT
#include "simulated/transceiver_model.h"

#include <algorithm>

#include "radio/frame_text.h"

namespace radiohost {
namespace {

bool AllDigits(std::string_view text) {
    return std::ranges::all_of(text,
                               [](char character) { return character >= '0' && character <= '9'; });
}

// A comma goes before each digit that has a multiple of three digits after it: 14250000 has eight
// digits, so commas go before indexes 2 and 5, giving "14,250,000".
std::string WithThousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (size_t index = 0; index < digits.size(); ++index) {
        if (index > 0 && (digits.size() - index) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[index];
    }
    return grouped;
}

// The frame's column is 16 characters wide.
std::string Padded(std::string text) {
    constexpr size_t Width = 16;
    // Text of 16 characters or more is returned whole rather than cut, so such a column is wider.
    if (text.size() < Width) {
        text.append(Width - text.size(), ' ');
    }
    return text;
}

}  // namespace

std::string Describe(const RadioDisplay &display) {
    std::string text = WithThousands(display.frequencyHz) + " Hz  mode ";
    // A modeDigit of 0 means no mode frame has been accepted yet and shows as "-"; otherwise the
    // stored character itself is shown.
    text += display.modeDigit == 0 ? '-' : display.modeDigit;
    text += display.transmitting ? "  transmitting" : "  receiving";
    return text;
}

std::string FrameLine(const TransceiverModel::Frame &frame, const RadioDisplay &display) {
    // Rejected frames may hold unprintable bytes, so they are shown through AsciiAndHex rather
    // than as received.
    if (!frame.accepted) {
        return Padded(AsciiAndHex(frame.text)) + " radio: rejected, answers \"?;\"\n";
    }
    return Padded(frame.text) + " radio: " + Describe(display) + "\n";
}

void TransceiverModel::Receive(std::string_view bytes, const FrameHandler &handler) {
    for (const char byte : bytes) {
        if (byte != ';') {
            // At most MaxFrameLength - 1 (31) bytes are kept, so with the ";" appended below a
            // frame never exceeds 32; further bytes are dropped and only mark the frame as
            // overlong.
            if (pending_.size() < MaxFrameLength - 1) {
                pending_.push_back(byte);
            } else {
                overlong_ = true;
            }
            continue;
        }
        pending_.push_back(';');
        // An overlong frame is rejected without calling Apply, even when its kept prefix would
        // parse.
        const bool accepted = !overlong_ && Apply(pending_);
        if (accepted) {
            ++accepted_;
        } else {
            ++rejected_;
            // Nobody reading the answers must not make the radio grow.
            if (replies_.size() < MaxPendingReplies) {
                replies_ += RejectReply;
            }
        }
        // The counters and replies are updated even when no handler is given.
        if (handler) {
            handler(Frame{pending_, accepted}, display_);
        }
        // Both are reset after every ";", so one bad frame never affects the next.
        pending_.clear();
        overlong_ = false;
    }
}

// The exact grammar: "FA" + eleven digits + ";", "MD" + one of 1, 2, 4, 5 +
// ";", "TX0;", "RX0;". Nothing else changes the radio.
bool TransceiverModel::Apply(std::string_view frame) {
    // Apply only ever sees text ending in ";", so 14 bytes means "FA", 11 digits and ";":
    // "FA00014250000;" sets 14,250,000 Hz.
    if (frame.size() == 14 && frame.starts_with("FA") && AllDigits(frame.substr(2, 11))) {
        uint64_t frequency = 0;
        for (const char digit : frame.substr(2, 11)) {
            frequency = frequency * 10 + static_cast<uint64_t>(digit - '0');
        }
        display_.frequencyHz = frequency;
        return true;
    }
    // Any other four-byte MD frame, such as "MD3;", is rejected and leaves the mode unchanged.
    if (frame.size() == 4 && frame.starts_with("MD")) {
        const char digit = frame[2];
        if (digit == '1' || digit == '2' || digit == '4' || digit == '5') {
            display_.modeDigit = digit;
            return true;
        }
        return false;
    }
    if (frame == "TX0;") {
        display_.transmitting = true;
        return true;
    }
    if (frame == "RX0;") {
        display_.transmitting = false;
        return true;
    }
    return false;
}

std::string TransceiverModel::TakeReplies() {
    std::string replies;
    // The swap leaves replies_ empty, so each answer is returned once and later rejects can queue
    // again.
    replies.swap(replies_);
    return replies;
}

}  // namespace radiohost
