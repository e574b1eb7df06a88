// SPDX-License-Identifier: MIT
#include "serial/serial_line_windows.h"

#include <winioctl.h>

#include <initializer_list>

#include "base/error_text_windows.h"
#include "serial/serial_line.h"

namespace radiohost {
namespace {

// The serial port driver's own request for its DTR and RTS outputs, and its
// answer's bits (the driver kit's serial header, which needs the kernel's
// types, has them too).
constexpr DWORD GetDtrRtsRequest =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 30, METHOD_BUFFERED, FILE_ANY_ACCESS);

class SystemCalls final : public CommCalls {
public:
    HANDLE Open(const PortOpening &opening) override {
        return CreateFileA(opening.path.c_str(), opening.access, opening.shareMode, nullptr,
                           opening.creation, opening.flagsAndAttributes, nullptr);
    }
    BOOL Close(HANDLE port) override { return CloseHandle(port); }
    BOOL GetState(HANDLE port, DCB *state) override { return GetCommState(port, state); }
    BOOL SetState(HANDLE port, const DCB &state) override {
        DCB copy = state;
        return SetCommState(port, &copy);
    }
    BOOL SetTimeouts(HANDLE port, const COMMTIMEOUTS &timeouts) override {
        COMMTIMEOUTS copy = timeouts;
        return SetCommTimeouts(port, &copy);
    }
    BOOL Escape(HANDLE port, DWORD function) override { return EscapeCommFunction(port, function); }
    BOOL GetModemLines(HANDLE port, DWORD *lines) override {
        DWORD returned = 0;
        return DeviceIoControl(port, GetDtrRtsRequest, nullptr, 0, lines, sizeof *lines, &returned,
                               nullptr);
    }
    BOOL Write(HANDLE port, const char *bytes, DWORD count, DWORD *written) override {
        return WriteFile(port, bytes, count, written, nullptr);
    }
    BOOL QueuedOut(HANDLE port, DWORD *queued) override {
        DWORD errors = 0;
        COMSTAT status{};
        const BOOL done = ClearCommError(port, &errors, &status);
        *queued = status.cbOutQue;
        return done;
    }
    BOOL Flush(HANDLE port) override { return FlushFileBuffers(port); }
    BOOL Purge(HANDLE port, DWORD flags) override { return PurgeComm(port, flags); }
    void Wait(HANDLE handle, DWORD milliseconds) override {
        if (handle != nullptr) {
            WaitForSingleObject(handle, milliseconds);
        } else {
            Sleep(milliseconds);
        }
    }
    DWORD LastError() override { return GetLastError(); }
};

bool TimedOut(DWORD error) {
    return error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT || error == ERROR_COUNTER_TIMEOUT;
}

BYTE ParityCode(Parity parity) {
    switch (parity) {
        case Parity::Even: return EVENPARITY;
        case Parity::Odd: return ODDPARITY;
        case Parity::None: break;
    }
    return NOPARITY;
}

// One byte's time on the line, in whole milliseconds, rounded up.
DWORD ByteMilliseconds(const LineSettings &settings) {
    const unsigned bits =
        1 + settings.dataBits + (settings.parity == Parity::None ? 0 : 1) + settings.stopBits;
    return (bits * 1000 + settings.speed - 1) / settings.speed;
}

}  // namespace

CommCalls &SystemCommCalls() {
    static SystemCalls calls;
    return calls;
}

std::string PortPath(const std::string &port) {
    if (port.find_first_of("\\/:") != std::string::npos) {
        return port;
    }
    return "\\\\.\\" + port;
}

std::unique_ptr<FrameSink> OpenSerialLine(const std::string &device, const LineSettings &settings,
                                          int32_t terminator, const Patience &patience) {
    return std::make_unique<WindowsSerialLine>(device, settings, terminator, patience);
}

WindowsSerialLine::WindowsSerialLine(std::string port, const LineSettings &settings,
                                     int32_t terminator, const Patience &patience, CommCalls &calls)
    : SerialLine(std::move(port), terminator, patience), calls_(calls) {
    Open(settings);
}

WindowsSerialLine::~WindowsSerialLine() {
    Release();
}

