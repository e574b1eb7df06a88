// SPDX-License-Identifier: MIT
// The in-process radio: a frame sink that needs no device. Every frame goes
// to a TransceiverModel inside radiohost, and each frame is printed with what
// the radio shows afterwards.
#pragma once

#include <cstdio>

#include "radio/frame_sink.h"
#include "simulated/transceiver_model.h"

namespace radiohost {

class InProcessRadio final : public FrameSink {
public:
    explicit InProcessRadio(std::FILE *output) : output_(output) {}
    void Send(std::string_view frame) override;
    // The lines printed so far reach the output: a reader of a server's
    // output sees each command's lines as it ends.
    void Drain() override { std::fflush(output_); }
    [[nodiscard]] const TransceiverModel &Model() const { return model_; }

private:
    std::FILE *output_;
    TransceiverModel model_;
};

}  // namespace radiohost
