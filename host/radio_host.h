// The host side of the driver contract: owns the RadioState, registers the
// callbacks, asks for the line settings, and runs commands through
// EntryPoint. Frames go to a FrameSink.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "frame_sink.h"
#include "host_commands.h"
#include "line_settings.h"
#include "radiodriver.h"

namespace radiohost {

class RadioHost {
public:
    // Registers this host's callbacks with the driver. One host at a time:
    // the callbacks carry no context, so they find the host through a static.
    RadioHost(EntryPointFn entry, std::FILE *output);
    RadioHost(const RadioHost &) = delete;
    RadioHost &operator=(const RadioHost &) = delete;
    ~RadioHost();

    // The driver's settings text, parsed; throws std::invalid_argument.
    [[nodiscard]] LineSettings QueryLineSettings() const;
    [[nodiscard]] std::string QuerySettingsText() const;
    [[nodiscard]] int32_t QueryTerminator() const;

    // From now on frames go to the sink. Must outlive the host's use of it.
    void Attach(FrameSink &sink) { sink_ = &sink; }

    // Runs one command; throws std::runtime_error if a frame could not be sent.
    void Run(const Command &command);

private:
    static void RADIODRIVER_CALL SendFromDriver(const char *frame, int32_t length);
    static void RADIODRIVER_CALL SignalFromDriver(int32_t value);
    void Deliver(const char *frame, int32_t length);
    void Call(DriverOp operation, uintptr_t argument);

    EntryPointFn entry_;
    std::FILE *output_;
    FrameSink *sink_ = nullptr;
    RadioState state_{};
    // A failure inside a callback cannot unwind through the driver: it waits
    // here until EntryPoint has returned.
    std::exception_ptr sendFailure_;
};

}  // namespace radiohost
