// SPDX-License-Identifier: MIT
#include "radio/radio_host.h"

#include <cstdint>
#include <stdexcept>

#include "base/note.h"

namespace radiohost {
namespace {

RadioHost *activeHost = nullptr;

template <typename Pointer>
uintptr_t AsArgument(Pointer pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

}  // namespace

RadioHost::RadioHost(EntryPointFn entry, std::FILE *output, std::FILE *notes)
    : entry_(entry), output_(output), notes_(notes) {
    if (activeHost != nullptr) {
        throw std::logic_error("only one RadioHost may be active");
    }
    activeHost = this;
    entry_(SetSendCallback, AsArgument(&SendFromDriver));
    entry_(SetSignalCallback, AsArgument(&SignalFromDriver));
}

RadioHost::~RadioHost() {
    entry_(SetSendCallback, 0);
    entry_(SetSignalCallback, 0);
    activeHost = nullptr;
}

std::string RadioHost::QuerySettingsText() const {
    // The driver writes 11 bytes; the rest stays zero, so the text ends
    // even if a driver forgot its terminating zero.
    char buffer[32] = {};
    entry_(GetPortSettings, AsArgument(buffer));
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

LineSettings RadioHost::QueryLineSettings() const {
    return ParseLineSettings(QuerySettingsText());
}

int32_t RadioHost::QueryTerminator() const {
    int32_t terminator = 0;
    entry_(GetTerminator, AsArgument(&terminator));
    return terminator;
}

void RadioHost::Tune(uint32_t frequencyHz, int32_t mode) {
    const bool first = !tuned_;
    tuned_ = true;
    if (modeUnknown_) {
        MakeTheDriverSendTheMode(frequencyHz, mode);
    }
    state_.frequencyHz = frequencyHz;
    state_.mode = mode;
    framesInCall_ = 0;
    try {
        Call(SetFrequencyAndMode, AsArgument(&state_));
    } catch (...) {
        // The driver took the mode as sent whether its frame arrived or not.
        modeUnknown_ = true;
        modeOnLine_ = false;
        throw;
    }
    modeUnknown_ = false;
    // The frequency frame, then the mode frame if the driver sent one.
    if (framesInCall_ >= 2) {
        modeOnLine_ = true;
    }
    // The driver's mode memory starts at 0 with every run (every load), so
    // a first tune in mode 0 sends the frequency alone.
    if (first && mode == 0 && framesInCall_ < 2) {
        if (output_ != nullptr) {
            std::fflush(output_);
        }
        WriteNote(notes_,
                  "note: no mode frame was sent: this run's first tune is in mode 0, which the "
                  "driver takes as already set; the radio keeps its mode (tune in another mode "
                  "first to set mode 0)");
    }
}

// The driver sends a mode frame only for a mode other than the last it
// sent, and has no way to forget it: a tune in another mode whose frames go
// nowhere makes the next tune's mode new to it.
void RadioHost::MakeTheDriverSendTheMode(uint32_t frequencyHz, int32_t mode) {
    state_.frequencyHz = frequencyHz;
    state_.mode = mode == INT32_MAX ? mode - 1 : mode + 1;
    muted_ = true;
    entry_(SetFrequencyAndMode, AsArgument(&state_));
    muted_ = false;
}

void RadioHost::Transmit() {
    // Keyed from the request on: a Transmit that failed half-way may still
    // have keyed the radio.
    keyed_ = true;
    Call(DriverOp::Transmit, 0);
}

void RadioHost::Receive() {
    Call(DriverOp::Receive, 0);
    keyed_ = false;
}

std::optional<Command> RadioHost::LastTune() const {
    if (!tuned_) {
        return std::nullopt;
    }
    return Command{Command::Kind::Tune, state_.frequencyHz, state_.mode};
}

void RadioHost::Signal() {
    lastSignal_.reset();
    Call(RaiseSignal, 0);
}

void RadioHost::Settings() {
    if (output_ == nullptr) {
        return;
    }
    const std::string text = QuerySettingsText();
    std::fprintf(output_, "line settings: %s (%s)\n", text.c_str(),
                 Describe(ParseLineSettings(text)).c_str());
    const int32_t terminator = QueryTerminator();
    std::fprintf(output_, "terminator: %d", terminator);
    if (terminator > 32 && terminator < 127) {
        std::fprintf(output_, " (\"%c\")", static_cast<char>(terminator));
    }
    std::fprintf(output_, "\n");
}

void RadioHost::Call(DriverOp operation, uintptr_t argument) {
    entry_(operation, argument);
    if (sendFailure_) {
        std::exception_ptr failure;
        failure.swap(sendFailure_);
        std::rethrow_exception(failure);
    }
}

void RadioHost::Deliver(const char *frame, int32_t length) {
    // After a failed send, the rest of the request is dropped: the line is
    // in an unknown state and the caller will hear of the first failure.
    if (muted_ || sendFailure_ || sink_ == nullptr || frame == nullptr || length <= 0) {
        return;
    }
    ++framesInCall_;
    try {
        // The bytes are the driver's and valid only during this call; the
        // sink writes them out before returning.
        sink_->Send(std::string_view(frame, static_cast<size_t>(length)));
    } catch (...) {
        sendFailure_ = std::current_exception();
    }
}

void RADIODRIVER_CALL RadioHost::SendFromDriver(const char *frame, int32_t length) {
    if (activeHost != nullptr) {
        activeHost->Deliver(frame, length);
    }
}

void RADIODRIVER_CALL RadioHost::SignalFromDriver(int32_t value) {
    if (activeHost == nullptr) {
        return;
    }
    activeHost->lastSignal_ = value;
    if (activeHost->output_ != nullptr) {
        std::fprintf(activeHost->output_, "signal received: %d\n", value);
    }
}

}  // namespace radiohost
