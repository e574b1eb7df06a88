// The transceiver's command frames: what each frame's bytes are.
// Everything here builds bytes in the caller's memory; nothing is allocated
// and nothing is sent.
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

// Writes exactly eleven ASCII digits, most significant first, no zero byte:
// the frequency's decimal value right-aligned with leading zeros. Below
// 1,000,000,000 Hz the first two digits are always "0"; a 32-bit value never
// needs more than ten, so the first digit is "0" for every input.
void FormatFrequencyDigits(char *destination, uint32_t frequencyHz);

// The radio's mode digit for a host mode code: 0 -> '1', 3 -> '4', 5 -> '5',
// every other value (1, 2, 4 and anything outside 0..5) -> '2'.
char ModeDigit(int32_t mode);

// "FA" + eleven digits + ";".
struct FrequencyFrame {
    explicit FrequencyFrame(uint32_t frequencyHz);
    char bytes[FrequencyFrameLength];
};

// "MD" + mode digit + ";".
struct ModeFrame {
    explicit ModeFrame(int32_t mode);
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
