// SPDX-License-Identifier: MIT
// The serial line on Windows, through a COM port's DCB, and the seam of
// system calls under it: a test scripts the calls (a busy port, settings
// that did not take, modem lines, short and timed-out writes, failures) and
// sees their order.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "base/patience.h"
#include "radio/line_settings.h"
#include "serial/serial_line.h"

namespace radiohost {

// What CreateFile is asked for when the port is opened: the arguments that
// decide who else may use the port and how it is read and written.
struct PortOpening {
    std::string path;
    DWORD access = 0;
    DWORD shareMode = 0;
    DWORD creation = 0;
    DWORD flagsAndAttributes = 0;
};

// Each call behaves as the Windows function it is named for: FALSE (or
// INVALID_HANDLE_VALUE) on failure, with the reason in LastError().
class CommCalls {
public:
    CommCalls() = default;
    CommCalls(const CommCalls &) = delete;
    CommCalls &operator=(const CommCalls &) = delete;
    virtual ~CommCalls() = default;

    // CreateFile, with no security attributes and no template.
    virtual HANDLE Open(const PortOpening &opening) = 0;
    virtual BOOL Close(HANDLE port) = 0;
    virtual BOOL GetState(HANDLE port, DCB *state) = 0;
    virtual BOOL SetState(HANDLE port, const DCB &state) = 0;
    virtual BOOL SetTimeouts(HANDLE port, const COMMTIMEOUTS &timeouts) = 0;
    // EscapeCommFunction: CLRDTR, CLRRTS.
    virtual BOOL Escape(HANDLE port, DWORD function) = 0;
    // The serial driver's IOCTL_SERIAL_GET_DTRRTS: ModemLineDtr | ModemLineRts.
    virtual BOOL GetModemLines(HANDLE port, DWORD *lines) = 0;
    virtual BOOL Write(HANDLE port, const char *bytes, DWORD count, DWORD *written) = 0;
    // ClearCommError's count of bytes not yet sent.
    virtual BOOL QueuedOut(HANDLE port, DWORD *queued) = 0;
    virtual BOOL Flush(HANDLE port) = 0;               // FlushFileBuffers
    virtual BOOL Purge(HANDLE port, DWORD flags) = 0;  // PurgeComm
    // Waits for the handle (the stop request's event), or only the time
    // when the handle is null.
    virtual void Wait(HANDLE handle, DWORD milliseconds) = 0;
    virtual DWORD LastError() = 0;
};

// The bits of GetModemLines' answer.
inline constexpr DWORD ModemLineDtr = 0x1;
inline constexpr DWORD ModemLineRts = 0x2;

// The real calls.
CommCalls &SystemCommCalls();

// The name CreateFile opens: "COM3" and "com12" become "\\.\COM3" and
// "\\.\com12", which every port number needs above 9; a name with a path in
// it is left as it is.
std::string PortPath(const std::string &port);

// How long one write of a frame may stall before the port counts as dead:
// as long as one command may hold the line while serving.
inline constexpr DWORD WriteStallMilliseconds =
    std::chrono::duration_cast<std::chrono::milliseconds>(LineStallLimit).count();

class WindowsSerialLine final : public SerialLine {
public:
    // Opens the port for this program alone; sets the line from the
    // settings, without flow control, with DTR and RTS disabled, and reads
    // it back; lowers DTR and RTS and reads them back where the port can;
    // sets write timeouts. Throws LineError.
    WindowsSerialLine(std::string port, const LineSettings &settings, int32_t terminator,
                      const Patience &patience, CommCalls &calls = SystemCommCalls());
    WindowsSerialLine(const WindowsSerialLine &) = delete;
    WindowsSerialLine &operator=(const WindowsSerialLine &) = delete;
    ~WindowsSerialLine() override;

private:
    // Opening, and what its errors mean.
    ErrorCode OpenDevice() override;
    [[nodiscard]] bool InUseElsewhere(ErrorCode error) const override;
    ErrorCode ReadSettings() override;
    [[nodiscard]] std::string NotALine(ErrorCode error) const override;
    ErrorCode WriteSettings(const LineSettings &settings) override;
    ErrorCode ReadBackSettings() override;
    [[nodiscard]] bool TookSettings() const override;
    [[nodiscard]] std::string_view SettingsAlsoChecked() const override;
    ModemReply LowerModemLinesCalls() override;
    [[nodiscard]] bool NotSupported(ErrorCode error) const override;
    ModemReply ReadModemLines(RaisedModemLines &raised) override;
    [[nodiscard]] bool SettingsHoldModemLinesLow() const override;
    void FinishOpening(const LineSettings &settings) override;
    [[nodiscard]] std::string ErrorText(ErrorCode error) const override;

    // Sending: a write that took part of the bytes goes on; the port's
    // timeouts end one that takes none.
    void WriteAll(std::string_view bytes, size_t &done) override;
    ErrorCode QueuedBytes(size_t &queued) override;
    void WaitSlice(int milliseconds) override;
    ErrorCode FinalDrain() override;
    void DiscardQueued() noexcept override;
    [[nodiscard]] bool LineHungUp() noexcept override;
    void Release() noexcept override;

    CommCalls &calls_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DCB wanted_{};
    DCB actual_{};
};

}  // namespace radiohost
