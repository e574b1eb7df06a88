// SPDX-License-Identifier: MIT
// A deliberately broken driver for the Windows runner's own test: it
// answers like radiodriver.dll but gets the 32-bit calling convention wrong,
// in one of two ways chosen when it is built:
//   CALLEE_CLEANS_ENTRY      EntryPoint removes its own arguments
//   CALLEE_CLEANS_CALLBACKS  it calls the host's callbacks expecting them to
//                            remove theirs
// The runner must report either as a failure, even when the stack it leaves
// behind crashes the runner.
#include <stdint.h>

namespace {

#if defined(CALLEE_CLEANS_CALLBACKS)
using Send = void(__attribute__((stdcall)) *)(const char *, int32_t);
#else
using Send = void(__attribute__((cdecl)) *)(const char *, int32_t);
#endif

Send send = nullptr;

void SendFrame(const char *frame, int32_t length) {
    if (send != nullptr) {
        send(frame, length);
    }
}

}  // namespace

#if defined(CALLEE_CLEANS_ENTRY)
#  define WRONG_CALL __attribute__((stdcall))
#else
#  define WRONG_CALL __attribute__((cdecl))
#endif

extern "C" __declspec(dllexport) void WRONG_CALL
    EntryPoint(uint32_t operation, uintptr_t argument) {
    switch (operation) {
        case 0:
            SendFrame("FA00014250000;", 14);
            SendFrame("MD2;", 4);
            break;
        case 1: SendFrame("TX0;", 4); break;
        case 2: SendFrame("RX0;", 4); break;
        case 5:
            // The host hands its callback over as the request's integer.
            send = reinterpret_cast<Send>(argument);  // NOLINT(performance-no-int-to-ptr)
            break;
        default: break;
    }
}
