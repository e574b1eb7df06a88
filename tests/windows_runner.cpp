// Plays the scenario table against radiodriver.dll, loaded with LoadLibrary
// as a Windows host loads it: fresh for every scenario (FreeLibrary unloads
// it, so the next LoadLibrary maps it anew), once looked up by name and once
// by ordinal 1. Also checks the 32-bit calling convention. Runs under Wine
// and ends with the line "N passed, M failed".
//
//   windows_runner [LIBRARY]   (default radiodriver.dll, beside the runner)
#include <windows.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "driver_scenarios.h"

namespace {

// The header's convention is caller-cleans on 32-bit x86, for the entry
// point and both callback types.
using CallerCleansEntry = void(__attribute__((cdecl)) *)(uint32_t, uintptr_t);
using CallerCleansSend = void(__attribute__((cdecl)) *)(const char *, int32_t);
using CallerCleansSignal = void(__attribute__((cdecl)) *)(int32_t);
static_assert(std::is_same_v<EntryPointFn, CallerCleansEntry>);
static_assert(std::is_same_v<SendBytesFn, CallerCleansSend>);
static_assert(std::is_same_v<SignalFn, CallerCleansSignal>);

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
            const std::vector<std::string> seen = scenarios::Play(driver.Entry(), scenario);
            Check(seen == scenario.expected,
                  what + "\n  expected:" + Joined(scenario.expected) + "\n  seen:" + Joined(seen));
        }
        Check(GetModuleHandleA(LibraryName) == nullptr, what + ": still loaded after FreeLibrary");
    }
}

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
    CheckCallingConvention();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
