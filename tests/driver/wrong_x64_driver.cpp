// SPDX-License-Identifier: MIT
// A deliberately broken x64 driver for the Windows runner's own test: it
// answers like radiodriver.dll, with the same frames, but breaks one
// obligation of x64 code, chosen when it is built:
//   CLOBBERS_NONVOLATILE_REGISTERS  EntryPoint returns with rsi and xmm6
//                                   changed, as code written for the System V
//                                   convention does (there they are scratch)
//   MISALIGNS_CALLBACK_STACK        the host's callbacks are entered with the
//                                   stack 8 bytes off 16-byte alignment
//   HAS_NO_UNWIND_DATA              built without unwind data (its CMake
//                                   target says so): no exception of the
//                                   host's can pass through EntryPoint
// The runner must name the broken obligation and fail.
#include "frames.h"
#include "radiodriver.h"

#if !defined(__x86_64__)
#  error "an x64 driver"
#endif

namespace {

SendBytesFn sendCallback = nullptr;
SignalFn signalCallback = nullptr;
int32_t lastMode = 0;

uint32_t ReadLittleEndian32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8U) |
           (static_cast<uint32_t>(bytes[2]) << 16U) | (static_cast<uint32_t>(bytes[3]) << 24U);
}

}  // namespace

#if defined(MISALIGNS_CALLBACK_STACK)
// CallMisaligned(callback, first, second): with its own unwind data and the
// home area, but rsp % 16 == 0 at the callback's entry instead of 8.
extern "C" void CallMisaligned(uintptr_t callback, uintptr_t first, uintptr_t second);
asm(R"(
    .text
    .globl CallMisaligned
    .def CallMisaligned; .scl 2; .type 32; .endef
    .seh_proc CallMisaligned
CallMisaligned:
    subq $48, %rsp
    .seh_stackalloc 48
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    movq %r8, %rdx
    callq *%rax
    addq $48, %rsp
    ret
    .seh_endproc
)");
#endif

namespace {

template <typename Callback>
uintptr_t AsInteger(Callback callback) {
    return reinterpret_cast<uintptr_t>(callback);
}

void CallSend(SendBytesFn send, const char *frame, int32_t length) {
#if defined(MISALIGNS_CALLBACK_STACK)
    CallMisaligned(AsInteger(send), AsInteger(frame), static_cast<uintptr_t>(length));
#else
    send(frame, length);
#endif
}

void CallSignal(SignalFn signal) {
#if defined(MISALIGNS_CALLBACK_STACK)
    CallMisaligned(AsInteger(signal), 1, 0);
#else
    signal(1);
#endif
}

bool Send(const char *frame, int32_t length) {
    const SendBytesFn send = sendCallback;
    if (send == nullptr) {
        return false;
    }
    CallSend(send, frame, length);
    return true;
}

void SendFrequencyAndMode(const uint8_t *record) {
    if (record == nullptr) {
        return;
    }
    const radiodriver::FrequencyFrame frequency(ReadLittleEndian32(record + 56));
    if (!Send(frequency.bytes, radiodriver::FrequencyFrameLength)) {
        return;
    }
    const auto mode = static_cast<int32_t>(ReadLittleEndian32(record + 36));
    if (mode == lastMode) {
        return;
    }
    const radiodriver::ModeFrame modeFrame(mode);
    if (Send(modeFrame.bytes, radiodriver::ShortFrameLength)) {
        lastMode = mode;
    }
}

void RaiseSignalNow() {
    const SignalFn signal = signalCallback;
    if (signal != nullptr) {
        CallSignal(signal);
    }
}

template <typename Pointer>
Pointer ArgumentAs(uintptr_t argument) {
    return reinterpret_cast<Pointer>(argument);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

extern "C" void Answer(uint32_t operation, uintptr_t argument) {
    switch (operation) {
        case SetFrequencyAndMode:
            SendFrequencyAndMode(ArgumentAs<const uint8_t *>(argument));
            break;
        case Transmit:
            Send(radiodriver::TransmitFrame().bytes, radiodriver::ShortFrameLength);
            break;
        case Receive: Send(radiodriver::ReceiveFrame().bytes, radiodriver::ShortFrameLength); break;
        case GetPortSettings:
            if (char *destination = ArgumentAs<char *>(argument); destination != nullptr) {
                __builtin_memcpy(destination, radiodriver::PortSettings,
                                 radiodriver::PortSettingsLength);
            }
            break;
        case GetTerminator:
            if (auto *destination = ArgumentAs<uint8_t *>(argument); destination != nullptr) {
                const uint8_t terminator[4] = {radiodriver::Terminator, 0, 0, 0};
                __builtin_memcpy(destination, terminator, sizeof terminator);
            }
            break;
        case SetSendCallback: sendCallback = ArgumentAs<SendBytesFn>(argument); break;
        case SetSignalCallback: signalCallback = ArgumentAs<SignalFn>(argument); break;
        case RaiseSignal: RaiseSignalNow(); break;
        default: break;
    }
}

#if defined(CLOBBERS_NONVOLATILE_REGISTERS)
// Answer keeps whatever it finds in rsi and xmm6, so the host gets back
// these values instead of its own.
// Top-level assembly ends in .text, where the compiler expects to be.
asm(R"(
    .section .drectve
    .ascii " -export:\"EntryPoint\""
    .text
    .globl EntryPoint
    .def EntryPoint; .scl 2; .type 32; .endef
EntryPoint:
    xorl %esi, %esi
    pcmpeqb %xmm6, %xmm6
    jmp Answer
)");
#else
extern "C" __declspec(dllexport) void EntryPoint(uint32_t operation, uintptr_t argument) {
    Answer(operation, argument);
}
#endif
