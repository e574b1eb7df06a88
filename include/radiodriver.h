/* SPDX-License-Identifier: MIT */
/*
 * radiodriver.h - the contract between a host program and the radio driver.
 *
 * The driver is a dynamic library (radiodriver.dll on 32-bit x86 and on x64
 * Windows, libradiodriver.so on Linux) that turns a host's requests into the
 * transceiver's ASCII command frames and hands each frame's bytes to a
 * callback of the host's. The host owns the serial line: it writes the bytes
 * it is handed, configures the line from the settings text the driver
 * reports, and keeps the wanted radio state in a record of its own.
 *
 * The library exports exactly one function, EntryPoint (undecorated, export
 * ordinal 1 on Windows). A host loads the library at run time and looks it up:
 *
 *     HMODULE lib = LoadLibraryA("radiodriver.dll");
 *     EntryPointFn entry = (EntryPointFn)GetProcAddress(lib, "EntryPoint");
 *
 *     void *lib = dlopen("./libradiodriver.so", RTLD_NOW | RTLD_LOCAL);
 *     EntryPointFn entry = (EntryPointFn)dlsym(lib, "EntryPoint");
 *
 * This header is plain C and may be included from C and C++. It declares
 * types only; nothing here needs to be linked.
 */
#ifndef RADIODRIVER_H
#define RADIODRIVER_H

#include <stddef.h>
#include <stdint.h>

/*
 * RADIODRIVER_CALL - the calling convention of EntryPoint and of both
 * callback types.
 *
 * On 32-bit x86 it is caller-cleans (cdecl): arguments on the stack, the
 * first at the lowest address, and the caller removes them after the call.
 * A callback declared callee-cleans (__stdcall, WINAPI, CALLBACK) corrupts
 * the stack; declare host callbacks with RADIODRIVER_CALL. On other targets
 * the platform's one C convention applies and the macro is empty.
 *
 * On x64 Windows that one convention is the system's: the first four
 * arguments in rcx, rdx, r8 and r9, a 32-byte home area that the caller
 * reserves above the return address, the stack aligned to 16 bytes at every
 * call, and rbx, rbp, rdi, rsi, r12 to r15 and xmm6 to xmm15 unchanged
 * across a call. The driver keeps all of it, in EntryPoint and at each
 * callback, and carries unwind data (.pdata and .xdata) for EntryPoint, so
 * that an exception raised in a callback unwinds through it to a handler of
 * the host's. A 32-bit value (the operation code, a callback's int32_t)
 * travels in the low half of its register; the upper half is undefined and
 * the side that receives the value ignores it.
 *
 * A host may define RADIODRIVER_CALL before including this header, for a
 * compiler this header does not know; it must still mean caller-cleans.
 */
#ifndef RADIODRIVER_CALL
#  if defined(_MSC_VER) && defined(_M_IX86)
#    define RADIODRIVER_CALL __cdecl
#  elif defined(__GNUC__) && defined(__i386__)
#    define RADIODRIVER_CALL __attribute__((cdecl))
#  else
#    define RADIODRIVER_CALL
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * DriverOp - the operation codes, EntryPoint's first argument.
 *
 * The code is compared as an unsigned 32-bit number: any value above 9
 * (negative codes included) is ignored without any effect. Each code's
 * argument is EntryPoint's second argument, a pointer-sized integer
 * (uintptr_t: 32 bits on 32-bit x86, 64 bits on x64); the host converts its
 * pointer or callback to it.
 */
typedef enum DriverOp {
    /* Argument: const RadioState *, owned by the host, read only during the
     * call (never written, never kept). Sends the frequency frame
     * "FA" + eleven digits + ";" on every call; then, if the record's mode
     * differs from the mode last sent, the mode frame "MD" + digit + ";".
     * The mode is read after the frequency frame's callback has returned.
     * Needs a send callback. NULL record: nothing happens. */
    SetFrequencyAndMode = 0,
    /* Argument: ignored. Sends "TX0;" (key the transmitter), every call.
     * Needs a send callback. */
    Transmit = 1,
    /* Argument: ignored. Sends "RX0;" (back to receive), every call.
     * Needs a send callback. */
    Receive = 2,
    /* Argument: char *, a host buffer of at least 11 writable bytes. Receives
     * "4800,N,8,2" (speed, parity, data bits, stop bits) and one zero byte;
     * no other byte is written. Callable at any time. NULL: nothing happens. */
    GetPortSettings = 3,
    /* Argument: int32_t *, a host integer. Receives 59, the code of ";" that
     * ends every frame (all four bytes are written). Callable at any time.
     * NULL: nothing happens. */
    GetTerminator = 4,
    /* Argument: SendBytesFn, or NULL to unregister. Replaces any earlier send
     * callback; sends nothing and calls nothing. */
    SetSendCallback = 5,
    /* Argument: SignalFn, or NULL to unregister. Replaces any earlier signal
     * callback; calls nothing. */
    SetSignalCallback = 6,
    /* Argument: ignored. Calls the signal callback once with the value 1. */
    RaiseSignal = 7,
    /* Argument: ignored. Does nothing. */
    Ignored8 = 8,
    /* Argument: ignored. Does nothing. */
    Ignored9 = 9
} DriverOp;

