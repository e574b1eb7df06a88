// SPDX-License-Identifier: MIT
// The transceiver's command frames: what each frame's bytes are.
// Everything here builds bytes in the caller's memory; nothing is allocated
// and nothing is sent. All of it is inline: the tune path is a few dozen
// instructions, and a call per frame would be a fair share of them.
#pragma once

#include <stdint.h>

namespace radiodriver {

inline constexpr int32_t FrequencyFrameLength = 14;
inline constexpr int32_t ShortFrameLength = 4;
inline constexpr int32_t FrequencyDigitCount = 11;

// "4800,N,8,2" and its terminating zero: the 11 bytes a host receives.
inline constexpr int32_t PortSettingsLength = 11;
inline constexpr char PortSettings[PortSettingsLength] = {'4', '8', '0', '0', ',', 'N',
                                                          ',', '8', ',', '2', '\0'};

// The code of ";", the last byte of every frame.
inline constexpr int32_t Terminator = ';';

// The digits of 0..99 as pairs, the tens digit in the low byte: two digits
// per division halves the divisions, and a pair is one 16-bit load.
inline constexpr struct DigitPairTable {
    uint16_t pairs[100];
    constexpr DigitPairTable() : pairs{} {
        for (uint16_t value = 0; value < 100; ++value) {
            pairs[value] = static_cast<uint16_t>(('0' + value / 10) | (('0' + value % 10) << 8));
        }
    }
} DigitPairs;

// Writes exactly eleven ASCII digits, most significant first, no zero byte:
// the frequency's decimal value right-aligned with leading zeros. Below
// 1,000,000,000 Hz the first two digits are always "0"; a 32-bit value never
// needs more than ten, so the first digit is "0" for every input.
inline void FormatFrequencyDigits(char *destination, uint32_t frequencyHz) {
    uint32_t rest = frequencyHz;
    // Positions 10..1 in pairs from the right, then position 0 alone.
    for (int32_t position = FrequencyDigitCount - 2; position > 0; position -= 2) {
        // One two-byte store; the builtin never becomes a library call.
        __builtin_memcpy(destination + position, &DigitPairs.pairs[rest % 100U], 2);
        rest /= 100U;
    }
    destination[0] = static_cast<char>('0' + rest);
}

// The radio's mode digit for a host mode code: 0 -> '1', 3 -> '4', 5 -> '5',
// every other value (1, 2, 4 and anything outside 0..5) -> '2'.
inline char ModeDigit(int32_t mode) {
    switch (mode) {
        case 0: return '1';
        case 3: return '4';
        case 5: return '5';
        default: return '2';
    }
}

// "FA" + eleven digits + ";". Every byte is written exactly once; no
// zero-fill first.
struct FrequencyFrame {
    explicit FrequencyFrame(
        uint32_t frequencyHz) {  // NOLINT(cppcoreguidelines-pro-type-member-init)
        bytes[0] = 'F';
        bytes[1] = 'A';
        FormatFrequencyDigits(bytes + 2, frequencyHz);
        bytes[FrequencyFrameLength - 1] = ';';
    }
    char bytes[FrequencyFrameLength];
};

// "MD" + mode digit + ";".
struct ModeFrame {
    explicit ModeFrame(int32_t mode) : bytes{'M', 'D', ModeDigit(mode), ';'} {}
    char bytes[ShortFrameLength];
};

// "TX0;": key the transmitter.
struct TransmitFrame {
    char bytes[ShortFrameLength] = {'T', 'X', '0', ';'};
};

// "RX0;": back to receive.
struct ReceiveFrame {
    char bytes[ShortFrameLength] = {'R', 'X', '0', ';'};
};

}  // namespace radiodriver
