// SPDX-License-Identifier: MIT
// The transceiver model: a transceiver in software, used by the in-process
// radio (InProcessRadio), the pseudo-terminal radio (PseudoTerminalRadio) and
// the tests. It takes the bytes a host writes to the line, in pieces of any
// size, splits them into frames at ";", and acts on the four frames it
// knows. Anything else it rejects as a radio does, by answering "?;". Its
// memory is bounded whatever it is fed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace radiohost {

struct RadioDisplay {
    uint64_t frequencyHz = 0;
    char modeDigit = 0;  // '1', '2', '4' or '5'; 0 until a mode frame arrives
    bool transmitting = false;

    bool operator==(const RadioDisplay &) const = default;
};

// "14,250,000 Hz  mode 2  receiving"
std::string Describe(const RadioDisplay &display);

class TransceiverModel {
public:
    // Longest frame accepted, terminator included; longer input is rejected
    // when its ";" arrives, and is not kept meanwhile.
    static constexpr size_t MaxFrameLength = 32;
    static constexpr std::string_view RejectReply = "?;";
    static constexpr size_t MaxPendingReplies = 4096;

    struct Frame {
        std::string text;  // as received (cut at MaxFrameLength), with its ";"
        bool accepted;
    };
    using FrameHandler = std::function<void(const Frame &frame, const RadioDisplay &display)>;

    // Feeds received bytes; calls the handler once per complete frame.
    void Receive(std::string_view bytes, const FrameHandler &handler = {});

    [[nodiscard]] const RadioDisplay &Display() const { return display_; }
    [[nodiscard]] uint64_t Accepted() const { return accepted_; }
    [[nodiscard]] uint64_t Rejected() const { return rejected_; }
    // What the radio answered since the last call ("?;" per rejected frame).
    std::string TakeReplies();

private:
    bool Apply(std::string_view frame);

    RadioDisplay display_;
    std::string pending_;
    bool overlong_ = false;
    uint64_t accepted_ = 0;
    uint64_t rejected_ = 0;
    std::string replies_;
};

// One line of output per frame the radio received, the frame and the
// radio's state: "TX0;             radio: 14,250,000 Hz  mode 2  transmitting".
std::string FrameLine(const TransceiverModel::Frame &frame, const RadioDisplay &display);

}  // namespace radiohost
