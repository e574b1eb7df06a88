// SPDX-License-Identifier: MIT
// The serial line on POSIX systems, through termios, and the seam of system
// calls under it: a test scripts the calls (short writes, EINTR, EAGAIN,
// failures, a device that refuses its modem lines) and sees their order.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <string>

#include "base/patience.h"
#include "radio/line_settings.h"
#include "serial/serial_line.h"

namespace radiohost {

// Each call behaves as the system call of that name: -1 and errno on failure.
class SerialCalls {
public:
    SerialCalls() = default;
    SerialCalls(const SerialCalls &) = delete;
    SerialCalls &operator=(const SerialCalls &) = delete;
    virtual ~SerialCalls() = default;

    virtual int Open(const std::string &path, int flags) = 0;
    virtual int Close(int descriptor) = 0;
    virtual int Flock(int descriptor, int operation) = 0;
    // TIOCEXCL, TIOCNXCL (argument unused), TIOCMBIC, TIOCMGET, TIOCOUTQ.
    virtual int Ioctl(int descriptor, unsigned long request, int *argument) = 0;
    virtual int GetAttributes(int descriptor, termios *attributes) = 0;
    virtual int SetAttributes(int descriptor, const termios &attributes) = 0;  // TCSANOW
    virtual ssize_t Write(int descriptor, const char *bytes, size_t count) = 0;
    virtual int Poll(pollfd *descriptors, nfds_t count, int milliseconds) = 0;
    virtual int Drain(int descriptor) = 0;             // tcdrain
    virtual int Flush(int descriptor, int queue) = 0;  // tcflush
    // A pseudo-terminal has no modem lines; nothing else may lack them.
    virtual bool IsPseudoTerminal(int descriptor) = 0;
};

// The real system calls.
SerialCalls &SystemSerialCalls();

class PosixSerialLine final : public SerialLine {
public:
    // Opens the device without becoming its controlling terminal; takes it
    // for this program alone (an advisory lock, then TIOCEXCL), lowering
    // DTR and RTS as soon as the lock is held; sets it raw from the
    // settings, without flow control, and reads them back; lowers DTR and
    // RTS again and reads them back. Throws LineError. A device with modem
    // lines whose every byte has left is closed at speed B0, so that the
    // next program's open does not raise them.
    PosixSerialLine(std::string device, const LineSettings &settings, int32_t terminator,
                    const Patience &patience, SerialCalls &calls = SystemSerialCalls());
    PosixSerialLine(const PosixSerialLine &) = delete;
    PosixSerialLine &operator=(const PosixSerialLine &) = delete;
    ~PosixSerialLine() override;

private:
    // Opening, and what its errors mean.
    ErrorCode OpenDevice() override;
    [[nodiscard]] bool InUseElsewhere(ErrorCode error) const override;
    void TakeForThisProgram() override;
    ErrorCode ReadSettings() override;
    [[nodiscard]] std::string NotALine(ErrorCode error) const override;
    ErrorCode WriteSettings(const LineSettings &settings) override;
    ErrorCode ReadBackSettings() override;
    [[nodiscard]] bool TookSettings() const override;
    ModemReply LowerModemLinesCalls() override;
    ModemReply ReadModemLines(RaisedModemLines &raised) override;
    [[nodiscard]] std::string ErrorText(ErrorCode error) const override;
    [[nodiscard]] bool NotSupported(ErrorCode error) const override;

    // Sending: a short write, a signal and a full line go on.
    void WriteAll(std::string_view bytes, size_t &done) override;
    [[nodiscard]] bool Interrupted(ErrorCode error) const override;
    void WaitUntilWritable();
    ErrorCode QueuedBytes(size_t &queued) override;
    void WaitSlice(int milliseconds) override;
    ErrorCode FinalDrain() override;
    void DiscardQueued() noexcept override;
    [[nodiscard]] bool LineHungUp() noexcept override;
    void Release() noexcept override;
    // Leaves the device so that the next open raises no modem line.
    void LeaveModemLinesDown() noexcept;

    SerialCalls &calls_;
    int descriptor_ = -1;
    bool exclusive_ = false;
    // DTR and RTS were lowered: the device has modem lines (a
    // pseudo-terminal has none, and its settings stay as they were).
    bool hasModemLines_ = false;
    // A write failed or the device hung up: it is gone or broken, and is
    // only closed.
    bool failed_ = false;
    speed_t speed_ = 0;
    termios wanted_{};
    termios actual_{};
};

// Linux gives the device side of its pseudo-terminals the majors 136 to 143.
bool IsPseudoTerminalMajor(unsigned major);

// The termios constant of a speed in bit/s, or 0 for one that has none.
speed_t SpeedConstant(unsigned speed);

}  // namespace radiohost
