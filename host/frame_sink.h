// Where the frames that the driver hands over go: a serial line, or the
// in-process radio.
#pragma once

#include <stdexcept>
#include <string_view>

namespace radiohost {

// A failure of the line itself (the device refused a write, went away, or
// stayed blocked): what was sent may not have arrived.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait on the line gave way (to a stop request, or to the deadline of a
// run that is ending) before the line had taken every byte. The line itself
// has not failed.
class LineWaitEnded : public LineError {
public:
    using LineError::LineError;
};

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
};

}  // namespace radiohost
