// Frame sinks that need no device: the simulated transceiver in this
// process, and a tracer that shows each frame before passing it on.
#pragma once

#include <cstdio>

#include "frame_sink.h"
#include "simulated_transceiver.h"

namespace radiohost {

// Hands every frame to a SimulatedTransceiver and prints the frame and what
// the radio shows afterwards.
class SimulatedRadio final : public FrameSink {
public:
    explicit SimulatedRadio(std::FILE *output) : output_(output) {}
    void Send(std::string_view frame) override;
    void Drain() override {}
    [[nodiscard]] const SimulatedTransceiver &Transceiver() const { return transceiver_; }

private:
    std::FILE *output_;
    SimulatedTransceiver transceiver_;
};

// Prints each frame as it goes out, in ASCII and hex with a timestamp, then
// passes it on.
class TracingSink final : public FrameSink {
public:
    TracingSink(FrameSink &next, std::FILE *trace) : next_(next), trace_(trace) {}
    void Send(std::string_view frame) override;
    void Drain() override { next_.Drain(); }

private:
    FrameSink &next_;
    std::FILE *trace_;
};

// "FA00014250000;" followed by its bytes in hex.
std::string Traced(std::string_view frame);

// One line per frame the radio received: the frame and the radio's state.
void PrintFrame(std::FILE *output, const SimulatedTransceiver::Frame &frame,
                const RadioDisplay &display);

}  // namespace radiohost
