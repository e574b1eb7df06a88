// SPDX-License-Identifier: MIT
// The tune path through the loaded libradiodriver.so, side by side with the
// encoders a host would otherwise write for the same frame, in one run; then
// the ratios, and the instructions of one frequency-only tune as callgrind
// counts them. Every variant hands its frame to the same no-op callback.
// Given the x64 radiodriver.dll (--windows-dll=PATH, or found where the win64
// preset builds it), the benchmark maps it into this process and times and
// counts its frequency-only tune the same way, in the Windows x64 convention.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instruction_count.h"
#include "pe_image.h"
#include "radiodriver.h"

// The Windows x64 convention, in which the DLL's EntryPoint is called and
// calls the host's callbacks back. Only an x86-64 machine runs the DLL.
#if defined(__x86_64__)
#  define WINDOWS_X64_CALL __attribute__((ms_abi))
#else
#  define WINDOWS_X64_CALL
#endif

namespace {

EntryPointFn entry = nullptr;

extern "C" void RADIODRIVER_CALL DiscardFrame(const char *frame, int32_t length) {
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(length);
}

// Called through a pointer the compiler cannot see through, as the driver
// calls the host's callback.
SendBytesFn volatile sendFrame = &DiscardFrame;

using WindowsEntryPointFn = void(WINDOWS_X64_CALL *)(uint32_t operation, uintptr_t argument);

WindowsEntryPointFn windowsEntry = nullptr;

// The DLL's send callback: DiscardFrame, in the DLL's convention.
extern "C" void WINDOWS_X64_CALL DiscardFrameWindows(const char *frame, int32_t length) {
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(length);
}

// A spread of frequencies, so that no variant gets one value to predict.
uint32_t NextFrequency(uint32_t frequency) {
    return (frequency + 7'919'993U) % 1'000'000'000U;
}

// A tune whose mode was already sent: one frequency frame per call, through
// either library's EntryPoint. The benchmark and the instruction count run
// the same loop body.
template <typename Entry>
class FrequencyOnlyTuner {
public:
    explicit FrequencyOnlyTuner(Entry entryPoint) : entry_(entryPoint) {
        record_.mode = 1;
        entry_(SetFrequencyAndMode, reinterpret_cast<uintptr_t>(&record_));  // mode now sent
    }
    void Tune() {
        record_.frequencyHz = frequency_;
        entry_(SetFrequencyAndMode, reinterpret_cast<uintptr_t>(&record_));
        frequency_ = NextFrequency(frequency_);
    }

private:
    Entry entry_;
    RadioState record_{};
    uint32_t frequency_ = 14'250'000;
};

template <typename Entry>
void TuneFrequencyOnly(benchmark::State &state, Entry entryPoint) {
    FrequencyOnlyTuner tuner(entryPoint);
    for (auto _ : state) {
        tuner.Tune();
    }
}

void DriverTuneWithModeChange(benchmark::State &state) {
    RadioState record{};
    uint32_t frequency = 14'250'000;
    for (auto _ : state) {
        record.frequencyHz = frequency;
        record.mode = record.mode == 1 ? 3 : 1;
        entry(SetFrequencyAndMode, reinterpret_cast<uintptr_t>(&record));
        frequency = NextFrequency(frequency);
    }
}

void SnprintfEncoder(benchmark::State &state) {
    uint32_t frequency = 14'250'000;
    for (auto _ : state) {
        char frame[16];
        std::snprintf(frame, sizeof frame, "FA%011u;", frequency);
        sendFrame(frame, 14);
        frequency = NextFrequency(frequency);
    }
}

void ToCharsEncoder(benchmark::State &state) {
    uint32_t frequency = 14'250'000;
    for (auto _ : state) {
        char digits[10];
        auto *const end = std::to_chars(digits, digits + sizeof digits, frequency).ptr;
        const auto count = static_cast<size_t>(end - digits);
        char frame[14] = {'F', 'A', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', ';'};
        std::memcpy(frame + 13 - count, digits, count);
        sendFrame(frame, 14);
        frequency = NextFrequency(frequency);
    }
}

// The x64 DLL's row beside the shared library's, when the DLL is there.
void RegisterBenchmarks() {
    benchmark::RegisterBenchmark("DriverTuneFrequencyOnly", TuneFrequencyOnly<EntryPointFn>, entry);
    if (windowsEntry != nullptr) {
        benchmark::RegisterBenchmark("DllX64TuneFrequencyOnly",
                                     TuneFrequencyOnly<WindowsEntryPointFn>, windowsEntry);
    }
    benchmark::RegisterBenchmark("DriverTuneWithModeChange", DriverTuneWithModeChange);
    benchmark::RegisterBenchmark("SnprintfEncoder", SnprintfEncoder);
    benchmark::RegisterBenchmark("ToCharsEncoder", ToCharsEncoder);
}

// Prints as usual and keeps each benchmark's time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved run reads cleanly.
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            nanoseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> nanoseconds;
};

void PrintRatio(const RecordingReporter &results, const char *subject, const char *baseline,
                double goal) {
    const auto find = [&results](const char *name) {
        const auto found = results.nanoseconds.find(name);
        return found == results.nanoseconds.end() ? 0.0 : found->second;
    };
    const double ratio = find(subject) / find(baseline);
    std::printf("%-26s / %-16s = %5.2f   goal <= %.2f  %s\n", subject, baseline, ratio, goal,
                ratio <= goal ? "met" : "NOT MET");
}

// What callgrind runs: this many frequency-only tunes and nothing else,
// through the shared library or through the x64 DLL.
constexpr std::string_view CountOption = "--count-frequency-only-tunes";
constexpr std::string_view CountDllOption = "--count-x64-dll-tunes";
constexpr std::string_view WindowsDllOption = "--windows-dll";
constexpr uint64_t CountedTunes = 100'000;
constexpr double InstructionGoal = 100.0;

// This program's own options; the rest are Google Benchmark's.
struct Options {
    std::string windowsDll;            // --windows-dll=PATH
    std::optional<uint64_t> tunes;     // --count-frequency-only-tunes=N
    std::optional<uint64_t> dllTunes;  // --count-x64-dll-tunes=N
};

// Out of line, so that the counted loop compiles as the timed loop does.
// (Inlined into main, which g++ optimises as run once, the loop's modulo
// became a division: four instructions fewer per tune than the timed loop.)
template <typename Entry>
[[gnu::noinline]] void RunCountedTunes(Entry entryPoint, uint64_t count) {
    FrequencyOnlyTuner tuner(entryPoint);
    for (uint64_t done = 0; done < count; ++done) {
        tuner.Tune();
    }
}

// What callgrind's runs do instead of the benchmarks.
bool RunCountedTunes(const Options &options) {
    if (options.tunes) {
        RunCountedTunes(entry, *options.tunes);
        return true;
    }
    if (windowsEntry == nullptr) {
        std::fprintf(stderr, "%s needs %s=PATH\n", std::string(CountDllOption).c_str(),
                     std::string(WindowsDllOption).c_str());
        return false;
    }
    RunCountedTunes(windowsEntry, options.dllTunes.value_or(0));
    return true;
}

void PrintInstructionCount(const char *name, const char *program,
                           const std::vector<std::string> &arguments, std::string_view option) {
    std::string problem;
    const std::optional<double> instructions =
        InstructionsPerCall(program, arguments, std::string(option), CountedTunes, problem);
    if (!instructions) {
        std::printf("%s instructions per tune: not counted: %s\n", name, problem.c_str());
        return;
    }
    std::printf("%s instructions per tune = %5.1f   goal <= %.0f  %s\n", name, *instructions,
                InstructionGoal, *instructions <= InstructionGoal ? "met" : "NOT MET");
}

// The value of `argument` when it is `--name=value`.
std::optional<std::string_view> OptionValue(std::string_view argument, std::string_view name) {
    if (argument.size() <= name.size() || !argument.starts_with(name) ||
        argument[name.size()] != '=') {
        return std::nullopt;
    }
    return argument.substr(name.size() + 1);
}

uint64_t ParseCount(std::string_view digits) {
    uint64_t count = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), count);
    return count;
}