/*
 * SendBytesFn - the host's byte-sending callback, called once per frame from
 * inside EntryPoint, frequency frame before mode frame.
 *
 *   frame:  the frame's first byte. Owned by the driver and valid only until
 *           the callback returns; a host that writes later copies it first.
 *           Never NULL. Not zero-terminated; ";" is its last byte and occurs
 *           nowhere else.
 *   length: the frame's exact length in bytes, 14 or 4.
 *
 * The driver neither confirms nor repeats a send: there is no result.
 */
typedef void(RADIODRIVER_CALL *SendBytesFn)(const char *frame, int32_t length);

/*
 * SignalFn - the host's one-integer callback, called once per RaiseSignal
 * from inside EntryPoint, always with the value 1. What 1 means is the host's.
 */
typedef void(RADIODRIVER_CALL *SignalFn)(int32_t value);

/*
 * RadioState - the host's record of the wanted radio state.
 *
 * The host owns and lays out the record; the driver reads exactly two
 * fields at fixed byte offsets and never writes it. The reserved bytes
 * are the host's to use. The driver reads both fields byte by byte, so the
 * record needs no particular alignment. The record holds no pointer: its
 * layout, the offsets 36 and 56 and its 60 bytes are the same on 32-bit x86
 * and on x64, and the checks below hold on both.
 */
typedef struct RadioState {
    uint8_t hostOwned0[36];
    /* Byte 36: the wanted mode code, little-endian. Mapped to the radio's
     * mode digit: 0 -> "1", 3 -> "4", 5 -> "5", every other value -> "2". */
    int32_t mode;
    uint8_t hostOwned1[16];
    /* Byte 56: the wanted frequency in hertz, little-endian. The host keeps
     * it at 0 to 999,999,999 for the radio; larger values still give an
     * exact eleven-digit frame. */
    uint32_t frequencyHz;
} RadioState;

#if defined(__cplusplus)
#  define RADIODRIVER_STATIC_ASSERT(condition, message) static_assert(condition, message)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define RADIODRIVER_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else
#  define RADIODRIVER_CONCAT_(left, right) left##right
#  define RADIODRIVER_CONCAT(left, right) RADIODRIVER_CONCAT_(left, right)
#  define RADIODRIVER_STATIC_ASSERT(condition, message) \
    typedef char RADIODRIVER_CONCAT(radiodriver_static_assert_, __LINE__)[(condition) ? 1 : -1]
#endif

RADIODRIVER_STATIC_ASSERT(offsetof(RadioState, mode) == 36, "mode lies at byte 36");
RADIODRIVER_STATIC_ASSERT(offsetof(RadioState, frequencyHz) == 56, "frequencyHz lies at byte 56");
RADIODRIVER_STATIC_ASSERT(sizeof(RadioState) == 60, "the record ends after frequencyHz");
RADIODRIVER_STATIC_ASSERT(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "32-bit fields");
RADIODRIVER_STATIC_ASSERT(sizeof(uintptr_t) == sizeof(void *) &&
                              sizeof(uintptr_t) >= sizeof(SendBytesFn) &&
                              sizeof(uintptr_t) >= sizeof(SignalFn),
                          "the argument holds a pointer or a callback");
#if defined(_WIN64) || (defined(__x86_64__) && !defined(__ILP32__))
RADIODRIVER_STATIC_ASSERT(sizeof(uintptr_t) == 8, "the argument is 64 bits on x64");
#elif defined(_M_IX86) || defined(__i386__)
RADIODRIVER_STATIC_ASSERT(sizeof(uintptr_t) == 4, "the argument is 32 bits on 32-bit x86");
#endif

/*
 * EntryPoint - the library's only export.
 *
 *   operation: a DriverOp code, a 32-bit unsigned integer on every target;
 *              values above 9 are ignored.
 *   argument:  the operation's argument (see DriverOp), a pointer or a
 *              callback converted to uintptr_t (pointer-sized: 64 bits on
 *              x64), or anything when ignored.
 *
 * Returns nothing and reports no errors. Every operation is synchronous and
 * complete on return; callbacks run on the caller's thread, inside the call.
 * The driver keeps three words of state (the two callbacks and the mode last
 * sent, 0 at load); loading and unloading run no driver code, and a fresh
 * load starts from that initial state.
 *
 * The host's obligations, in the order in which they arise:
 *   1. Load the library and look up EntryPoint by name (or ordinal 1).
 *   2. Register a send callback before the first SetFrequencyAndMode,
 *      Transmit or Receive.
 *   3. Register a signal callback before the first RaiseSignal.
 *   4. GetPortSettings and GetTerminator need no callback, at any time.
 *   5. Pass a valid RadioState, a writable buffer of at least 11 bytes, a
 *      writable int32_t, as the operation asks.
 *   6. Keep frequencyHz below 1,000,000,000.
 *   7. Make one call at a time, from one thread at a time; a callback does
 *      not call EntryPoint.
 * A broken obligation that the driver can see (no callback registered, a
 * NULL argument) makes the operation return without any effect.
 */
typedef void(RADIODRIVER_CALL *EntryPointFn)(uint32_t operation, uintptr_t argument);

/* The export itself, for the library's own build and for hosts that link to
 * it directly. The library's build defines RADIODRIVER_EXPORT. */
#ifndef RADIODRIVER_EXPORT
#  define RADIODRIVER_EXPORT
#endif
RADIODRIVER_EXPORT void RADIODRIVER_CALL EntryPoint(uint32_t operation, uintptr_t argument);

#ifdef __cplusplus
}
#endif

#endif /* RADIODRIVER_H */
