// SPDX-License-Identifier: MIT
// The host side of the driver contract: owns the RadioState, registers the
// callbacks, asks for the line settings, and runs commands through
// EntryPoint. Frames go to a FrameSink. It knows whether it has keyed the
// transmitter: a Transmit sent and no Receive completed since.
#pragma once

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "radio/frame_sink.h"
#include "radio/host_commands.h"
#include "radio/line_settings.h"
#include "radiodriver.h"

namespace radiohost {

class RadioHost final : public CommandTarget {
public:
    // Registers this host's callbacks with the driver. One host at a time:
    // the callbacks carry no context, so they find the host through a static.
    // The output gets what the commands show (settings, signals); notes go
    // to the notes stream. Without output (nullptr, as in the server, whose
    // replies carry what a command shows) nothing is shown.
    RadioHost(EntryPointFn entry, std::FILE *output, std::FILE *notes);
    ~RadioHost() override;

    // The driver's settings text, parsed; throws std::invalid_argument.
    [[nodiscard]] LineSettings QueryLineSettings() const;
    [[nodiscard]] std::string QuerySettingsText() const;
    [[nodiscard]] int32_t QueryTerminator() const;

    // From now on frames go to the sink. Must outlive the host's use of it.
    void Attach(FrameSink &sink) { sink_ = &sink; }
    // No sink from now on, until the next Attach: the one attached is going
    // away. No command may run until then.
    void Detach() { sink_ = nullptr; }

    // Runs one command; throws what the sink threw if a frame could not be
    // sent (LineError from a serial line).
    void Run(const Command &command) { Dispatch(*this, command); }

    // True from the moment a Transmit is asked for (even one that failed)
    // until a Receive has been sent whole.
    [[nodiscard]] bool Keyed() const { return keyed_; }

    // The radio's mode may not be what the driver last sent (the line was
    // opened again, and the radio may have been reset): the next tune sends
    // its mode frame whatever the driver remembers. A tune whose frames
    // failed does the same.
    void ForgetMode() {
        modeUnknown_ = true;
        modeOnLine_ = false;
    }
    // Whether the last tune's mode is the radio's: a mode frame went out
    // whole since the last ForgetMode, and no tune failed since. A first
    // tune in mode 0 sends none (the driver takes mode 0 as already set).
    [[nodiscard]] bool ModeOnLine() const { return modeOnLine_; }

    // The last tune asked for (a Tune command with its frequency and mode),
    // even one whose frames failed; nothing before the first.
    [[nodiscard]] std::optional<Command> LastTune() const;
    // The value the driver gave its signal callback during the last Signal;
    // nothing if it did not call back.
    [[nodiscard]] std::optional<int32_t> LastSignal() const { return lastSignal_; }

    void Tune(uint32_t frequencyHz, int32_t mode) override;
    void Transmit() override;
    void Receive() override;
    void Signal() override;
    void Settings() override;

private:
    static void RADIODRIVER_CALL SendFromDriver(const char *frame, int32_t length);
    static void RADIODRIVER_CALL SignalFromDriver(int32_t value);
    void Deliver(const char *frame, int32_t length);
    void Call(DriverOp operation, uintptr_t argument);
    void MakeTheDriverSendTheMode(uint32_t frequencyHz, int32_t mode);

    EntryPointFn entry_;
    std::FILE *output_;
    std::FILE *notes_;
    FrameSink *sink_ = nullptr;
    RadioState state_{};
    bool keyed_ = false;
    bool tuned_ = false;
    std::optional<int32_t> lastSignal_;
    // The next tune must send its mode frame.
    bool modeUnknown_ = false;
    bool modeOnLine_ = false;
    // Frames from the driver go nowhere (see MakeTheDriverSendTheMode).
    bool muted_ = false;
    int framesInCall_ = 0;
    // A failure inside a callback cannot unwind through the driver: it waits
    // here until EntryPoint has returned.
    std::exception_ptr sendFailure_;
};

}  // namespace radiohost
