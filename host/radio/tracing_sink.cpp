// SPDX-License-Identifier: MIT
#include "radio/tracing_sink.h"

#include <chrono>
#include <ctime>

#include "radio/frame_text.h"

namespace radiohost {

void TracingSink::Send(std::string_view frame) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The fraction of the current second in microseconds: 12.0345 s past the epoch's second gives
    // 34500, printed by %06ld as "034500" after the seconds.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            now.time_since_epoch() % std::chrono::seconds(1))
                            .count();
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::fprintf(trace_, "%s.%06ld  out  %s\n", clock, static_cast<long>(micros),
                 AsciiAndHex(frame).c_str());
    // Flushed before the frame is passed on, so the line is already in the trace when next_.Send
    // fails.
    std::fflush(trace_);
    next_.Send(frame);
}

}  // namespace radiohost
