#include "serial_line_windows.h"

#include <winioctl.h>

#include <initializer_list>

#include "error_text_windows.h"
#include "serial_line.h"

namespace radiohost {
namespace {

// The serial port driver's own request for its DTR and RTS outputs, and its
// answer's bits (the driver kit's serial header, which needs the kernel's
// types, has them too).
constexpr DWORD GetDtrRtsRequest =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 30, METHOD_BUFFERED, FILE_ANY_ACCESS);

class SystemCalls final : public CommCalls {
public:
    HANDLE Open(const std::string &path) override {
        // Share mode 0: no other program may open the port while we hold it.
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
    void Wait(HANDLE handle, DWORD milliseconds) override {
        if (handle != nullptr) {
            WaitForSingleObject(handle, milliseconds);
        } else {
            Sleep(milliseconds);
        }
    }
    DWORD LastError() override { return GetLastError(); }
};

// What a port says when it does not have a feature (no modem lines, no
// output queue to ask about).
bool NotSupported(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED;
}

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

// The DCB fields that set the line; a port that reads back anything else
// did not take the settings. DTR and RTS are checked on the lines
// themselves (LowerModemLines): a port without modem lines may read their
// control back as it likes.
bool SameLine(const DCB &wanted, const DCB &actual) {
    return actual.BaudRate == wanted.BaudRate && actual.ByteSize == wanted.ByteSize &&
           actual.Parity == wanted.Parity && actual.StopBits == wanted.StopBits &&
           actual.fOutxCtsFlow == FALSE && actual.fOutxDsrFlow == FALSE && actual.fOutX == FALSE &&
           actual.fInX == FALSE;
}

bool ModemLinesDisabled(const DCB &state) {
    return state.fDtrControl == DTR_CONTROL_DISABLE && state.fRtsControl == RTS_CONTROL_DISABLE;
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
    : SerialLine(terminator), port_(std::move(port)), patience_(patience), calls_(calls) {
    handle_ = calls_.Open(PortPath(port_));
    if (handle_ == INVALID_HANDLE_VALUE) {
        const DWORD error = calls_.LastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            throw LineError("cannot use " + port_ + ": busy, in use by another program (" +
                            WindowsErrorText(error) + ")");
        }
        Fail("cannot open", error);
    }
    try {
        Configure(settings);
        LowerModemLines();
        SetWriteTimeouts(settings);
    } catch (...) {
        Release();
        throw;
    }
}

WindowsSerialLine::~WindowsSerialLine() {
    Release();
}

void WindowsSerialLine::Release() noexcept {
    if (handle_ == INVALID_HANDLE_VALUE) {
        return;
    }
    // Whatever is still queued goes out before the port is let go.
    calls_.Flush(handle_);
    calls_.Close(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

void WindowsSerialLine::Configure(const LineSettings &settings) {
    DCB wanted{};
    wanted.DCBlength = sizeof wanted;
    if (!calls_.GetState(handle_, &wanted)) {
        const DWORD error = calls_.LastError();
        // A file or another device opens, but has no line to set.
        if (NotSupported(error) || error == ERROR_INVALID_HANDLE) {
            throw LineError("cannot use " + port_ + ": not a serial port");
        }
        Fail("cannot read the settings of", error);
    }
    wanted.BaudRate = settings.speed;
    wanted.ByteSize = static_cast<BYTE>(settings.dataBits);
    wanted.Parity = ParityCode(settings.parity);
    wanted.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    wanted.fBinary = TRUE;
    wanted.fParity = settings.parity == Parity::None ? FALSE : TRUE;
    // No flow control of any kind, and the modem lines held low: on many
    // radio interfaces DTR or RTS keys the transmitter.
    wanted.fOutxCtsFlow = FALSE;
    wanted.fOutxDsrFlow = FALSE;
    wanted.fDtrControl = DTR_CONTROL_DISABLE;
    wanted.fRtsControl = RTS_CONTROL_DISABLE;
    wanted.fDsrSensitivity = FALSE;
    wanted.fTXContinueOnXoff = TRUE;
    wanted.fOutX = FALSE;
    wanted.fInX = FALSE;
    wanted.fErrorChar = FALSE;
    wanted.fNull = FALSE;
    wanted.fAbortOnError = FALSE;
    if (!calls_.SetState(handle_, wanted)) {
        Fail("cannot configure", calls_.LastError());
    }
    DCB actual{};
    actual.DCBlength = sizeof actual;
    if (!calls_.GetState(handle_, &actual)) {
        Fail("cannot read back the settings of", calls_.LastError());
    }
    if (!SameLine(wanted, actual)) {
        throw LineError("cannot use " + port_ + ": it did not take the settings " +
                        Describe(settings) + ", without flow control");
    }
    modemLinesDisabled_ = ModemLinesDisabled(actual);
}

void WindowsSerialLine::LowerModemLines() {
    // The DCB asked for them disabled; they are also lowered outright and
    // read back, as a port driver may apply the DCB lazily. A port without
    // modem lines (a virtual port) refuses to drive them and cannot report
    // them, and has nothing that could key a transmitter.
    bool driven = false;
    for (const DWORD function : {DWORD{CLRDTR}, DWORD{CLRRTS}}) {
        if (calls_.Escape(handle_, function)) {
            driven = true;
            continue;
        }
        const DWORD error = calls_.LastError();
        if (!NotSupported(error)) {
            throw LineError("cannot lower DTR and RTS on " + port_ + ": " +
                            WindowsErrorText(error) +
                            "; they may key the transmitter, so nothing was sent");
        }
    }
    DWORD lines = 0;
    if (!calls_.GetModemLines(handle_, &lines)) {
        const DWORD error = calls_.LastError();
        if (!NotSupported(error)) {
            throw LineError("cannot read back DTR and RTS on " + port_ + ": " +
                            WindowsErrorText(error) +
                            "; they may key the transmitter, so nothing was sent");
        }
        if (driven && !modemLinesDisabled_) {
            throw LineError("cannot use " + port_ +
                            ": it cannot report DTR and RTS, and reads them back enabled; they "
                            "may key the transmitter, so nothing was sent");
        }
        return;
    }
    const bool dtr = (lines & ModemLineDtr) != 0;
    const bool rts = (lines & ModemLineRts) != 0;
    if (dtr || rts) {
        const std::string raised = dtr && rts ? "DTR and RTS" : dtr ? "DTR" : "RTS";
        throw LineError("cannot use " + port_ + ": " + raised +
                        " stayed raised after lowering; they may key the transmitter, so "
                        "nothing was sent");
    }
}

void WindowsSerialLine::SetWriteTimeouts(const LineSettings &settings) {
    // A write returns once its bytes are out, or after twice their time on
    // the line plus the stall allowance: a dead port cannot hang the run.
    // Reads return at once; nothing is read.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = 2 * ByteMilliseconds(settings);
    timeouts.WriteTotalTimeoutConstant = WriteStallMilliseconds;
    if (!calls_.SetTimeouts(handle_, timeouts)) {
        Fail("cannot set the timeouts of", calls_.LastError());
    }
}

void WindowsSerialLine::WriteAll(std::string_view bytes, size_t &done) {
    // A write that took part of the bytes continues with the rest, so they
    // still go out whole and in order; a write that took nothing within its
    // timeout means the port is dead, and any other failure ends it too.
    while (done < bytes.size()) {
        DWORD written = 0;
        const BOOL wrote = calls_.Write(handle_, bytes.data() + done,
                                        static_cast<DWORD>(bytes.size() - done), &written);
        done += written;
        const DWORD error = wrote ? ERROR_SUCCESS : calls_.LastError();
        if (!wrote && !TimedOut(error)) {
            Fail("cannot write to", error);
        }
        if (written == 0) {
            throw LineError("cannot write to " + port_ +
                            ": timed out, the port took no data "
                            "for " +
                            std::to_string(WriteStallMilliseconds / 1000) + " s");
        }
        if (done < bytes.size() && patience_.Exhausted()) {
            throw LineWaitEnded("cannot write to " + port_ + ": " + patience_.Why() +
                                " while the line took no more data");
        }
    }
}

void WindowsSerialLine::Drain() {
    // The bytes still queued are waited for in short steps, so that the wait
    // gives way as the patience says; FlushFileBuffers then returns at once.
    while (true) {
        DWORD queued = 0;
        if (!calls_.QueuedOut(handle_, &queued)) {
            const DWORD error = calls_.LastError();
            if (NotSupported(error)) {
                break;
            }
            Fail("cannot drain", error);
        }
        if (queued == 0) {
            break;
        }
        if (patience_.Exhausted()) {
            throw LineWaitEnded("cannot drain " + port_ + ": " + patience_.Why() + " with " +
                                std::to_string(queued) + " bytes not yet sent");
        }
        calls_.Wait(patience_.Wake(), static_cast<DWORD>(patience_.WaitMilliseconds(10)));
    }
    if (!calls_.Flush(handle_)) {
        Fail("cannot drain", calls_.LastError());
    }
}

void WindowsSerialLine::Fail(const std::string &what, DWORD error) const {
    throw LineError(what + " " + port_ + ": " + WindowsErrorText(error));
}

}  // namespace radiohost
