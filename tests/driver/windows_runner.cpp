// SPDX-License-Identifier: MIT
// Plays the scenario table against radiodriver.dll, loaded with LoadLibrary
// as a Windows host loads it: fresh for every scenario (FreeLibrary unloads
// it, so the next LoadLibrary maps it anew), once looked up by name and once
// by ordinal 1. Also checks the calling convention: on 32-bit x86 that
// nobody removes arguments but the caller; on x64, on every call of the
// table, that EntryPoint keeps the non-volatile registers, that callbacks
// are entered on a 16-byte aligned stack with their 32-byte home area, and
// that the stack unwinds from a callback through EntryPoint to the host, so
// that an exception thrown in a callback reaches the host. Runs under Wine
// and ends with the line "N passed, M failed".
//
//   windows_runner [LIBRARY]   (default radiodriver.dll, beside the runner)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "driver/driver_scenarios.h"

#if defined(__x86_64__)
// The x64 checks, in assembly where C++ cannot say it.
//
// CheckedEntryPoint(operation, argument) calls checkedEntryTarget with the
// same arguments, with a known pattern in every non-volatile register, and
// sets a bit of changedRegisters for each one that differs afterwards. Its
// unwind data restores the host's own values when an exception passes.
//
// Each <callback>Checked stub is what the driver gets instead of the
// callback: it counts an entry whose stack is not 16-byte aligned (rsp % 16
// must be 8 at entry), fills the 32-byte home area above the return address
// (a driver that did not reserve it loses its own data), asks
// CheckUnwindFromCallback whether the unwinder can get from here back to
// CheckedEntryPoint, and calls the callback on an aligned stack.
extern "C" {
uintptr_t checkedEntryTarget = 0;
uint32_t changedRegisters = 0;
uint32_t misalignedCallbacks = 0;
// The stack pointer of the innermost CheckedEntryPoint at its call.
uintptr_t entryCallSite = 0;
void CheckedEntryPoint(uint32_t operation, uintptr_t argument);
extern const char CheckedEntryPointReturn[];
void CheckUnwindFromCallback();
void SendAChecked(const char *frame, int32_t length);
void SendBChecked(const char *frame, int32_t length);
void SendRetuningChecked(const char *frame, int32_t length);
void SendUnregisteringChecked(const char *frame, int32_t length);
void SignalHostChecked(int32_t value);
void ThrowingSend(const char *frame, int32_t length);
void ThrowingSignal(int32_t value);
void ThrowingSendChecked(const char *frame, int32_t length);
void ThrowingSignalChecked(int32_t value);
}

