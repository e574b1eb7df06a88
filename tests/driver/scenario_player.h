// SPDX-License-Identifier: MIT
// Plays a driver scenario against a loaded EntryPoint and writes down what
// the host saw: every frame handed over (by which callback), every signal,
// every byte the driver wrote into the host's memory. Every harness that
// loads the library (dlopen on Linux, LoadLibrary under Wine) plays the same
// table and compares transcripts.
#pragma once

#include <stdint.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "radiodriver.h"

namespace scenarios {

// What the harness passes as EntryPoint's argument in one step.
enum class Argument {
    Value,              // Step::value as it is (0 is a null pointer)
    Record,             // a RadioState at a 4-byte aligned address
    MisalignedRecord,   // the same record at an odd address
    Buffer,             // a 16-byte buffer for the port settings
    Integer,            // an int32_t at an odd address, with guard bytes around
    SendA,              // a send callback that writes "A <frame>"
    SendB,              // a second one, "B <frame>"
    SendRetuning,       // "R <frame>"; on a frequency frame it sets mode to Step::retuneMode
    SendUnregistering,  // "U <frame>"; then registers a null send callback
    Signal,             // a signal callback that writes "signal <value>"
};

struct Step {
    uint32_t operation;
    Argument argument = Argument::Value;
    uint32_t frequencyHz = 0;
    int32_t mode = 0;
    uintptr_t value = 0;
    int32_t retuneMode = 0;
};

struct Scenario {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

// Printable ASCII as it is, everything else as \xNN, so that a zero byte or
// a stray byte in a frame shows in the transcript.
inline std::string Escaped(const char *bytes, size_t length) {
    std::string text;
    for (size_t index = 0; index < length; ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        }
    }
    return text;
}

inline std::string Hex(const unsigned char *bytes, size_t length) {
    std::string text;
    for (size_t index = 0; index < length; ++index) {
        char pair[4];
        std::snprintf(pair, sizeof pair, index == 0 ? "%02x" : " %02x", bytes[index]);
        text += pair;
    }
    return text;
}

// The addresses handed to the driver for each callback argument. A harness
// may put checking stubs in front of the callbacks below.
struct CallbackAddresses {
    uintptr_t sendA;
    uintptr_t sendB;
    uintptr_t sendRetuning;
    uintptr_t sendUnregistering;
    uintptr_t signal;
};

// The callbacks get no context pointer, so the player's state is global:
// one scenario plays at a time.
struct PlayerState {
    EntryPointFn entry = nullptr;
    CallbackAddresses callbacks{};
    std::vector<std::string> *transcript = nullptr;
    unsigned char *record = nullptr;
    unsigned char *expectedRecord = nullptr;  // what the record must hold after the call
    int32_t retuneMode = 0;
    // Where each send callback's frame lay on the stack, for the
    // calling-convention check.
    std::vector<uintptr_t> sendFrames;
};

inline PlayerState &Player() {
    static PlayerState state;
    return state;
}

inline void Note(const char *who, const char *frame, int32_t length) {
    PlayerState &player = Player();
    player.sendFrames.push_back(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    if (length < 0 || length > 64) {
        player.transcript->push_back(std::string(who) + " bad length " + std::to_string(length));
        return;
    }
    player.transcript->push_back(std::string(who) + " " +
                                 Escaped(frame, static_cast<size_t>(length)));
}

constexpr size_t ModeOffset = offsetof(RadioState, mode);
constexpr size_t FrequencyOffset = offsetof(RadioState, frequencyHz);

inline void PutLittleEndian32(unsigned char *bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        *bytes++ = static_cast<unsigned char>(value >> shift);
    }
}

extern "C" {
inline void RADIODRIVER_CALL SendA(const char *frame, int32_t length) {
    Note("A", frame, length);
}
inline void RADIODRIVER_CALL SendB(const char *frame, int32_t length) {
    Note("B", frame, length);
}
inline void RADIODRIVER_CALL SendRetuning(const char *frame, int32_t length) {
    Note("R", frame, length);
    PlayerState &player = Player();
    if (length > 0 && frame[0] == 'F' && player.record != nullptr) {
        PutLittleEndian32(player.record + ModeOffset, static_cast<uint32_t>(player.retuneMode));
        PutLittleEndian32(player.expectedRecord + ModeOffset,
                          static_cast<uint32_t>(player.retuneMode));
    }
}
inline void RADIODRIVER_CALL SendUnregistering(const char *frame, int32_t length) {
    Note("U", frame, length);
    Player().entry(SetSendCallback, 0);
}
inline void RADIODRIVER_CALL SignalHost(int32_t value) {
    Player().transcript->push_back("signal " + std::to_string(value));
}
}

template <typename Function>
uintptr_t AsArgument(Function function) {
    return reinterpret_cast<uintptr_t>(function);
}

inline CallbackAddresses PlainCallbacks() {
    return {AsArgument(&SendA), AsArgument(&SendB), AsArgument(&SendRetuning),
            AsArgument(&SendUnregistering), AsArgument(&SignalHost)};
}

// A record with a known pattern around the two fields; after the call every
// byte must still be what the host put there.
inline void PlayRecordStep(const Step &step, size_t offset) {
    PlayerState &player = Player();
    alignas(8) unsigned char memory[sizeof(RadioState) + 16];
    for (size_t index = 0; index < sizeof memory; ++index) {
        memory[index] = static_cast<unsigned char>(0xC5 ^ index);
    }
    unsigned char *record = memory + offset;
    PutLittleEndian32(record + ModeOffset, static_cast<uint32_t>(step.mode));
    PutLittleEndian32(record + FrequencyOffset, step.frequencyHz);
    unsigned char expected[sizeof memory];
    std::memcpy(expected, memory, sizeof memory);
    player.record = record;
    player.expectedRecord = expected + offset;
    player.retuneMode = step.retuneMode;

    player.entry(step.operation, reinterpret_cast<uintptr_t>(record));
    if (std::memcmp(expected, memory, sizeof memory) != 0) {
        player.transcript->push_back("record written: " + Hex(memory, sizeof memory));
    }
    player.record = nullptr;
    player.expectedRecord = nullptr;
}

inline void PlayBufferStep(const Step &step) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    Player().entry(step.operation, reinterpret_cast<uintptr_t>(buffer));
    Player().transcript->push_back("buffer " + Escaped(buffer, sizeof buffer));
}

