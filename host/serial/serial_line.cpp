// SPDX-License-Identifier: MIT
#include "serial/serial_line.h"

#include <utility>

#include "base/errors.h"

namespace radiohost {
namespace {

constexpr std::string_view Writing = "cannot write to";
constexpr std::string_view Draining = "cannot drain";
constexpr std::string_view KeyRisk = "; they may key the transmitter, so nothing was sent";

// How long one wait for the line's queue to empty lasts.
constexpr int DrainSliceMilliseconds = 10;

std::string StalledWrite(const std::string &waited) {
    return "the line took no data for " + waited;
}

}  // namespace

SerialLine::SerialLine(std::string device, int32_t terminator, const Patience &patience)
    : device_(std::move(device)), patience_(patience), terminator_(terminator) {}

void SerialLine::Open(const LineSettings &settings) {
    if (const ErrorCode error = OpenDevice(); error != 0) {
        // Nothing was opened, so nothing on the device changed (opening a
        // serial port raises DTR and RTS until they are lowered).
        try {
            if (InUseElsewhere(error)) {
                ThrowBusy(ErrorText(error));
            }
            ThrowFailure("cannot open", error);
        } catch (const LineError &failure) {
            throw LineNotOpened(failure.what());
        }
    }
    try {
        TakeForThisProgram();
        // Setting the speed may raise DTR and RTS again: they go down after.
        Configure(settings);
        LowerModemLines();
        FinishOpening(settings);
    } catch (...) {
        Release();
        throw;
    }
}

void SerialLine::Configure(const LineSettings &settings) {
    if (const ErrorCode error = ReadSettings(); error != 0) {
        if (const std::string notALine = NotALine(error); !notALine.empty()) {
            ThrowUnusable(notALine);
        }
        ThrowFailure("cannot read the settings of", error);
    }
    if (const ErrorCode error = WriteSettings(settings); error != 0) {
        ThrowFailure("cannot configure", error);
    }
    // A device may accept settings it did not all take: read back and compare.
    if (const ErrorCode error = ReadBackSettings(); error != 0) {
        ThrowFailure("cannot read back the settings of", error);
    }
    if (!TookSettings()) {
        ThrowUnusable("it did not take the settings " + Describe(settings) +
                      std::string(SettingsAlsoChecked()));
    }
}

void SerialLine::LowerModemLines() {
    // On many radio interfaces DTR or RTS keys the transmitter: they are
    // lowered, and read back, before any frame is sent.
    const ModemReply lowered = LowerModemLinesCalls();
    if (lowered.answer == ModemAnswer::Failed) {
        ThrowKeyRisk("cannot lower DTR and RTS on", ErrorText(lowered.error));
    }
    if (lowered.answer == ModemAnswer::NoModemLines) {
        return;
    }
    RaisedModemLines raised;
    const ModemReply read = ReadModemLines(raised);
    if (read.answer == ModemAnswer::Failed) {
        ThrowKeyRisk("cannot read back DTR and RTS on", ErrorText(read.error));
    }
    if (read.answer != ModemAnswer::Done) {
        // A device without modem lines neither drives nor reports them; one
        // that drove them but cannot report them must at least hold them low
        // in its settings.
        if (lowered.answer == ModemAnswer::Done && !SettingsHoldModemLinesLow()) {
            ThrowKeyRisk("cannot use", "it cannot report DTR and RTS, and reads them back enabled");
        }
        return;
    }
    if (raised.dtr || raised.rts) {
        const char *names = raised.dtr && raised.rts ? "DTR and RTS" : raised.dtr ? "DTR" : "RTS";
        ThrowKeyRisk("cannot use", std::string(names) + " stayed raised after lowering");
    }
}

void SerialLine::Send(std::string_view frame) {
    // Only a byte can end a frame: a terminator outside 1 to 255 (none, or
    // an error's -1) sends nothing.
    if ((cut_ || followsCut_) && terminator_ > 0 && terminator_ < 256) {
        const char end = static_cast<char>(terminator_);
        WriteRememberingCut(std::string_view(&end, 1));
        cut_ = false;
    }
    followsCut_ = false;
    WriteRememberingCut(frame);
}

void SerialLine::WriteRememberingCut(std::string_view bytes) {
    size_t done = 0;
    try {
        WriteAll(bytes, done);
    } catch (...) {
        cut_ = cut_ || done > 0;
        undrained_ = undrained_ || done > 0;
        throw;
    }
    undrained_ = undrained_ || done > 0;
}

void SerialLine::Drain() {
    WaitForTheQueue();
    while (true) {
        const ErrorCode error = FinalDrain();
        if (error == 0) {
            undrained_ = false;
            return;
        }
        if (!Interrupted(error)) {
            ThrowFailure(Draining, error);
        }
        GiveWayToPatience(Draining);
        FailPastTheBound(Draining, "it did not finish within " + patience_.BoundText());
    }
}

void SerialLine::WaitForTheQueue() {
    while (true) {
        size_t queued = 0;
        if (const ErrorCode error = QueuedBytes(queued); error != 0) {
            if (NotSupported(error)) {
                return;
            }
            ThrowFailure(Draining, error);
        }
        if (queued == 0) {
            return;
        }
        const std::string count = std::to_string(queued);
        GiveWayToPatience(Draining, " with " + count + " bytes not yet sent");
        FailPastTheBound(Draining, count + " bytes still not sent after " + patience_.BoundText());
        WaitSlice(patience_.WaitMilliseconds(DrainSliceMilliseconds));
    }
}

void SerialLine::Discard() noexcept {
    // After a drain that finished every byte has left, and there is nothing
    // to discard; on a pseudo-terminal a flush would then take frames that
    // went out from under its reader.
    if (!undrained_ && !cut_) {
        return;
    }
    DiscardQueued();
    cut_ = true;
    undrained_ = false;
}

void SerialLine::ThrowLineError(std::string_view what, const std::string &reason) const {
    throw LineError(std::string(what) + " " + device_ + ": " + reason);
}

void SerialLine::ThrowFailure(std::string_view what, ErrorCode error) const {
    ThrowLineError(what, ErrorText(error));
}

void SerialLine::ThrowUnusable(const std::string &why) const {
    ThrowLineError("cannot use", why);
}

void SerialLine::ThrowBusy(const std::string &detail) const {
    ThrowUnusable("busy, in use by another program (" + detail + ")");
}

void SerialLine::ThrowKeyRisk(std::string_view what, const std::string &reason) const {
    ThrowLineError(what, reason + std::string(KeyRisk));
}

void SerialLine::ThrowWriteFailure(ErrorCode error) const {
    ThrowFailure(Writing, error);
}

void SerialLine::ThrowWriteFailure(const std::string &reason) const {
    ThrowLineError(Writing, reason);
}

void SerialLine::GiveWayToPatience(std::string_view what, const std::string &detail) const {
    if (patience_.Exhausted()) {
        throw LineWaitEnded(std::string(what) + " " + device_ + ": " + patience_.Why() + detail);
    }
}

void SerialLine::FailPastTheBound(std::string_view what, const std::string &reason) {
    if (patience_.PastBound()) {
        stalled_ = true;
        ThrowLineError(what, reason);
    }
}

void SerialLine::ThrowStalledWrite(Patience::Clock::duration waited) {
    stalled_ = true;
    ThrowLineError(Writing, StalledWrite(DurationText(waited)));
}

void SerialLine::GiveWayWhileWriting() {
    GiveWayToPatience(Writing);
    FailPastTheBound(Writing, StalledWrite(patience_.BoundText()));
}

void SerialLine::GiveWayWhileTheLineIsFull() {
    GiveWayToPatience(Writing, " while the line took no more data");
    FailPastTheBound(Writing, StalledWrite(patience_.BoundText()));
}

}  // namespace radiohost
