// SPDX-License-Identifier: MIT
// Where the frames that the driver hands over go: a serial line, or the
// in-process radio.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace radiohost {

class FrameSink {
public:
    FrameSink() = default;
    FrameSink(const FrameSink &) = delete;
    FrameSink &operator=(const FrameSink &) = delete;
    virtual ~FrameSink() = default;

    // Sends one frame, whole, after every frame sent before it. Throws
    // LineError naming the device and the reason.
    virtual void Send(std::string_view frame) = 0;
    // Returns once every byte sent has left; throws LineError.
    virtual void Drain() = 0;
    // Throws away what the line has taken but not yet sent, so that stale
    // frames never follow the next one; nothing to do on a sink that sends
    // at once. Best effort: a line that cannot discard keeps its bytes.
    virtual void Discard() noexcept {}
    // Whether the last frame may have been cut short (by a failure or a
    // discard) with nothing sent since to end it.
    [[nodiscard]] virtual bool CutFrame() const noexcept { return false; }
    // The line before this one (the same device, or another at its path)
    // was closed with a frame cut short: the next frame is preceded by
    // whatever ends one, so that the radio reads it whole.
    virtual void FollowCutFrame() noexcept {}
    // Whether the line has hung up or reported an error by itself, without
    // a write (a USB adapter reset or pulled, the far end of a
    // pseudo-terminal closed): nothing sent on it now would arrive. A look,
    // never a wait; false on a sink that cannot tell.
    [[nodiscard]] virtual bool Lost() noexcept { return false; }
};

}  // namespace radiohost
