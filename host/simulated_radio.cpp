/*
 * Sinks for a radio that needs no device: SimulatedRadio feeds frames to its SimulatedTransceiver
 * and prints a line per completed frame, while TracingSink writes each outgoing frame with a
 * timestamp, flushes, then passes it on.
 */
#include "simulated_radio.h"

#include <sys/time.h>

#include <ctime>
#include <string>

namespace radiohost {

void PrintFrame(std::FILE *output, const SimulatedTransceiver::Frame &frame,
                const RadioDisplay &display) {
    if (frame.accepted) {
        std::fprintf(output, "%-16s radio: %s\n", frame.text.c_str(), Describe(display).c_str());
    } else {
        std::fprintf(output, "%-16s radio: rejected, answers \"?;\"\n", Traced(frame.text).c_str());
    }
}

void SimulatedRadio::Send(std::string_view frame) {
    transceiver_.Receive(
        frame, [this](const SimulatedTransceiver::Frame &received, const RadioDisplay &display) {
            PrintFrame(output_, received, display);
        });
}

std::string Traced(std::string_view frame) {
    std::string ascii;
    std::string hex;
    for (const char character : frame) {
        const auto byte = static_cast<unsigned char>(character);
        ascii += byte >= 0x20 && byte < 0x7F ? character : '.';
        char pair[4];
        // pair holds a space, two hex digits and the terminator; only the first byte has no
        // leading space, so "A;" gives "A;  [41 3B]".
        std::snprintf(pair, sizeof pair, "%s%02X", hex.empty() ? "" : " ", byte);
        hex += pair;
    }
    return ascii + "  [" + hex + "]";
}

void TracingSink::Send(std::string_view frame) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // Microseconds are printed as six zero-padded digits after the seconds, as in
    // "09:15:02.000417".
    std::fprintf(trace_, "%s.%06ld  out  %s\n", clock, static_cast<long>(now.tv_usec),
                 Traced(frame).c_str());
    std::fflush(trace_);
    next_.Send(frame);
}

}  // namespace radiohost
