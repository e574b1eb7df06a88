// A serial device driven through termios: raw, no flow control, set from
// the driver's line settings and checked by reading them back.
#pragma once

#include <string>

#include "frame_sink.h"
#include "line_settings.h"

namespace radiohost {

class SerialLine final : public FrameSink {
public:
    // Opens and configures the device; throws std::runtime_error naming the
    // device and the reason ("cannot open /dev/ttyUSB0: Permission denied").
    SerialLine(const std::string &device, const LineSettings &settings);
    ~SerialLine() override;

    void Send(std::string_view frame) override;
    void Drain() override;

private:
    void Configure(const LineSettings &settings);
    void LowerModemLines();
    [[noreturn]] void Fail(const std::string &what, int error) const;

    std::string device_;
    int descriptor_ = -1;
};

}  // namespace radiohost