// The non-volatile registers, in the order of changedRegisters' bits.
constexpr const char *NonVolatileRegisters[] = {
    "rbx",  "rbp",  "rdi",  "rsi",   "r12",   "r13",   "r14",   "r15",   "xmm6",
    "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};

// Frame of CheckedEntryPoint below the eight pushes: the callee's home area
// (0..31), xmm6..xmm15 (32..191), the enclosing call's entryCallSite (192).
// Top-level assembly ends in .text, where the compiler expects to be.
asm(R"(
    .section .rdata,"dr"
    .p2align 4
entryXmmPatterns:
    .quad 0x0606060606060606, 0x6060606060606060
    .quad 0x0707070707070707, 0x7070707070707070
    .quad 0x0808080808080808, 0x8080808080808080
    .quad 0x0909090909090909, 0x9090909090909090
    .quad 0x1010101010101010, 0x0101010101010101
    .quad 0x1111111111111111, 0xF1F1F1F1F1F1F1F1
    .quad 0x1212121212121212, 0x2121212121212121
    .quad 0x1313131313131313, 0x3131313131313131
    .quad 0x1414141414141414, 0x4141414141414141
    .quad 0x1515151515151515, 0x5151515151515151
    .text

# Each general register with its pattern and its bit in changedRegisters.
    .macro for_each_gpr action
    \action rbx, 0xB0B0B0B0B0B0B0B0, 0
    \action rbp, 0xB1B1B1B1B1B1B1B1, 1
    \action rdi, 0xB2B2B2B2B2B2B2B2, 2
    \action rsi, 0xB3B3B3B3B3B3B3B3, 3
    \action r12, 0xB4B4B4B4B4B4B4B4, 4
    \action r13, 0xB5B5B5B5B5B5B5B5, 5
    \action r14, 0xB6B6B6B6B6B6B6B6, 6
    \action r15, 0xB7B7B7B7B7B7B7B7, 7
    .endm
    .macro load_gpr register, pattern, bit
    movabsq $\pattern, %\register
    .endm
    .macro compare_gpr register, pattern, bit
    movabsq $\pattern, %rax
    cmpq %rax, %\register
    je 1f
    orl $(1 << \bit), changedRegisters(%rip)
1:
    .endm
# xmm6 to xmm15: bits 8 to 17.
    .macro for_each_xmm action
    .irp number, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    \action \number
    .endr
    .endm
    .macro save_xmm number
    movaps %xmm\number, 32 + 16 * (\number - 6)(%rsp)
    .seh_savexmm %xmm\number, 32 + 16 * (\number - 6)
    .endm
    .macro restore_xmm number
    movaps 32 + 16 * (\number - 6)(%rsp), %xmm\number
    .endm
    .macro load_xmm number
    movdqu entryXmmPatterns + 16 * (\number - 6)(%rip), %xmm\number
    .endm
    .macro compare_xmm number
    movdqu entryXmmPatterns + 16 * (\number - 6)(%rip), %xmm0
    pcmpeqb %xmm\number, %xmm0
    pmovmskb %xmm0, %eax
    cmpl $0xFFFF, %eax
    je 1f
    orl $(1 << (\number + 2)), changedRegisters(%rip)
1:
    .endm

    .globl CheckedEntryPoint
    .def CheckedEntryPoint; .scl 2; .type 32; .endef
    .seh_proc CheckedEntryPoint
CheckedEntryPoint:
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rdi
    .seh_pushreg %rdi
    pushq %rsi
    .seh_pushreg %rsi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $200, %rsp
    .seh_stackalloc 200
    for_each_xmm save_xmm
    .seh_endprologue
    movq entryCallSite(%rip), %rax
    movq %rax, 192(%rsp)
    movq %rsp, entryCallSite(%rip)
    for_each_gpr load_gpr
    for_each_xmm load_xmm
    callq *checkedEntryTarget(%rip)
    .globl CheckedEntryPointReturn
CheckedEntryPointReturn:
    for_each_gpr compare_gpr
    for_each_xmm compare_xmm
    movq 192(%rsp), %rax
    movq %rax, entryCallSite(%rip)
    for_each_xmm restore_xmm
    addq $200, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbx
    popq %rbp
    ret
    .seh_endproc

# r11: the callback; rcx, rdx: its arguments; the stack as the driver left it.
    .def CallbackEntry; .scl 3; .type 32; .endef
    .seh_proc CallbackEntry
CallbackEntry:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    testb $15, %bpl
    jz 1f
    incl misalignedCallbacks(%rip)
1:
    movabsq $0x4541455241454D4F, %rax
    movq %rax, 16(%rbp)
    movq %rax, 24(%rbp)
    movq %rax, 32(%rbp)
    movq %rax, 40(%rbp)
    andq $-16, %rsp
    subq $64, %rsp
    movq %rcx, 32(%rsp)
    movq %rdx, 40(%rsp)
    movq %r11, 48(%rsp)
    callq CheckUnwindFromCallback
    movq 32(%rsp), %rcx
    movq 40(%rsp), %rdx
    callq *48(%rsp)
    movq %rbp, %rsp
    popq %rbp
    ret
    .seh_endproc

    .irp callback, SendA, SendB, SendRetuning, SendUnregistering, SignalHost, ThrowingSend, ThrowingSignal
    .globl \callback\()Checked
\callback\()Checked:
    leaq \callback(%rip), %r11
    jmp CallbackEntry
    .endr
)");

namespace {

// The stubs jump to the table's callbacks by name: keep them in the program.
[[gnu::used]] constexpr SendBytesFn StubTargets[] = {
    &scenarios::SendA, &scenarios::SendB, &scenarios::SendRetuning, &scenarios::SendUnregistering};
[[gnu::used]] constexpr SignalFn SignalStubTarget = &scenarios::SignalHost;

// What the last unwind from a callback found: empty when it reached the
// host's call of EntryPoint with the stack pointer the call had.
std::string unwindFailure;
int unwindFailures = 0;

std::string DescribeCode(DWORD64 address) {
    char text[MAX_PATH + 40];
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    // The system takes the code's address for a name.
    const auto *code = reinterpret_cast<LPCSTR>(address);  // NOLINT(performance-no-int-to-ptr)
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            code, &module) &&
        GetModuleFileNameA(module, path, sizeof path) != 0) {
        const char *name = std::strrchr(path, '\\');
        std::snprintf(text, sizeof text, "%s+0x%llx", name == nullptr ? path : name + 1,
                      static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module)));
    } else {
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    }
    return text;
}