// Takes this program's options out of argv, so that Google Benchmark sees
// only its own.
Options TakeOwnOptions(int &argc, char **argv) {
    Options options;
    int kept = 1;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (const auto path = OptionValue(argument, WindowsDllOption)) {
            options.windowsDll = *path;
        } else if (const auto count = OptionValue(argument, CountOption)) {
            options.tunes = ParseCount(*count);
        } else if (const auto dllCount = OptionValue(argument, CountDllOption)) {
            options.dllTunes = ParseCount(*dllCount);
        } else {
            argv[kept++] = argv[index];
        }
    }
    argc = kept;
    return options;
}

// The DLL named on the command line, else the one the win64 preset built in
// this source tree, if there is one; empty when there is none.
std::string ChooseWindowsDll(const Options &options) {
    if (!options.windowsDll.empty()) {
        return options.windowsDll;
    }
    std::error_code ignored;
    return std::filesystem::exists(RADIODRIVER_WIN64_DLL_PATH, ignored) ? RADIODRIVER_WIN64_DLL_PATH
                                                                        : "";
}

// Maps the DLL and sets windowsEntry to its EntryPoint, with the send
// callback registered; empty, after saying why, when it cannot be used.
std::unique_ptr<PeImage> LoadWindowsDll(const std::string &path) {
#if defined(__x86_64__)
    std::string problem;
    std::unique_ptr<PeImage> image = PeImage::Load(path, problem);
    if (!image) {
        std::fprintf(stderr, "cannot map %s: %s\n", path.c_str(), problem.c_str());
        return nullptr;
    }
    const PeImage::Export *const exported = image->FindExport("EntryPoint");
    if (exported == nullptr || exported->ordinal != 1) {
        std::fprintf(stderr, "cannot use %s: no EntryPoint at export ordinal 1\n", path.c_str());
        return nullptr;
    }
    windowsEntry = reinterpret_cast<WindowsEntryPointFn>(exported->address);
    windowsEntry(SetSendCallback, reinterpret_cast<uintptr_t>(&DiscardFrameWindows));
    return image;
#else
    std::fprintf(stderr, "cannot use %s: this machine does not run x86-64 code\n", path.c_str());
    return nullptr;
#endif
}

