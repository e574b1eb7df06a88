#include "frames.h"

namespace radiodriver {

namespace {

// "00" "01" ... "99": two digits per division halves the divisions, which
// are the cost of encoding a frequency.
constexpr char DigitPairs[201] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

}  // namespace

void FormatFrequencyDigits(char *destination, uint32_t frequencyHz) {
    uint32_t rest = frequencyHz;
    // Positions 10..1 in pairs from the right, then position 0 alone: a
    // 32-bit value has at most ten digits, so position 0 is always '0'.
    for (int32_t position = FrequencyDigitCount - 2; position > 0; position -= 2) {
        const uint32_t pair = (rest % 100U) * 2U;
        rest /= 100U;
        destination[position] = DigitPairs[pair];
        destination[position + 1] = DigitPairs[pair + 1U];
    }
    destination[0] = static_cast<char>('0' + rest);
}

char ModeDigit(int32_t mode) {
    switch (mode) {
        case 0: return '1';
        case 3: return '4';
        case 5: return '5';
        default: return '2';
    }
}

// Every byte is written exactly once; no zero-fill first.
FrequencyFrame::FrequencyFrame(
    uint32_t frequencyHz) {  // NOLINT(cppcoreguidelines-pro-type-member-init)
    bytes[0] = 'F';
    bytes[1] = 'A';
    FormatFrequencyDigits(bytes + 2, frequencyHz);
    bytes[FrequencyFrameLength - 1] = ';';
}

ModeFrame::ModeFrame(int32_t mode) : bytes{'M', 'D', ModeDigit(mode), ';'} {}

}  // namespace radiodriver
