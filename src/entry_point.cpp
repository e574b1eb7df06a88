// SPDX-License-Identifier: MIT
// EntryPoint: the driver's only export, its three words of state, and what
// each operation does with them.
//
// The host owns everything the driver touches: the record, the buffers, the
// callbacks. Where a broken obligation is visible (a null pointer, no
// callback), the operation returns without effect instead of crashing.

#include "frames.h"
#include "radiodriver.h"

namespace radiodriver {
namespace {

// Zero-initialised data: loading the library runs no code to set them.
constinit SendBytesFn sendCallback = nullptr;
constinit SignalFn signalCallback = nullptr;
constinit int32_t lastMode = 0;

// The record is the host's, with no alignment promised: read it byte by
// byte, little-endian.
uint32_t ReadLittleEndian32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8U) |
           (static_cast<uint32_t>(bytes[2]) << 16U) | (static_cast<uint32_t>(bytes[3]) << 24U);
}

void WriteLittleEndian32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8U);
    bytes[2] = static_cast<uint8_t>(value >> 16U);
    bytes[3] = static_cast<uint8_t>(value >> 24U);
}

constexpr uint32_t ModeOffset = 36;
constexpr uint32_t FrequencyOffset = 56;
static_assert(ModeOffset == offsetof(RadioState, mode));
static_assert(FrequencyOffset == offsetof(RadioState, frequencyHz));

// Looks the callback up for every frame: a callback that unregistered
// itself stops the rest of the operation instead of calling null.
bool Send(const char *frame, int32_t length) {
    const SendBytesFn send = sendCallback;
    if (send == nullptr) {
        return false;
    }
    send(frame, length);
    return true;
}

void SendFrequencyAndMode(const uint8_t *record) {
    if (record == nullptr) {
        return;
    }
    const FrequencyFrame frequency(ReadLittleEndian32(record + FrequencyOffset));
    if (!Send(frequency.bytes, FrequencyFrameLength)) {
        return;
    }
    // Read only now: the host may have changed its record in the callback.
    const auto mode = static_cast<int32_t>(ReadLittleEndian32(record + ModeOffset));
    if (mode == lastMode) {
        return;
    }
    const ModeFrame modeFrame(mode);
    if (Send(modeFrame.bytes, ShortFrameLength)) {
        lastMode = mode;
    }
}

void CopyPortSettings(char *destination) {
    if (destination == nullptr) {
        return;
    }
    for (int32_t index = 0; index < PortSettingsLength; ++index) {
        destination[index] = PortSettings[index];
    }
}

void StoreTerminator(uint8_t *destination) {
    if (destination == nullptr) {
        return;
    }
    WriteLittleEndian32(destination, static_cast<uint32_t>(Terminator));
}

void CallSignal() {
    const SignalFn signal = signalCallback;
    if (signal != nullptr) {
        signal(1);
    }
}

template <typename Pointer>
Pointer ArgumentAs(uintptr_t argument) {
    return reinterpret_cast<Pointer>(argument);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace
}  // namespace radiodriver

extern "C" RADIODRIVER_EXPORT void RADIODRIVER_CALL EntryPoint(uint32_t operation,
                                                               uintptr_t argument) {
    using namespace radiodriver;
    switch (operation) {
        case SetFrequencyAndMode:
            SendFrequencyAndMode(ArgumentAs<const uint8_t *>(argument));
            break;
        case Transmit: {
            const TransmitFrame frame;
            Send(frame.bytes, ShortFrameLength);
            break;
        }
        case Receive: {
            const ReceiveFrame frame;
            Send(frame.bytes, ShortFrameLength);
            break;
        }
        case GetPortSettings: CopyPortSettings(ArgumentAs<char *>(argument)); break;
        case GetTerminator: StoreTerminator(ArgumentAs<uint8_t *>(argument)); break;
        case SetSendCallback: sendCallback = ArgumentAs<SendBytesFn>(argument); break;
        case SetSignalCallback: signalCallback = ArgumentAs<SignalFn>(argument); break;
        case RaiseSignal: CallSignal(); break;
        default:  // Ignored8, Ignored9 and every code above 9
            break;
    }
}
