// SPDX-License-Identifier: MIT
// The radio's serial line, as every operating system gives it: opened for
// this program alone, set from the driver's line settings, with its modem
// lines (DTR and RTS, which key the transmitter on many radio interfaces)
// lowered and checked before any frame is sent. Made per operating system
// (serial_line_posix.cpp, serial_line_windows.cpp) on what every line shares
// (serial_line.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/patience.h"
#include "radio/frame_sink.h"
#include "radio/line_settings.h"

namespace radiohost {

// What every serial line does alike, whatever system it runs on: the order
// of opening, the modem-line rule, the drain, a frame that a failure cut
// short, and every message. Each system's line makes the system calls
// below and says what their answers mean.
//
// Each frame goes out whole and in order, and a frame that a failure or a
// discard cut short is ended by the driver's terminator before the next
// one, so that the radio rejects the fragment and reads that frame whole.
//
// A wait gives way to the patience (LineWaitEnded), or fails once the
// patience's bound has passed (LineError): the line took no data in the
// time one command may hold it.
class SerialLine : public FrameSink {
public:
    void Send(std::string_view frame) final;
    // Waits for the bytes still queued in short steps, so that the wait
    // gives way as the patience says; the system's own drain then returns
    // at once.
    void Drain() final;
    // What was dropped is not known (a pseudo-terminal counts no queue at
    // all): if anything was sent since the last drain, the next frame is
    // taken to follow a cut one.
    void Discard() noexcept final;
    [[nodiscard]] bool CutFrame() const noexcept final { return cut_; }
    void FollowCutFrame() noexcept final { followsCut_ = true; }
    // Asks the system whether the device hung up or failed (LineHungUp).
    [[nodiscard]] bool Lost() noexcept final { return LineHungUp(); }

    // A system's error number (errno, GetLastError()); 0 is none.
    using ErrorCode = unsigned long;

protected:
    // What a device answered when asked to lower or to report its modem
    // lines.
    enum class ModemAnswer {
        Done,
        // Refused in the way that shows it has no modem lines at all, so
        // nothing to key a transmitter (only ever an answer to lowering).
        NoModemLines,
        // Refused as a feature it does not have; it may still have lines.
        NotSupported,
        Failed,
    };
    struct ModemReply {
        ModemAnswer answer = ModemAnswer::Done;
        ErrorCode error = 0;  // Failed: why
    };
    struct RaisedModemLines {
        bool dtr = false;
        bool rts = false;
    };

    SerialLine(std::string device, int32_t terminator, const Patience &patience);

    // Opens the device and prepares it: takes it for this program alone,
    // sets the line and reads it back, lowers the modem lines and reads them
    // back, then whatever the system adds. Closes it again and throws
    // LineError naming the device and the reason if any step fails
    // (LineNotOpened if the device could not be opened at all). Each
    // system's constructor calls it.
    void Open(const LineSettings &settings);

    [[nodiscard]] const std::string &Device() const { return device_; }
    [[nodiscard]] const Patience &LinePatience() const { return patience_; }

    // Throw LineError "WHAT DEVICE: REASON".
    [[noreturn]] void ThrowLineError(std::string_view what, const std::string &reason) const;
    [[noreturn]] void ThrowFailure(std::string_view what, ErrorCode error) const;
    // "cannot use DEVICE: WHY"
    [[noreturn]] void ThrowUnusable(const std::string &why) const;
    // The device is open in another program; detail says how we know.
    [[noreturn]] void ThrowBusy(const std::string &detail) const;
    [[noreturn]] void ThrowWriteFailure(ErrorCode error) const;
    [[noreturn]] void ThrowWriteFailure(const std::string &reason) const;
    // Throws LineWaitEnded once the patience is exhausted, naming what was
    // being done ("cannot write to") and why it ended.
    void GiveWayToPatience(std::string_view what, const std::string &detail = {}) const;
    // Throws LineError "WHAT DEVICE: REASON" once the patience's bound has
    // passed, and the line counts as stalled.
    void FailPastTheBound(std::string_view what, const std::string &reason);
    // The line took no data in time: throws LineError, and the line counts
    // as stalled.
    [[noreturn]] void ThrowStalledWrite(Patience::Clock::duration waited);
    // Both checks for a write ("cannot write to"), and for a write that
    // waits for room on the line.
    void GiveWayWhileWriting();
    void GiveWayWhileTheLineIsFull();
    // A wait failed because the line took no data: what it holds will not
    // go out, so releasing it must not wait for it.
    [[nodiscard]] bool Stalled() const { return stalled_; }
    // Every byte sent has left the line (the last drain finished, nothing
    // sent or cut since).
    [[nodiscard]] bool Drained() const { return !undrained_ && !cut_; }

