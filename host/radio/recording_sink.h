// SPDX-License-Identifier: MIT
// A frame sink in front of another that keeps each frame the other took
// whole, for whoever follows what goes out to the radio (the server's
// watchers). A frame whose send failed is not kept: it may not have gone
// out. Keeps at most Capacity frames; the oldest go first.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "radio/frame_sink.h"

namespace radiohost {

class RecordingSink final : public FrameSink {
public:
    static constexpr size_t Capacity = 256;

    explicit RecordingSink(FrameSink &next) : next_(next) {}

    void Send(std::string_view frame) override {
        next_.Send(frame);
        if (sent_.size() == Capacity) {
            sent_.pop_front();
        }
        sent_.emplace_back(frame);
    }
    void Drain() override { next_.Drain(); }
    void Discard() noexcept override { next_.Discard(); }
    [[nodiscard]] bool CutFrame() const noexcept override { return next_.CutFrame(); }
    void FollowCutFrame() noexcept override { next_.FollowCutFrame(); }
    [[nodiscard]] bool Lost() noexcept override { return next_.Lost(); }

    // The frames sent since the last call, oldest first.
    std::vector<std::string> Take() {
        std::vector<std::string> taken(sent_.begin(), sent_.end());
        sent_.clear();
        return taken;
    }

private:
    FrameSink &next_;
    std::deque<std::string> sent_;
};

}  // namespace radiohost