SerialLine::ErrorCode WindowsSerialLine::OpenDevice() {
    // Share mode 0: no other program may open the port while we hold it, or
    // its frames would mix with ours on the line. Writes wait for the port
    // (no overlapped I/O): the write timeouts bound them.
    PortOpening opening;
    opening.path = PortPath(Device());
    opening.access = GENERIC_READ | GENERIC_WRITE;
    opening.shareMode = 0;
    opening.creation = OPEN_EXISTING;
    opening.flagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    handle_ = calls_.Open(opening);
    return handle_ == INVALID_HANDLE_VALUE ? calls_.LastError() : ERROR_SUCCESS;
}

void WindowsSerialLine::Release() noexcept {
    if (handle_ == INVALID_HANDLE_VALUE) {
        return;
    }
    // Whatever is still queued goes out before the port is let go, unless
    // the port took no data: then the flush would wait for ever.
    if (Stalled()) {
        DiscardQueued();
    } else {
        calls_.Flush(handle_);
    }
    calls_.Close(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

SerialLine::ErrorCode WindowsSerialLine::ReadSettings() {
    wanted_ = DCB{};
    wanted_.DCBlength = sizeof wanted_;
    return calls_.GetState(handle_, &wanted_) ? ERROR_SUCCESS : calls_.LastError();
}

SerialLine::ErrorCode WindowsSerialLine::WriteSettings(const LineSettings &settings) {
    wanted_.BaudRate = settings.speed;
    wanted_.ByteSize = static_cast<BYTE>(settings.dataBits);
    wanted_.Parity = ParityCode(settings.parity);
    wanted_.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    wanted_.fBinary = TRUE;
    wanted_.fParity = settings.parity == Parity::None ? FALSE : TRUE;
    // No flow control of any kind, and the modem lines held low: on many
    // radio interfaces DTR or RTS keys the transmitter.
    wanted_.fOutxCtsFlow = FALSE;
    wanted_.fOutxDsrFlow = FALSE;
    wanted_.fDtrControl = DTR_CONTROL_DISABLE;
    wanted_.fRtsControl = RTS_CONTROL_DISABLE;
    wanted_.fDsrSensitivity = FALSE;
    wanted_.fTXContinueOnXoff = TRUE;
    wanted_.fOutX = FALSE;
    wanted_.fInX = FALSE;
    wanted_.fErrorChar = FALSE;
    wanted_.fNull = FALSE;
    wanted_.fAbortOnError = FALSE;
    return calls_.SetState(handle_, wanted_) ? ERROR_SUCCESS : calls_.LastError();
}

SerialLine::ErrorCode WindowsSerialLine::ReadBackSettings() {
    actual_ = DCB{};
    actual_.DCBlength = sizeof actual_;
    return calls_.GetState(handle_, &actual_) ? ERROR_SUCCESS : calls_.LastError();
}

bool WindowsSerialLine::TookSettings() const {
    // The DCB fields that set the line. DTR and RTS are checked on the lines
    // themselves: a port without modem lines may read their control back as
    // it likes.
    return actual_.BaudRate == wanted_.BaudRate && actual_.ByteSize == wanted_.ByteSize &&
           actual_.Parity == wanted_.Parity && actual_.StopBits == wanted_.StopBits &&
           actual_.fOutxCtsFlow == FALSE && actual_.fOutxDsrFlow == FALSE &&
           actual_.fOutX == FALSE && actual_.fInX == FALSE;
}

std::string_view WindowsSerialLine::SettingsAlsoChecked() const {
    return ", without flow control";
}

SerialLine::ModemReply WindowsSerialLine::LowerModemLinesCalls() {
    // The DCB asked for them disabled; they are also lowered outright, as a
    // port driver may apply the DCB lazily. A port without modem lines (a
    // virtual port) refuses to drive them; it may still report them.
    ModemReply reply{ModemAnswer::NotSupported};
    for (const DWORD function : {DWORD{CLRDTR}, DWORD{CLRRTS}}) {
        if (calls_.Escape(handle_, function)) {
            reply.answer = ModemAnswer::Done;
            continue;
        }
        const DWORD error = calls_.LastError();
        if (!NotSupported(error)) {
            return {ModemAnswer::Failed, error};
        }
    }
    return reply;
}

SerialLine::ModemReply WindowsSerialLine::ReadModemLines(RaisedModemLines &raised) {
    DWORD lines = 0;
    if (!calls_.GetModemLines(handle_, &lines)) {
        const DWORD error = calls_.LastError();
        return {NotSupported(error) ? ModemAnswer::NotSupported : ModemAnswer::Failed, error};
    }
    raised.dtr = (lines & ModemLineDtr) != 0;
    raised.rts = (lines & ModemLineRts) != 0;
    return {};
}

bool WindowsSerialLine::SettingsHoldModemLinesLow() const {
    return actual_.fDtrControl == DTR_CONTROL_DISABLE && actual_.fRtsControl == RTS_CONTROL_DISABLE;
}

void WindowsSerialLine::FinishOpening(const LineSettings &settings) {
    // A write returns once its bytes are out, or after twice their time on
    // the line plus the stall allowance: a dead port cannot hang the run.
    // Reads return at once; nothing is read.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = 2 * ByteMilliseconds(settings);
    timeouts.WriteTotalTimeoutConstant = WriteStallMilliseconds;
    if (!calls_.SetTimeouts(handle_, timeouts)) {
        ThrowFailure("cannot set the timeouts of", calls_.LastError());
    }
}

void WindowsSerialLine::WriteAll(std::string_view bytes, size_t &done) {
    // A write that took part of the bytes continues with the rest, so they
    // still go out whole and in order; a write that took nothing within its
    // timeout means the port is dead, and any other failure ends it too.
    // What a failing write took counts: the frame is cut.
    while (done < bytes.size()) {
        DWORD written = 0;
        const BOOL wrote = calls_.Write(handle_, bytes.data() + done,
                                        static_cast<DWORD>(bytes.size() - done), &written);
        done += written;
        const DWORD error = wrote ? ERROR_SUCCESS : calls_.LastError();
        if (!wrote && !TimedOut(error)) {
            ThrowWriteFailure(error);
        }
        if (written == 0) {
            ThrowStalledWrite(LineStallLimit);
        }
        if (done < bytes.size()) {
            GiveWayWhileTheLineIsFull();
        }
    }
}

SerialLine::ErrorCode WindowsSerialLine::QueuedBytes(size_t &queued) {
    DWORD count = 0;
    if (!calls_.QueuedOut(handle_, &count)) {
        return calls_.LastError();
    }
    queued = count;
    return ERROR_SUCCESS;
}

void WindowsSerialLine::WaitSlice(int milliseconds) {
    calls_.Wait(LinePatience().Wake(), static_cast<DWORD>(milliseconds));
}

SerialLine::ErrorCode WindowsSerialLine::FinalDrain() {
    return calls_.Flush(handle_) ? ERROR_SUCCESS : calls_.LastError();
}

void WindowsSerialLine::DiscardQueued() noexcept {
    if (handle_ != INVALID_HANDLE_VALUE) {
        calls_.Purge(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
    }
}

bool WindowsSerialLine::LineHungUp() noexcept {
    if (handle_ == INVALID_HANDLE_VALUE) {
        return true;
    }
    // The port's error state: a port whose device was pulled (a USB adapter)
    // fails the call, where a port that is there answers it, even with line
    // errors to report. A port that has no such state to give counts as there.
    DWORD queued = 0;
    if (calls_.QueuedOut(handle_, &queued)) {
        return false;
    }
    return !NotSupported(calls_.LastError());
}

std::string WindowsSerialLine::ErrorText(ErrorCode error) const {
    return WindowsErrorText(error);
}

bool WindowsSerialLine::InUseElsewhere(ErrorCode error) const {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

std::string WindowsSerialLine::NotALine(ErrorCode error) const {
    // A file or another device opens, but has no line to set.
    return NotSupported(error) || error == ERROR_INVALID_HANDLE ? "not a serial port" : "";
}

bool WindowsSerialLine::NotSupported(ErrorCode error) const {
    // What a port says when it does not have a feature (no modem lines, no
    // output queue to ask about).
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace radiohost