// Walks the stack the way the system's exception dispatcher does: every
// frame above a callback belongs to a function that calls out, and such a
// function must have unwind data; a frame without it is taken for a leaf,
// and the walk goes astray from there.
std::string UnwindToHost() {
    CONTEXT context;
    RtlCaptureContext(&context);
    for (int depth = 0; depth < 16; ++depth) {
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function == nullptr) {
            return "no unwind data for the code at " + DescribeCode(context.Rip);
        }
        PVOID handlerData = nullptr;
        DWORD64 establisherFrame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context,
                         &handlerData, &establisherFrame, nullptr);
        if (context.Rip == reinterpret_cast<DWORD64>(CheckedEntryPointReturn)) {
            if (context.Rsp != entryCallSite) {
                return "the unwind reached the host with the wrong stack pointer";
            }
            return {};
        }
    }
    return "the unwind did not reach the host within 16 frames";
}

}  // namespace

extern "C" void CheckUnwindFromCallback() {
    std::string failure = UnwindToHost();
    if (!failure.empty()) {
        ++unwindFailures;
        if (unwindFailure.empty()) {
            unwindFailure = std::move(failure);
        }
    }
}

namespace {

struct ThrownFromCallback {
    int32_t argument;
};

}  // namespace

// They throw only where the unwinder can pass: elsewhere the walk has
// reported why it cannot, and Windows would end the runner instead of
// dispatching the exception (Wine's dispatcher may even get through).
extern "C" void ThrowingSend(const char * /*frame*/, int32_t length) {
    if (unwindFailures == 0) {
        throw ThrownFromCallback{length};
    }
}
extern "C" void ThrowingSignal(int32_t value) {
    if (unwindFailures == 0) {
        throw ThrownFromCallback{value};
    }
}
#endif  // __x86_64__

namespace {

#if defined(__i386__)
// The header's convention is caller-cleans on 32-bit x86, for the entry
// point and both callback types.
using CallerCleansEntry = void(__attribute__((cdecl)) *)(uint32_t, uintptr_t);
using CallerCleansSend = void(__attribute__((cdecl)) *)(const char *, int32_t);
using CallerCleansSignal = void(__attribute__((cdecl)) *)(int32_t);
static_assert(std::is_same_v<EntryPointFn, CallerCleansEntry>);
static_assert(std::is_same_v<SendBytesFn, CallerCleansSend>);
static_assert(std::is_same_v<SignalFn, CallerCleansSignal>);
#endif

const char *LibraryName = "radiodriver.dll";

int passed = 0;
int failed = 0;

void Check(bool ok, const std::string &what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += "\n    " + line;
    }
    return text;
}

class LoadedDriver {
public:
    explicit LoadedDriver(bool byOrdinal) : module_(LoadLibraryA(LibraryName)) {
        if (module_ == nullptr) {
            std::printf("cannot load %s: error %lu\n", LibraryName, GetLastError());
            return;
        }
        const FARPROC address = byOrdinal ? GetProcAddress(module_, MAKEINTRESOURCEA(1))
                                          : GetProcAddress(module_, "EntryPoint");
        // Through an integer: GCC warns of a cast between function types.
        entry_ = reinterpret_cast<EntryPointFn>(  // NOLINT(performance-no-int-to-ptr)
            reinterpret_cast<uintptr_t>(address));
    }
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;
    ~LoadedDriver() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    [[nodiscard]] EntryPointFn Entry() const { return entry_; }

private:
    HMODULE module_;
    EntryPointFn entry_ = nullptr;
};

#if defined(__x86_64__)
std::string ChangedRegisterNames(uint32_t changed) {
    std::string names;
    for (uint32_t bit = 0; bit < std::size(NonVolatileRegisters); ++bit) {
        if ((changed & (1U << bit)) != 0) {
            names += std::string(names.empty() ? "" : " ") + NonVolatileRegisters[bit];
        }
    }
    return names;
}

scenarios::CallbackAddresses CheckedCallbacks() {
    return {scenarios::AsArgument(&SendAChecked), scenarios::AsArgument(&SendBChecked),
            scenarios::AsArgument(&SendRetuningChecked),
            scenarios::AsArgument(&SendUnregisteringChecked),
            scenarios::AsArgument(&SignalHostChecked)};
}

EntryPointFn CheckingEntry(EntryPointFn entry) {
    checkedEntryTarget = reinterpret_cast<uintptr_t>(entry);
    changedRegisters = 0;
    misalignedCallbacks = 0;
    unwindFailures = 0;
    unwindFailure.clear();
    return &CheckedEntryPoint;
}

