// The tune path through the loaded libradiodriver.so, side by side with the
// encoders a host would otherwise write for the same frame, in one run; then
// the ratios, and the instructions of one frequency-only tune as callgrind
// counts them. Every variant hands its frame to the same no-op callback.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "instruction_count.h"
#include "radiodriver.h"

namespace {

EntryPointFn entry = nullptr;

extern "C" void RADIODRIVER_CALL DiscardFrame(const char *frame, int32_t length) {
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(length);
}

// Called through a pointer the compiler cannot see through, as the driver
// calls the host's callback.
SendBytesFn volatile sendFrame = &DiscardFrame;

// A spread of frequencies, so that no variant gets one value to predict.
uint32_t NextFrequency(uint32_t frequency) {
    return (frequency + 7'919'993U) % 1'000'000'000U;
}

// A tune whose mode was already sent: one frequency frame per call. The
// benchmark and the instruction count run the same loop body.
class FrequencyOnlyTuner {
public:
    FrequencyOnlyTuner() {
        record_.mode = 1;
        entry(SetFrequencyAndMode, reinterpret_cast<uintptr_t>(&record_));  // mode now sent
    }
    void Tune() {
        record_.frequencyHz = frequency_;
        entry(SetFrequencyAndMode, reinterpret_cast<uintptr_t>(&record_));
        frequency_ = NextFrequency(frequency_);
    }

private:
    RadioState record_{};
    uint32_t frequency_ = 14'250'000;
};

void DriverTuneFrequencyOnly(benchmark::State &state) {
    FrequencyOnlyTuner tuner;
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

BENCHMARK(DriverTuneFrequencyOnly);
BENCHMARK(DriverTuneWithModeChange);
BENCHMARK(SnprintfEncoder);
BENCHMARK(ToCharsEncoder);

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

// What callgrind runs: this many frequency-only tunes and nothing else.
constexpr std::string_view CountOption = "--count-frequency-only-tunes";
constexpr uint64_t CountedTunes = 100'000;
constexpr double InstructionGoal = 100.0;

void RunCountedTunes(uint64_t count) {
    FrequencyOnlyTuner tuner;
    for (uint64_t done = 0; done < count; ++done) {
        tuner.Tune();
    }
}

void PrintInstructionCount(const char *program) {
    std::string problem;
    const std::optional<double> instructions =
        InstructionsPerCall(program, std::string(CountOption), CountedTunes, problem);
    if (!instructions) {
        std::printf("DriverTuneFrequencyOnly instructions per tune: not counted: %s\n",
                    problem.c_str());
        return;
    }
    std::printf("DriverTuneFrequencyOnly instructions per tune = %5.1f   goal <= %.0f  %s\n",
                *instructions, InstructionGoal,
                *instructions <= InstructionGoal ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char **argv) {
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

    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first.starts_with(CountOption) && first.size() > CountOption.size() &&
        first[CountOption.size()] == '=') {
        RunCountedTunes(std::strtoull(argv[1] + CountOption.size() + 1, nullptr, 10));
        dlclose(library);
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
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
    PrintInstructionCount(argv[0]);
    benchmark::Shutdown();
    dlclose(library);
    return 0;
}