    // ---- What each system does. Calls return 0 or the system's error.

    // Opens the device; the error says why not.
    virtual ErrorCode OpenDevice() = 0;
    // Closes the device, if open, releasing what the line took.
    virtual void Release() noexcept = 0;
    // Takes the device for this program alone beyond opening; throws.
    virtual void TakeForThisProgram() {}
    // Reads the device's settings as they are.
    virtual ErrorCode ReadSettings() = 0;
    // Sets the line from the settings read; may throw for settings the
    // system cannot express.
    virtual ErrorCode WriteSettings(const LineSettings &settings) = 0;
    virtual ErrorCode ReadBackSettings() = 0;
    // Whether the settings read back are those written.
    [[nodiscard]] virtual bool TookSettings() const = 0;
    // Added to "it did not take the settings ...": what else was checked.
    [[nodiscard]] virtual std::string_view SettingsAlsoChecked() const { return {}; }
    // Lowers DTR and RTS.
    virtual ModemReply LowerModemLinesCalls() = 0;
    // Reads DTR and RTS back; NotSupported from a device that cannot report them.
    virtual ModemReply ReadModemLines(RaisedModemLines &raised) = 0;
    // Whether the settings read back hold DTR and RTS low, for a device that
    // lowered them but cannot report them.
    [[nodiscard]] virtual bool SettingsHoldModemLinesLow() const { return false; }
    // Whatever the system does last in opening.
    virtual void FinishOpening(const LineSettings & /*settings*/) {}
    // Writes every byte, in order, or throws LineError; done counts the
    // bytes the line has taken, also when it throws.
    virtual void WriteAll(std::string_view bytes, size_t &done) = 0;
    // The bytes not yet sent.
    virtual ErrorCode QueuedBytes(size_t &queued) = 0;
    // Waits at most that long, or until a stop is requested.
    virtual void WaitSlice(int milliseconds) = 0;
    // The system's own drain.
    virtual ErrorCode FinalDrain() = 0;
    // Throws away the bytes taken but not yet sent, errors ignored.
    virtual void DiscardQueued() noexcept = 0;
    // Whether the device reports a hang-up or an error of its own, asked
    // without waiting; true once it is not open.
    [[nodiscard]] virtual bool LineHungUp() noexcept = 0;

    // ---- What the system's errors mean.
    [[nodiscard]] virtual std::string ErrorText(ErrorCode error) const = 0;
    // The device is open in another program.
    [[nodiscard]] virtual bool InUseElsewhere(ErrorCode error) const = 0;
    // What the device is not, where the error shows it is no line at all
    // ("not a terminal"); empty for any other error.
    [[nodiscard]] virtual std::string NotALine(ErrorCode error) const = 0;
    // The device lacks the feature asked for.
    [[nodiscard]] virtual bool NotSupported(ErrorCode error) const = 0;
    // A signal interrupted the call; it may be made again.
    [[nodiscard]] virtual bool Interrupted(ErrorCode /*error*/) const { return false; }

private:
    void Configure(const LineSettings &settings);
    void LowerModemLines();
    void WriteRememberingCut(std::string_view bytes);
    void WaitForTheQueue();
    [[noreturn]] void ThrowKeyRisk(std::string_view what, const std::string &reason) const;

    std::string device_;
    const Patience &patience_;
    int32_t terminator_;
    // A failure cut the last frame short: the next send ends it first.
    bool cut_ = false;
    // The line before this one may have cut one: the first send ends it.
    bool followsCut_ = false;
    // Bytes went out since the last drain that finished: a discard may cut
    // a frame.
    bool undrained_ = false;
    bool stalled_ = false;
};

// Opens and prepares the device; throws LineError naming the device and the
// reason ("cannot open /dev/ttyUSB0: Permission denied", "cannot use
// /dev/ttyUSB0: it is in use by another program"). The terminator is the
// driver's (GetTerminator); it ends a frame that a failure cut short, so
// that the radio reads the next frame whole. Waits on the line give way as
// the patience says; it must outlive the line.
std::unique_ptr<FrameSink> OpenSerialLine(const std::string &device, const LineSettings &settings,
                                          int32_t terminator, const Patience &patience);

}  // namespace radiohost