void PrintDllInstructionCount(const char *program, const std::string &dllPath) {
    if (windowsEntry == nullptr) {
        std::printf(
            "DllX64TuneFrequencyOnly instructions per tune: not counted: no x64 radiodriver.dll; "
            "build it with `cmake --preset win64 && cmake --build --preset win64 --target "
            "radiodriver`, then run this again (it looks in build/win64/bin) or give "
            "%s=PATH\n",
            std::string(WindowsDllOption).c_str());
        return;
    }
    PrintInstructionCount("DllX64TuneFrequencyOnly", program,
                          {std::string(WindowsDllOption) + "=" + dllPath}, CountDllOption);
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = TakeOwnOptions(argc, argv);
    const char *path = RADIODRIVER_LIBRARY_PATH;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    entry = reinterpret_cast<EntryPointFn>(dlsym(library, "EntryPoint"));
    if (entry == nullptr) {
        std::fprintf(stderr, "cannot use %s: no EntryPoint\n", path);
        return 1;
    }
    entry(SetSendCallback, reinterpret_cast<uintptr_t>(&DiscardFrame));
    const std::string dllPath = ChooseWindowsDll(options);
    const std::unique_ptr<PeImage> dll = dllPath.empty() ? nullptr : LoadWindowsDll(dllPath);
    if (!dllPath.empty() && !dll) {
        dlclose(library);
        return 1;
    }

    if (options.tunes || options.dllTunes) {
        const bool counted = RunCountedTunes(options);
        dlclose(library);
        return counted ? 0 : 1;
    }

    RegisterBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (dll) {
        std::printf("x64 radiodriver.dll: %s\n", dllPath.c_str());
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCost relative to the encoders a host would write (CPU time per frame):\n");
    PrintRatio(reporter, "DriverTuneFrequencyOnly", "SnprintfEncoder", 0.2);
    PrintRatio(reporter, "DriverTuneFrequencyOnly", "ToCharsEncoder", 1.0);
    PrintRatio(reporter, "DriverTuneWithModeChange", "SnprintfEncoder", 0.4);
    std::printf(
        "\nInstructions per frequency-only tune, the loop and the callback included "
        "(callgrind, %llu tunes less none):\n",
        static_cast<unsigned long long>(CountedTunes));
    PrintInstructionCount("DriverTuneFrequencyOnly", argv[0], {}, CountOption);
    PrintDllInstructionCount(argv[0], dllPath);
    std::printf(
        "The 32-bit radiodriver.dll is not counted: a 64-bit process cannot call it "
        "(see docs/benchmarks.md).\n");
    benchmark::Shutdown();
    dlclose(library);
    return 0;
}