inline void PlayIntegerStep(const Step &step) {
    alignas(4) unsigned char bytes[8];
    std::memset(bytes, 0xEE, sizeof bytes);
    Player().entry(step.operation, reinterpret_cast<uintptr_t>(bytes + 1));
    Player().transcript->push_back("integer " + Hex(bytes, sizeof bytes));
}

inline void PlayStep(const Step &step) {
    PlayerState &player = Player();
    switch (step.argument) {
        case Argument::Value: player.entry(step.operation, step.value); break;
        case Argument::Record: PlayRecordStep(step, 4); break;
        case Argument::MisalignedRecord: PlayRecordStep(step, 5); break;
        case Argument::Buffer: PlayBufferStep(step); break;
        case Argument::Integer: PlayIntegerStep(step); break;
        case Argument::SendA: player.entry(step.operation, player.callbacks.sendA); break;
        case Argument::SendB: player.entry(step.operation, player.callbacks.sendB); break;
        case Argument::SendRetuning:
            player.entry(step.operation, player.callbacks.sendRetuning);
            break;
        case Argument::SendUnregistering:
            player.entry(step.operation, player.callbacks.sendUnregistering);
            break;
        case Argument::Signal: player.entry(step.operation, player.callbacks.signal); break;
    }
}

// Plays every step against a freshly loaded library's EntryPoint, handing
// over the callbacks at these addresses.
inline std::vector<std::string> Play(EntryPointFn entry, const Scenario &scenario,
                                     const CallbackAddresses &callbacks = PlainCallbacks()) {
    std::vector<std::string> transcript;
    PlayerState &player = Player();
    player.entry = entry;
    player.callbacks = callbacks;
    player.transcript = &transcript;
    player.sendFrames.clear();
    for (const Step &step : scenario.steps) {
        PlayStep(step);
    }
    player.transcript = nullptr;
    return transcript;
}

}  // namespace scenarios
