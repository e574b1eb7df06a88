// Where the frames that the driver hands over go: a serial line, or the
// simulated transceiver inside this process.
#pragma once

#include <string_view>

namespace radiohost {

class FrameSink {
public:
    FrameSink() = default;
    FrameSink(const FrameSink &) = delete;
    FrameSink &operator=(const FrameSink &) = delete;
    virtual ~FrameSink() = default;

    // Sends one frame, whole, after every frame sent before it. Throws
    // std::runtime_error naming the device and the reason.
    virtual void Send(std::string_view frame) = 0;
    // Returns once every byte sent has left.
    virtual void Drain() = 0;
};

}  // namespace radiohost
