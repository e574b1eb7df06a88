// SPDX-License-Identifier: MIT
// Drives EntryPoint with call sequences decoded from the input and checks
// every frame against a model of the driver: length, terminator, digits,
// mode digit, and a mode frame exactly when the mode changed. Also checks
// that the driver writes nothing but what it should.
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include "driver/driver_model.h"
#include "radiodriver.h"

namespace {

void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "driver fault: %s\n", what);
        std::abort();
    }
}

// Reads the input front to back; past its end everything reads as zero.
class InputReader {
public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool Empty() const { return position_ >= size_; }
    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint32_t Word() {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= static_cast<uint32_t>(Byte()) << shift;
        }
        return value;
    }
    void Bytes(uint8_t *out, size_t count) {
        for (size_t index = 0; index < count; ++index) {
            out[index] = Byte();
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

// What the driver must hand over during the current call, in order.
struct Expectation {
    char frames[2][16];
    int32_t lengths[2];
    int count = 0;
    int seen = 0;
    int signals = 0;
    int signalsSeen = 0;

    void Add(const char *frame, int32_t length) {
        memcpy(frames[count], frame, static_cast<size_t>(length));
        lengths[count] = length;
        ++count;
    }
};

Expectation expectation;

// The model of the driver's three words of state.
bool sendRegistered = false;
bool signalRegistered = false;
int32_t lastMode = 0;

void CheckFrameShape(const char *frame, int32_t length) {
    Require(length == 14 || length == 4, "frame length is neither 14 nor 4");
    for (int32_t index = 0; index < length; ++index) {
        Require(frame[index] != '\0', "zero byte in a frame");
        Require((frame[index] == ';') == (index == length - 1), "\";\" not last, or not only last");
    }
    if (length == 14) {
        Require(frame[0] == 'F' && frame[1] == 'A', "14-byte frame is not FA");
        for (int index = 2; index < 13; ++index) {
            Require(frame[index] >= '0' && frame[index] <= '9', "FA frame digit is not a digit");
        }
    } else if (frame[0] == 'M') {
        Require(frame[1] == 'D' && radiodriver::testing::IsModelModeDigit(frame[2]),
                "bad mode frame");
    } else {
        Require(memcmp(frame, "TX0;", 4) == 0 || memcmp(frame, "RX0;", 4) == 0,
                "unknown 4-byte frame");
    }
}

extern "C" void RADIODRIVER_CALL CheckingSend(const char *frame, int32_t length) {
    Require(frame != nullptr, "null frame");
    CheckFrameShape(frame, length);
    Require(expectation.seen < expectation.count, "frame the model did not expect");
    const int index = expectation.seen++;
    Require(length == expectation.lengths[index] &&
                memcmp(frame, expectation.frames[index], static_cast<size_t>(length)) == 0,
            "frame differs from the model's");
}

extern "C" void RADIODRIVER_CALL CheckingSignal(int32_t value) {
    Require(value == 1, "signal value is not 1");
    Require(expectation.signalsSeen < expectation.signals, "signal the model did not expect");
    ++expectation.signalsSeen;
}

// The model's own settings text, with the terminating zero; its mode digits
// are the tests' (driver_model.h), not the driver's ModeDigit.
constexpr char ModelPortSettings[11] = {'4', '8', '0', '0', ',', 'N', ',', '8', ',', '2', '\0'};

void ExpectTune(uint32_t frequencyHz, int32_t mode) {
    if (!sendRegistered) {
        return;
    }
    // Every 32-bit frequency in exact decimal, eleven digits.
    char frame[16];
    std::snprintf(frame, sizeof frame, "FA%011u;", static_cast<unsigned>(frequencyHz));
    expectation.Add(frame, 14);
    if (mode != lastMode) {
        const char modeFrame[4] = {'M', 'D', radiodriver::testing::ModelModeDigit(mode), ';'};
        expectation.Add(modeFrame, 4);
        lastMode = mode;
    }
}

// Calls EntryPoint and checks the model's expectations were met exactly.
void Call(uint32_t operation, uintptr_t argument) {
    EntryPoint(operation, argument);
    Require(expectation.seen == expectation.count, "a frame the model expected was not sent");
    Require(expectation.signalsSeen == expectation.signals, "an expected signal was not raised");
    expectation = Expectation{};
}

// Brings the driver to the state of a fresh load, so that every input runs
// the same way alone or after others.
void Reset() {
    sendRegistered = true;
    EntryPoint(SetSendCallback, reinterpret_cast<uintptr_t>(&CheckingSend));
    if (lastMode != 0) {
        ExpectTune(0, 0);
        alignas(4) uint8_t record[sizeof(RadioState)] = {};
        Call(SetFrequencyAndMode, reinterpret_cast<uintptr_t>(record));
    }
    Call(SetSendCallback, 0);
    Call(SetSignalCallback, 0);
    sendRegistered = false;
    signalRegistered = false;
}

uint32_t OperationCode(InputReader &input) {
    const uint8_t selector = input.Byte();
    if (selector < 200) {
        return selector % 10U;
    }
    switch (selector % 5) {
        case 0: return 10;
        case 1: return UINT32_MAX;
        case 2: return 0x80000000U;
        case 3: return 0xFFFFFFF6U;
        default: return input.Word();
    }
}

void RunTune(InputReader &input, uint32_t operation) {
    alignas(8) uint8_t memory[sizeof(RadioState) + 8];
    const uint8_t shape = input.Byte();
    if (shape % 8 == 0) {
        if (operation == SetFrequencyAndMode) {
            Call(operation, 0);  // null record: nothing
        }
        return;
    }
    input.Bytes(memory, sizeof memory);
    uint8_t *record = memory + shape % 8;  // any alignment
    uint8_t before[sizeof memory];
    memcpy(before, memory, sizeof memory);
    if (operation == SetFrequencyAndMode) {
        uint32_t frequency = 0;
        uint32_t mode = 0;
        for (int index = 3; index >= 0; --index) {
            frequency = frequency << 8U | record[56 + index];
            mode = mode << 8U | record[36 + index];
        }
        ExpectTune(frequency, static_cast<int32_t>(mode));
    }
    Call(operation, reinterpret_cast<uintptr_t>(record));
    Require(memcmp(before, memory, sizeof memory) == 0, "the record was written");
}

void RunQuery(InputReader &input, uint32_t operation) {
    uint8_t buffer[24];
    memset(buffer, 0xA5, sizeof buffer);
    const uint8_t offset = input.Byte() % 9;
    if (offset == 8) {
        Call(operation, 0);  // null destination: nothing
        return;
    }
    Call(operation, reinterpret_cast<uintptr_t>(buffer + offset));
    for (size_t index = 0; index < sizeof buffer; ++index) {
        const size_t relative = index - offset;
        uint8_t expected = 0xA5;
        if (operation == GetPortSettings && index >= offset && relative < 11) {
            expected = static_cast<uint8_t>(ModelPortSettings[relative]);
        } else if (operation == GetTerminator && index >= offset && relative < 4) {
            expected = relative == 0 ? 59 : 0;
        }
        Require(buffer[index] == expected, "query wrote the wrong bytes");
    }
}

void RunOne(InputReader &input) {
    const uint32_t operation = OperationCode(input);
    switch (operation) {
        case SetFrequencyAndMode: RunTune(input, operation); return;
        case Transmit:
        case Receive:
            if (sendRegistered) {
                expectation.Add(operation == Transmit ? "TX0;" : "RX0;", 4);
            }
            Call(operation, input.Word());
            return;
        case GetPortSettings:
        case GetTerminator: RunQuery(input, operation); return;
        case SetSendCallback:
            sendRegistered = input.Byte() % 4 != 0;
            Call(operation, sendRegistered ? reinterpret_cast<uintptr_t>(&CheckingSend) : 0);
            return;
        case SetSignalCallback:
            signalRegistered = input.Byte() % 4 != 0;
            Call(operation, signalRegistered ? reinterpret_cast<uintptr_t>(&CheckingSignal) : 0);
            return;
        case RaiseSignal:
            expectation.signals = signalRegistered ? 1 : 0;
            Call(operation, input.Word());
            return;
        default:
            // Ignored codes, with arguments that would be harmful if used:
            // a record, a buffer or a wild value.
            if (input.Byte() % 2 == 0) {
                RunTune(input, operation);
            } else {
                Call(operation, input.Word());
            }
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reset();
    InputReader input(data, size);
    for (int calls = 0; calls < 256 && !input.Empty(); ++calls) {
        RunOne(input);
    }
    return 0;
}
