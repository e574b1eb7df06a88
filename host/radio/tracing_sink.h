// SPDX-License-Identifier: MIT
// A frame sink in front of another: shows each frame as it goes out, in
// ASCII and hex with a timestamp, then passes it on unchanged. Shown first,
// so that the trace holds the frame a failed send was carrying.
#pragma once

#include <cstdio>

#include "radio/frame_sink.h"

namespace radiohost {

class TracingSink final : public FrameSink {
public:
    TracingSink(FrameSink &next, std::FILE *trace) : next_(next), trace_(trace) {}
    void Send(std::string_view frame) override;
    void Drain() override { next_.Drain(); }
    void Discard() noexcept override { next_.Discard(); }
    [[nodiscard]] bool CutFrame() const noexcept override { return next_.CutFrame(); }
    void FollowCutFrame() noexcept override { next_.FollowCutFrame(); }
    [[nodiscard]] bool Lost() noexcept override { return next_.Lost(); }

private:
    FrameSink &next_;
    std::FILE *trace_;
};

}  // namespace radiohost