std::string Callbacks(uint32_t count) {
    return std::to_string(count) + (count == 1 ? " callback" : " callbacks");
}

// The x64 obligations over every call since CheckingEntry.
void CheckX64Calls(const std::string &what) {
    Check(changedRegisters == 0, what + ": EntryPoint changed non-volatile registers: " +
                                     ChangedRegisterNames(changedRegisters));
    Check(misalignedCallbacks == 0, what + ": " + Callbacks(misalignedCallbacks) +
                                        " entered with the stack not 16-byte aligned");
    Check(unwindFailures == 0,
          what + ": cannot unwind from a callback through EntryPoint to the host (" +
              Callbacks(static_cast<uint32_t>(unwindFailures)) + "): " + unwindFailure);
}

std::vector<std::string> PlayChecked(EntryPointFn entry, const scenarios::Scenario &scenario,
                                     const std::string &what) {
    std::vector<std::string> seen =
        scenarios::Play(CheckingEntry(entry), scenario, CheckedCallbacks());
    CheckX64Calls(what);
    return seen;
}
#endif

void RunTable(bool byOrdinal) {
    const char *lookup = byOrdinal ? "by ordinal 1" : "by name";
    for (const scenarios::Scenario &scenario : scenarios::DriverScenarios()) {
        const std::string what = std::string(scenario.name) + " (" + lookup + ")";
        {
            const LoadedDriver driver(byOrdinal);
            if (driver.Entry() == nullptr) {
                Check(false, what + ": EntryPoint not found");
                continue;
            }
#if defined(__x86_64__)
            const std::vector<std::string> seen = PlayChecked(driver.Entry(), scenario, what);
#else
            const std::vector<std::string> seen = scenarios::Play(driver.Entry(), scenario);
#endif
            Check(seen == scenario.expected,
                  what + "\n  expected:" + Joined(scenario.expected) + "\n  seen:" + Joined(seen));
        }
        Check(GetModuleHandleA(LibraryName) == nullptr, what + ": still loaded after FreeLibrary");
    }
}

// The loader moves a DLL whose preferred address is taken, as address space
// layout randomisation does on every load: the table again, by name, with
// that address reserved first, so that the driver runs where it was not
// linked to run.
void RunTableMoved() {
    const HMODULE first = LoadLibraryA(LibraryName);
    if (first == nullptr) {
        Check(false, "moved: cannot load the driver to find its address");
        return;
    }
    void *const preferred = first;
    FreeLibrary(first);
    void *const held = VirtualAlloc(preferred, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    Check(held == preferred, "moved: cannot reserve the driver's own address");
    if (held == nullptr) {
        return;
    }
    {
        const HMODULE moved = LoadLibraryA(LibraryName);
        Check(moved != nullptr && static_cast<void *>(moved) != preferred,
              "moved: the driver did not load at another address");
        if (moved != nullptr) {
            FreeLibrary(moved);
        }
    }
    RunTable(false);
    VirtualFree(held, 0, MEM_RELEASE);
}

#if defined(__i386__)
// Calls entry(operation, argument) the way a caller-cleans caller does and
// returns how far the stack pointer moved across the call: 0 unless the
// callee removed its own arguments.
int32_t StackMovedAcrossCall(EntryPointFn entry, uint32_t operation, uintptr_t argument) {
    int32_t moved = 0;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[argument]\n\t"
        "pushl %[operation]\n\t"
        "call *%[entry]\n\t"
        "addl $8, %%esp\n\t"
        "movl %%esp, %%eax\n\t"
        "subl %%esi, %%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(moved)
        : [entry] "b"(entry), [operation] "D"(operation), [argument] "c"(argument)
        : "edx", "esi", "memory", "cc");
    return moved;
}

void CheckCallingConvention() {
    const LoadedDriver driver(false);
    if (driver.Entry() == nullptr) {
        Check(false, "calling convention: EntryPoint not found");
        return;
    }
    std::vector<std::string> transcript;
    scenarios::Player().entry = driver.Entry();
    scenarios::Player().transcript = &transcript;

    alignas(4) unsigned char record[sizeof(RadioState)] = {};
    record[scenarios::ModeOffset] = 3;
    char buffer[16];
    int32_t terminator = 0;
    const struct {
        uint32_t operation;
        uintptr_t argument;
    } calls[] = {
        {SetSendCallback, scenarios::AsArgument(&scenarios::SendA)},
        {SetSignalCallback, scenarios::AsArgument(&scenarios::SignalHost)},
        {SetFrequencyAndMode, reinterpret_cast<uintptr_t>(record)},
        {Transmit, 0},
        {Receive, 0},
        {GetPortSettings, reinterpret_cast<uintptr_t>(buffer)},
        {GetTerminator, reinterpret_cast<uintptr_t>(&terminator)},
        {RaiseSignal, 0},
        {Ignored9, 0},
        {0xFFFFFFFFU, 0},
    };
    scenarios::Player().sendFrames.clear();
    for (const auto &call : calls) {
        Check(StackMovedAcrossCall(driver.Entry(), call.operation, call.argument) == 0,
              "EntryPoint removed its own arguments (callee-cleans) on operation " +
                  std::to_string(call.operation));
    }
    // SetFrequencyAndMode handed over two frames. Had the driver expected the
    // callback to remove its arguments, the second call would start 8 bytes
    // deeper than the first.
    const auto &frames = scenarios::Player().sendFrames;
    Check(frames.size() == 4 && frames[0] == frames[1],
          "send callbacks of one request start at different stack depths");
    Check(transcript.size() == 5 && transcript[4] == "signal 1",
          "callbacks ran as expected during the convention check" + Joined(transcript));
    scenarios::Player().transcript = nullptr;
}
#endif

#if defined(__x86_64__)
// An exception thrown in a callback passes through EntryPoint to the host's
// handler, from each kind of callback the driver makes; the driver answers
// as before afterwards.
void CheckExceptionsThroughEntryPoint() {
    const LoadedDriver driver(false);
    if (driver.Entry() == nullptr) {
        Check(false, "exceptions through EntryPoint: EntryPoint not found");
        return;
    }
    alignas(8) unsigned char record[sizeof(RadioState)] = {};
    scenarios::PutLittleEndian32(record + scenarios::FrequencyOffset, 14'250'000);
    scenarios::PutLittleEndian32(record + scenarios::ModeOffset, 1);
    const struct {
        const char *what;
        uint32_t registration;
        uintptr_t callback;
        uint32_t operation;
        uintptr_t argument;
    } throws[] = {
        {"the send callback of SetFrequencyAndMode", SetSendCallback,
         scenarios::AsArgument(&ThrowingSendChecked), SetFrequencyAndMode,
         reinterpret_cast<uintptr_t>(record)},
        {"the send callback of Transmit", SetSendCallback,
         scenarios::AsArgument(&ThrowingSendChecked), Transmit, 0},
        {"the signal callback", SetSignalCallback, scenarios::AsArgument(&ThrowingSignalChecked),
         RaiseSignal, 0},
    };
    const EntryPointFn entry = CheckingEntry(driver.Entry());
    for (const auto &attempt : throws) {
        entry(attempt.registration, attempt.callback);
        bool caught = false;
        try {
            entry(attempt.operation, attempt.argument);
        } catch (const ThrownFromCallback &) {
            caught = true;
        }
        if (unwindFailures != 0) {
            break;
        }
        Check(caught, std::string("an exception thrown in ") + attempt.what +
                          " did not reach the host's handler around EntryPoint");
    }
    CheckX64Calls("exceptions through EntryPoint");
    if (unwindFailures != 0) {
        return;
    }
    // The mode frame never went out, so the next tune sends it.
    const scenarios::Scenario after = {"after exceptions",
                                       {scenarios::Register(scenarios::A::SendA),
                                        scenarios::Tune(14'250'000, 1), scenarios::Op(Transmit)},
                                       {"A FA00014250000;", "A MD2;", "A TX0;"}};
    const std::vector<std::string> seen =
        PlayChecked(driver.Entry(), after, "after exceptions through EntryPoint");
    Check(seen == after.expected, "after exceptions through EntryPoint, the driver answers" +
                                      Joined(after.expected) + "\n  seen:" + Joined(seen));
}
#endif

// A driver that corrupts the stack crashes the runner; report that as a
// failure at once instead of waiting for a debugger.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS *exception) {
    std::printf("FAILED: crashed with exception %08lx at %p\n",
                exception->ExceptionRecord->ExceptionCode,
                exception->ExceptionRecord->ExceptionAddress);
    std::printf("%d passed, %d failed\n", passed, failed + 1);
    std::fflush(stdout);
    ExitProcess(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        LibraryName = argv[1];
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(ReportCrash);
    RunTable(false);
    RunTable(true);
    RunTableMoved();
#if defined(__i386__)
    CheckCallingConvention();
#else
    CheckExceptionsThroughEntryPoint();
#endif
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
