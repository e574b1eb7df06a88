// SPDX-License-Identifier: MIT
// The Windows serial line over scripted calls, run under Wine: what it asks
// of the port, in order, and what it does when the port refuses. A table of
// scenarios; the output ends with the line "N passed, M failed".

// The driver's header before <windows.h>, which defines cdecl as nothing:
// its calling convention must read as the library's own code reads it.
#include "radiodriver.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text_windows.h"
#include "base/patience.h"
#include "base/stop_request.h"
#include "host/call_log.h"
#include "net/requests.h"
#include "radio/line_settings.h"
#include "radio/radio_host.h"
#include "serial/serial_line_windows.h"
#include "server/shared_radio.h"

namespace {

using namespace radiohost;
using radiohost::testing::CallLog;
using radiohost::testing::Followed;
using radiohost::testing::WaitChecks;

// The scripted port's handle: any address will do.
int portObject = 0;
const HANDLE Port = &portObject;

// A COM port whose calls are scripted (a call with nothing scripted
// succeeds) and logged by name, in order.
class ScriptedCommCalls final : public CommCalls {
public:
    // Errors to fail calls with, front to back, by call name; 0 succeeds.
    std::map<std::string, std::deque<DWORD>> failures;
    // For "write": how many bytes each write takes, front to back, also one
    // that fails; a write that takes fewer than asked has timed out.
    // Default: all, or none for a write that fails.
    std::deque<DWORD> writes;
    // For "queued": bytes not yet sent, front to back, then queuedAfter.
    std::deque<DWORD> queued;
    DWORD queuedAfter = 0;
    // What the port reads back differently from what was set.
    std::function<void(DCB &)> readBack = [](DCB & /*state*/) {};
    DWORD modemLines = 0;

    // The line's waits: the stop request watched, the deadline kept.
    WaitChecks waits;

    CallLog log;
    std::string line;  // every byte the port took
    DCB set{};
    COMMTIMEOUTS timeouts{};
    PortOpening opened;

    HANDLE Open(const PortOpening &opening) override {
        opened = opening;
        return Failing("open") ? INVALID_HANDLE_VALUE : Port;
    }
    BOOL Close(HANDLE /*port*/) override { return Succeeds("close"); }
    BOOL GetState(HANDLE /*port*/, DCB *state) override {
        if (Failing("getstate")) {
            return FALSE;
        }
        if (set.DCBlength == 0) {
            *state = DCB{};
            state->DCBlength = sizeof *state;
            state->BaudRate = 9600;
            state->ByteSize = 8;
            state->fDtrControl = DTR_CONTROL_ENABLE;
            state->fRtsControl = RTS_CONTROL_ENABLE;
        } else {
            *state = set;
            readBack(*state);
        }
        return TRUE;
    }
    BOOL SetState(HANDLE /*port*/, const DCB &state) override {
        set = state;
        return Succeeds("setstate");
    }
    BOOL SetTimeouts(HANDLE /*port*/, const COMMTIMEOUTS &value) override {
        timeouts = value;
        return Succeeds("settimeouts");
    }
    BOOL Escape(HANDLE /*port*/, DWORD function) override {
        return Succeeds(function == CLRDTR ? "escape CLRDTR" : "escape CLRRTS");
    }
    BOOL GetModemLines(HANDLE /*port*/, DWORD *lines) override {
        *lines = modemLines;
        return Succeeds("modemlines");
    }
    BOOL Write(HANDLE /*port*/, const char *bytes, DWORD count, DWORD *written) override {
        const bool fails = Failing("write");
        DWORD taken = fails ? 0 : count;
        if (!writes.empty()) {
            taken = std::min(writes.front(), count);
            writes.pop_front();
        }
        line.append(bytes, taken);
        *written = taken;
        return fails ? FALSE : TRUE;  // a timeout returns success with fewer bytes
    }
    BOOL QueuedOut(HANDLE /*port*/, DWORD *count) override {
        *count = queuedAfter;
        if (!queued.empty()) {
            *count = queued.front();
            queued.pop_front();
        }
        return Succeeds("queued");
    }
    BOOL Flush(HANDLE /*port*/) override { return Succeeds("flush"); }
    BOOL Purge(HANDLE /*port*/, DWORD flags) override {
        return Succeeds(flags == (PURGE_TXABORT | PURGE_TXCLEAR)
                            ? "purge TXABORT|TXCLEAR"
                            : "purge " + std::to_string(flags));
    }
    void Wait(HANDLE handle, DWORD milliseconds) override {
        waits.CheckWait("wait", waits.patience != nullptr && handle == waits.patience->Wake(),
                        milliseconds);
        Called("wait");
    }
    DWORD LastError() override { return lastError_; }

private:
    void Called(const std::string &name) {
        log.push_back(name);
        waits.CallStarted();
    }
    bool Failing(const std::string &name) {
        Called(name);
        std::deque<DWORD> &errors = failures[name];
        if (errors.empty()) {
            return false;
        }
        lastError_ = errors.front();
        errors.pop_front();
        return lastError_ != ERROR_SUCCESS;
    }
    BOOL Succeeds(const std::string &name) { return Failing(name) ? FALSE : TRUE; }

    DWORD lastError_ = ERROR_SUCCESS;
};

// The system's text for an error, as the messages quote it.
std::string Text(DWORD error) {
    return WindowsErrorText(error);
}

const std::string KeyRisk = "; they may key the transmitter, so nothing was sent";
const std::string NotTaken =
    "cannot use COM3: it did not take the settings 4800 bit/s, no parity, 8 data bits, 2 stop "
    "bits, without flow control";

// What happens once the port is open, before the frames are sent: a stop
// request, or the run ending at a deadline.
using Then = std::function<void(StopRequest &, Patience &, ScriptedCommCalls &)>;

void RequestCtrlC(StopRequest &stop, Patience & /*patience*/, ScriptedCommCalls & /*calls*/) {
    stop.Request(CTRL_C_EVENT + 1);
}

Then EndingIn(std::chrono::milliseconds left) {
    return [left](StopRequest &stop, Patience &patience, ScriptedCommCalls &calls) {
        // A stop no longer counts once the run is ending.
        stop.Request(CTRL_C_EVENT + 1);
        calls.waits.deadline = Patience::Clock::now() + left;
        patience.EndAt(*calls.waits.deadline);
    };
}

// Serving: the waits are bounded, here to 50 ms; the bound has passed
// by the time the frames go if late.
Then BoundedTo50Ms(bool late, bool stopRequested = false) {
    return [late, stopRequested](StopRequest &stop, Patience &patience, ScriptedCommCalls &calls) {
        calls.waits.deadline = Patience::Clock::now() + std::chrono::milliseconds(50);
        patience.BoundAt(*calls.waits.deadline);
        if (stopRequested) {
            stop.Request(CTRL_C_EVENT + 1);
        }
        if (late) {
            Sleep(60);
        }
    };
}

struct Scenario {
    const char *name;
    std::function<void(ScriptedCommCalls &)> script;
    std::vector<std::string> frames;  // sent after the open, then a drain
    std::string error;                // the last LineError's whole message; "" for none
    const char *line;                 // the bytes the port took
    CallLog log;                      // the calls; empty: not checked
    Then then = nullptr;
};

const LineSettings RadioLine{4800, Parity::None, 8, 2};

const CallLog OpenCalls{"open",          "getstate",      "setstate",   "getstate",
                        "escape CLRDTR", "escape CLRRTS", "modemlines", "settimeouts"};

const std::vector<Scenario> Scenarios = {
    {"OpensSetsTheLineAndSendsWholeFrames",
     [](ScriptedCommCalls &) {},
     {"FA00014250000;", "TX0;"},
     "",
     "FA00014250000;TX0;",
     Followed(OpenCalls, {"write", "write", "queued", "flush", "flush", "close"})},
    {"BusyPortIsNamed",
     [](ScriptedCommCalls &c) { c.failures["open"] = {ERROR_ACCESS_DENIED}; },
     {},
     "cannot use COM3: busy, in use by another program (" + Text(ERROR_ACCESS_DENIED) + ")",
     "",
     {"open"}},
    {"SharedPortIsBusy",
     [](ScriptedCommCalls &c) { c.failures["open"] = {ERROR_SHARING_VIOLATION}; },
     {},
     "cannot use COM3: busy, in use by another program (" + Text(ERROR_SHARING_VIOLATION) + ")",
     "",
     {"open"}},
    {"MissingPortIsNamed",
     [](ScriptedCommCalls &c) { c.failures["open"] = {ERROR_FILE_NOT_FOUND}; },
     {},
     "cannot open COM3: " + Text(ERROR_FILE_NOT_FOUND),
     "",
     {"open"}},
    {"NotASerialPort",
     [](ScriptedCommCalls &c) { c.failures["getstate"] = {ERROR_INVALID_FUNCTION}; },
     {},
     "cannot use COM3: not a serial port",
     "",
     {"open", "getstate", "flush", "close"}},
    {"AFileIsNotASerialPort",
     [](ScriptedCommCalls &c) { c.failures["getstate"] = {ERROR_INVALID_HANDLE}; },
     {},
     "cannot use COM3: not a serial port",
     "",
     {"open", "getstate", "flush", "close"}},
    {"SettingsUnreadable",
     [](ScriptedCommCalls &c) { c.failures["getstate"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot read the settings of COM3: " + Text(ERROR_GEN_FAILURE),
     "",
     {"open", "getstate", "flush", "close"}},
    {"SettingsRefused",
     [](ScriptedCommCalls &c) { c.failures["setstate"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot configure COM3: " + Text(ERROR_GEN_FAILURE),
     "",
     {"open", "getstate", "setstate", "flush", "close"}},
    {"SettingsNotReadBack",
     [](ScriptedCommCalls &c) {
         c.failures["getstate"] = {ERROR_SUCCESS, ERROR_GEN_FAILURE};
     },
     {},
     "cannot read back the settings of COM3: " + Text(ERROR_GEN_FAILURE),
     "",
     {"open", "getstate", "setstate", "getstate", "flush", "close"}},
    {"SpeedNotTaken",
     [](ScriptedCommCalls &c) { c.readBack = [](DCB &s) { s.BaudRate = 9600; }; },
     {},
     NotTaken,
     "",
     {"open", "getstate", "setstate", "getstate", "flush", "close"}},
    {"StopBitsNotTaken",
     [](ScriptedCommCalls &c) { c.readBack = [](DCB &s) { s.StopBits = ONESTOPBIT; }; },
     {},
     NotTaken,
     "",
     {}},
    {"FlowControlStaysOn",
     [](ScriptedCommCalls &c) { c.readBack = [](DCB &s) { s.fOutxCtsFlow = TRUE; }; },
     {},
     NotTaken,
     "",
     {}},
    {"DtrStaysRaised",
     [](ScriptedCommCalls &c) { c.modemLines = ModemLineDtr; },
     {},
     "cannot use COM3: DTR stayed raised after lowering" + KeyRisk,
     "",
     {}},
    {"RtsStaysRaised",
     [](ScriptedCommCalls &c) { c.modemLines = ModemLineRts; },
     {},
     "cannot use COM3: RTS stayed raised after lowering" + KeyRisk,
     "",
     {}},
    {"BothLinesStayRaised",
     [](ScriptedCommCalls &c) { c.modemLines = ModemLineDtr | ModemLineRts; },
     {},
     "cannot use COM3: DTR and RTS stayed raised after lowering" + KeyRisk,
     "",
     {}},
    {"LoweringFails",
     [](ScriptedCommCalls &c) { c.failures["escape CLRRTS"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot lower DTR and RTS on COM3: " + Text(ERROR_GEN_FAILURE) + KeyRisk,
     "",
     {}},
    {"ReadingBackFails",
     [](ScriptedCommCalls &c) { c.failures["modemlines"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot read back DTR and RTS on COM3: " + Text(ERROR_GEN_FAILURE) + KeyRisk,
     "",
     {}},
    // A port without modem lines (Wine's view of a pseudo-terminal) neither
    // drives nor reports them, and may read their control back as enabled.
    {"PortWithoutModemLines",
     [](ScriptedCommCalls &c) {
         c.failures["escape CLRDTR"] = {ERROR_NOT_SUPPORTED};
         c.failures["escape CLRRTS"] = {ERROR_NOT_SUPPORTED};
         c.failures["modemlines"] = {ERROR_INVALID_PARAMETER};
         c.readBack = [](DCB &s) {
             s.fDtrControl = DTR_CONTROL_ENABLE;
             s.fRtsControl = RTS_CONTROL_ENABLE;
         };
     },
     {"TX0;"},
     "",
     "TX0;",
     {}},
    // One that drives none of them but reports them raised has them.
    {"UndrivenLinesReportedRaised",
     [](ScriptedCommCalls &c) {
         c.failures["escape CLRDTR"] = {ERROR_NOT_SUPPORTED};
         c.failures["escape CLRRTS"] = {ERROR_NOT_SUPPORTED};
         c.modemLines = ModemLineRts;
     },
     {},
     "cannot use COM3: RTS stayed raised after lowering" + KeyRisk,
     "",
     {}},
    // A port that drives its lines but cannot report them must at least
    // read their control back as disabled.
    {"UnreportedLinesReadBackEnabled",
     [](ScriptedCommCalls &c) {
         c.failures["modemlines"] = {ERROR_INVALID_PARAMETER};
         c.readBack = [](DCB &s) { s.fDtrControl = DTR_CONTROL_ENABLE; };
     },
     {},
     "cannot use COM3: it cannot report DTR and RTS, and reads them back enabled" + KeyRisk,
     "",
     {}},
    {"UnreportedLinesReadBackDisabled",
     [](ScriptedCommCalls &c) { c.failures["modemlines"] = {ERROR_INVALID_PARAMETER}; },
     {"RX0;"},
     "",
     "RX0;",
     {}},
    {"TimeoutsRefused",
     [](ScriptedCommCalls &c) { c.failures["settimeouts"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot set the timeouts of COM3: " + Text(ERROR_GEN_FAILURE),
     "",
     Followed(OpenCalls, {"flush", "close"})},
    {"ShortWritesContinue",
     [](ScriptedCommCalls &c) {
         c.writes = {5, 1, 100};
     },
     {"FA00014250000;"},
     "",
     "FA00014250000;",
     {}},
    {"ATimedOutWriteThatTookSomeContinues",
     [](ScriptedCommCalls &c) {
         c.failures["write"] = {ERROR_SEM_TIMEOUT};
         c.writes = {3};
     },
     {"FA00014250000;"},
     "",
     "FA00014250000;",
     {}},
    // A port that took no data is let go without waiting for its queue,
    // which it will never send.
    {"DeadPortTimesOut",
     [](ScriptedCommCalls &c) { c.writes = {0}; },
     {"TX0;"},
     "cannot write to COM3: the line took no data for 2 s",
     "",
     Followed(OpenCalls, {"write", "queued", "flush", "purge TXABORT|TXCLEAR", "close"})},
    // A frame cut short is ended by the terminator before the next one, so
    // that the radio reads that one whole.
    {"CutFrameIsEndedBeforeTheNext",
     [](ScriptedCommCalls &c) {
         c.writes = {3, 0};
     },
     {"FA00014250000;", "RX0;"},
     "cannot write to COM3: the line took no data for 2 s",
     "FA0;RX0;",
     {}},
    // What a failing write took counts: the frame is cut.
    {"AFailedWriteThatTookSomeCutsTheFrame",
     [](ScriptedCommCalls &c) {
         c.failures["write"] = {ERROR_GEN_FAILURE};
         c.writes = {3};
     },
     {"FA00014250000;", "RX0;"},
     "cannot write to COM3: " + Text(ERROR_GEN_FAILURE),
     "FA0;RX0;",
     {}},
    {"WriteFailureIsNamed",
     [](ScriptedCommCalls &c) { c.failures["write"] = {ERROR_GEN_FAILURE}; },
     {"TX0;"},
     "cannot write to COM3: " + Text(ERROR_GEN_FAILURE),
     "",
     {}},
    {"AStopEndsAWriteTheLineTakesSlowly",
     [](ScriptedCommCalls &c) {
         c.writes = {1, 1, 1, 1};
     },
     {"TX0;"},
     "cannot write to COM3: stopped by Ctrl-C while the line took no more data",
     "T",
     {},
     RequestCtrlC},
    {"TheDeadlineEndsAWriteTheLineTakesSlowly",
     [](ScriptedCommCalls &c) {
         c.writes = {1, 1, 1, 1};
     },
     {"TX0;"},
     "cannot write to COM3: timed out while the line took no more data",
     "T",
     {},
     EndingIn(std::chrono::milliseconds(-1))},
    {"WhileEndingAStopNoLongerCounts",
     [](ScriptedCommCalls &c) {
         c.writes = {1, 1, 1, 1};
         c.queued = {3, 1, 0};
     },
     {"RX0;"},
     "",
     "RX0;",
     Followed(OpenCalls, {"write", "write", "write", "write", "queued", "wait", "queued", "wait",
                          "queued", "flush", "flush", "close"}),
     EndingIn(std::chrono::seconds(30))},
    {"DrainWaitsForTheQueue",
     [](ScriptedCommCalls &c) {
         c.queued = {4, 2, 0};
     },
     {"TX0;"},
     "",
     "TX0;",
     Followed(OpenCalls,
              {"write", "queued", "wait", "queued", "wait", "queued", "flush", "flush", "close"})},
    {"AStopEndsTheWaitForTheQueue",
     [](ScriptedCommCalls &c) { c.queuedAfter = 4; },
     {"TX0;"},
     "cannot drain COM3: stopped by Ctrl-C with 4 bytes not yet sent",
     "TX0;",
     Followed(OpenCalls, {"write", "queued", "flush", "close"}),
     RequestCtrlC},
    {"TheDeadlineEndsTheWaitForTheQueue",
     [](ScriptedCommCalls &c) { c.queuedAfter = 4; },
     {"TX0;"},
     "cannot drain COM3: timed out with 4 bytes not yet sent",
     "TX0;",
     {},
     EndingIn(std::chrono::milliseconds(30))},
    // While serving, a port that does not send what it took fails the
    // command at the bound; it is not a wait that gave way.
    {"TheBoundEndsTheWaitForTheQueue",
     [](ScriptedCommCalls &c) { c.queuedAfter = 4; },
     {"TX0;"},
     "cannot drain COM3: 4 bytes still not sent after 50 ms",
     "TX0;",
     {},
     BoundedTo50Ms(false)},
    {"TheBoundEndsAWriteTheLineTakesSlowly",
     [](ScriptedCommCalls &c) {
         c.writes = {1, 1, 1, 1};
     },
     {"TX0;"},
     "cannot write to COM3: the line took no data for 50 ms",
     "T",
     Followed(OpenCalls, {"write", "queued", "flush", "purge TXABORT|TXCLEAR", "close"}),
     BoundedTo50Ms(true)},
    {"AStopStillGivesWayWithinTheBound",
     [](ScriptedCommCalls &c) { c.queuedAfter = 4; },
     {"TX0;"},
     "cannot drain COM3: stopped by Ctrl-C with 4 bytes not yet sent",
     "TX0;",
     Followed(OpenCalls, {"write", "queued", "flush", "close"}),
     BoundedTo50Ms(true, true)},
    {"QueueUnreadable",
     [](ScriptedCommCalls &c) { c.failures["queued"] = {ERROR_GEN_FAILURE}; },
     {"TX0;"},
     "cannot drain COM3: " + Text(ERROR_GEN_FAILURE),
     "TX0;",
     Followed(OpenCalls, {"write", "queued", "flush", "close"})},
    {"APortWithoutAQueueCountStillDrains",
     [](ScriptedCommCalls &c) { c.failures["queued"] = {ERROR_NOT_SUPPORTED}; },
     {"TX0;"},
     "",
     "TX0;",
     Followed(OpenCalls, {"write", "queued", "flush", "flush", "close"})},
    {"DrainFailureIsNamed",
     [](ScriptedCommCalls &c) { c.failures["flush"] = {ERROR_GEN_FAILURE}; },
     {"TX0;"},
     "cannot drain COM3: " + Text(ERROR_GEN_FAILURE),
     "TX0;",
     {}},
};

std::string Joined(const CallLog &calls) {
    std::string text;
    for (const std::string &call : calls) {
        text += (text.empty() ? "" : " ") + call;
    }
    return text;
}

int passed = 0;
int failed = 0;

void Check(const char *scenario, bool ok, const std::string &what) {
    if (ok) {
        return;
    }
    ++failed;
    std::printf("FAILED %s: %s\n", scenario, what.c_str());
}

void Run(const Scenario &row) {
    const int failedBefore = failed;
    ScriptedCommCalls calls;
    row.script(calls);
    StopRequest stop;
    Patience patience(stop);
    calls.waits.patience = &patience;
    std::string error;
    try {
        WindowsSerialLine line("COM3", RadioLine, ';', patience, calls);
        if (row.then) {
            row.then(stop, patience, calls);
        }
        for (const std::string &frame : row.frames) {
            try {
                line.Send(frame);
            } catch (const LineError &failure) {
                error = failure.what();  // the next frame is still tried
            }
        }
        line.Drain();
    } catch (const LineError &failure) {
        error = failure.what();
    }
    Check(row.name, error == row.error, "error \"" + error + "\", expected \"" + row.error + "\"");
    Check(row.name, calls.waits.faults.empty(), Joined(calls.waits.faults));
    Check(row.name, calls.line == row.line,
          "the port took \"" + calls.line + "\", expected \"" + row.line + "\"");
    if (!row.log.empty()) {
        Check(row.name, calls.log == row.log,
              "calls \"" + Joined(calls.log) + "\", expected \"" + Joined(row.log) + "\"");
    }
    if (failed == failedBefore) {
        ++passed;
    }
}

// What the line asks of the port: the whole DCB, the timeouts and the name.
void RunSettingsCheck() {
    const int failedBefore = failed;
    ScriptedCommCalls calls;
    StopRequest stop;
    Patience patience(stop);
    const WindowsSerialLine line("COM3", RadioLine, ';', patience, calls);
    const DCB &s = calls.set;
    Check("Settings", calls.opened.path == "\\\\.\\COM3", "opened " + calls.opened.path);
    Check("Settings",
          s.BaudRate == 4800 && s.ByteSize == 8 && s.Parity == NOPARITY &&
              s.StopBits == TWOSTOPBITS && s.fBinary && !s.fParity,
          "line not 4800 8N2");
    Check("Settings",
          !s.fOutxCtsFlow && !s.fOutxDsrFlow && !s.fOutX && !s.fInX && !s.fDsrSensitivity &&
              s.fDtrControl == DTR_CONTROL_DISABLE && s.fRtsControl == RTS_CONTROL_DISABLE &&
              !s.fAbortOnError,
          "flow control or modem lines not disabled");
    // 11 bits a byte at 4800 bit/s: 2.3 ms, 3 rounded up, twice that.
    Check("Settings",
          calls.timeouts.WriteTotalTimeoutMultiplier == 6 &&
              calls.timeouts.WriteTotalTimeoutConstant == WriteStallMilliseconds &&
              calls.timeouts.ReadIntervalTimeout == MAXDWORD,
          "write timeouts " + std::to_string(calls.timeouts.WriteTotalTimeoutMultiplier) + " + " +
              std::to_string(calls.timeouts.WriteTotalTimeoutConstant));
    if (failed == failedBefore) {
        ++passed;
    }
}

// A write may take twice its bytes' time on the line: start bit, data bits,
// the parity bit where there is one, and stop bits.
void RunWriteTimeoutChecks() {
    const int failedBefore = failed;
    const struct {
        LineSettings settings;
        DWORD multiplier;
    } rows[] = {
        {{1200, Parity::None, 8, 1}, 18},  // 10 bits: 8.3 ms, 9
        {{1200, Parity::Even, 8, 1}, 20},  // 11 bits: 9.2 ms, 10
        {{1200, Parity::Odd, 8, 1}, 20},   //
        {{300, Parity::None, 7, 2}, 68},   // 10 bits: 33.3 ms, 34
        {{300, Parity::Even, 7, 2}, 74},   // 11 bits: 36.7 ms, 37
        {{115200, Parity::Odd, 8, 2}, 2},  // 12 bits: 0.1 ms, 1
    };
    for (const auto &row : rows) {
        ScriptedCommCalls calls;
        StopRequest stop;
        Patience patience(stop);
        const WindowsSerialLine line("COM3", row.settings, ';', patience, calls);
        Check("WriteTimeouts", calls.timeouts.WriteTotalTimeoutMultiplier == row.multiplier,
              Describe(row.settings) + ": " +
                  std::to_string(calls.timeouts.WriteTotalTimeoutMultiplier) + " ms a byte, not " +
                  std::to_string(row.multiplier));
    }
    if (failed == failedBefore) {
        ++passed;
    }
}

// A discard purges what the port has not yet sent, and the next frame ends
// whatever that may have cut.
void RunDiscardChecks() {
    const struct {
        const char *name;
        std::function<void(ScriptedCommCalls &, WindowsSerialLine &)> before;
        const char *line;    // what the port took, once "RX0;" is sent after
        bool purges = true;  // false: every byte had left; nothing to purge
    } rows[] = {
        {"NothingSent", [](ScriptedCommCalls &, WindowsSerialLine &) {}, "RX0;", false},
        {"SentAndDrained",
         [](ScriptedCommCalls &, WindowsSerialLine &line) {
             line.Send("TX0;");
             line.Drain();
         },
         "TX0;RX0;", false},
        {"SentNotDrained", [](ScriptedCommCalls &, WindowsSerialLine &line) { line.Send("TX0;"); },
         "TX0;;RX0;"},
        {"CutByAFailure",
         [](ScriptedCommCalls &calls, WindowsSerialLine &line) {
             calls.writes = {3, 0};
             try {
                 line.Send("FA00014250000;");
             } catch (const LineError &) {
             }
         },
         "FA0;RX0;"},
        {"PurgeRefused",
         [](ScriptedCommCalls &calls, WindowsSerialLine &line) {
             calls.failures["purge TXABORT|TXCLEAR"] = {ERROR_GEN_FAILURE};
             line.Send("TX0;");
         },
         "TX0;;RX0;"},
    };
    for (const auto &row : rows) {
        const int failedBefore = failed;
        const std::string name = std::string("Discard") + row.name;
        ScriptedCommCalls calls;
        StopRequest stop;
        Patience patience(stop);
        try {
            WindowsSerialLine line("COM3", RadioLine, ';', patience, calls);
            row.before(calls, line);
            calls.log.clear();
            line.Discard();
            Check(name.c_str(),
                  calls.log == (row.purges ? CallLog{"purge TXABORT|TXCLEAR"} : CallLog{}),
                  "calls \"" + Joined(calls.log) + "\"");
            line.Send("RX0;");
        } catch (const LineError &error) {
            Check(name.c_str(), false, error.what());
        }
        Check(name.c_str(), calls.line == row.line,
              "the port took \"" + calls.line + "\", expected \"" + row.line + "\"");
        if (failed == failedBefore) {
            ++passed;
        }
    }
}

// How the port is opened. Wine lets a second program open a COM port
// whatever the share mode, so only these arguments show that the port is
// kept from others; and a write that waits for the port is what the write
// timeouts bound, which an overlapped handle would not.
void RunOpeningCheck() {
    const int failedBefore = failed;
    ScriptedCommCalls calls;
    StopRequest stop;
    Patience patience(stop);
    const WindowsSerialLine line("COM3", RadioLine, ';', patience, calls);
    const PortOpening &opened = calls.opened;
    Check("Opening", opened.shareMode == 0,
          "share mode " + std::to_string(opened.shareMode) + ": another program may open the port");
    Check("Opening", opened.access == (GENERIC_READ | GENERIC_WRITE),
          "access " + std::to_string(opened.access) + ", not reading and writing");
    Check("Opening", opened.creation == OPEN_EXISTING,
          "creation " + std::to_string(opened.creation) + ", not OPEN_EXISTING");
    Check("Opening", (opened.flagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0,
          "opened for overlapped I/O, which the line's writes do not wait on");
    if (failed == failedBefore) {
        ++passed;
    }
}

void RunPortPathCheck() {
    const int failedBefore = failed;
    const struct {
        const char *port;
        const char *path;
    } rows[] = {{"COM3", "\\\\.\\COM3"},
                {"com12", "\\\\.\\com12"},
                {"\\\\.\\COM12", "\\\\.\\COM12"},
                {"C:\\ports\\radio", "C:\\ports\\radio"}};
    for (const auto &row : rows) {
        Check("PortPath", PortPath(row.port) == row.path,
              std::string(row.port) + " gave " + PortPath(row.port));
    }
    if (failed == failedBefore) {
        ++passed;
    }
}

}  // namespace

// The radio's part of the driver contract, enough to key and unkey: the
// frames the server sends go through the line under test.
SendBytesFn stubSend = nullptr;

// The driver's argument is a pointer passed as an integer.
template <typename Pointer>
Pointer StubArgument(uintptr_t argument) {
    return reinterpret_cast<Pointer>(argument);  // NOLINT(performance-no-int-to-ptr)
}

void RADIODRIVER_CALL StubEntryPoint(uint32_t operation, uintptr_t argument) {
    constexpr char Settings[] = "4800,N,8,2";
    switch (operation) {
        case Transmit: stubSend("TX0;", 4); break;
        case Receive: stubSend("RX0;", 4); break;
        case GetPortSettings:
            std::copy_n(Settings, sizeof Settings, StubArgument<char *>(argument));
            break;
        case GetTerminator: *StubArgument<int32_t *>(argument) = ';'; break;
        case SetSendCallback: stubSend = StubArgument<SendBytesFn>(argument); break;
        default: break;
    }
}

std::string Ask(SharedRadio &radio, ClientId client, const std::string &line) {
    return radio.Handle(client, "client " + std::to_string(client), *ParseRequest(line));
}

// A USB adapter pulled while keyed: the port's error state fails, the line
// is closed without a write, the port is opened again by its name until it
// is back, and Receive is the last thing it takes; status says "unknown"
// until then.
void RunVanishedPortCheck() {
    const char *name = "VanishedPort";
    const int failedBefore = failed;
    StopRequest stop;
    Patience patience(stop);
    ScriptedCommCalls calls;
    calls.waits.patience = &patience;
    std::FILE *notes = std::tmpfile();
    RadioHost host(&StubEntryPoint, nullptr, notes);
    SharedRadio radio(
        host,
        [&] {
            return std::make_unique<WindowsSerialLine>("COM3", host.QueryLineSettings(),
                                                       host.QueryTerminator(), patience, calls);
        },
        nullptr, notes);
    radio.Start();
    Check(name, Ask(radio, 1, "tx") == "ok", "tx was not answered ok");
    calls.log.clear();
    radio.WatchLine();
    Check(name, calls.log == CallLog{"queued"} && !radio.InDoubt(),
          "a port that is there: " + Joined(calls.log));

    calls.failures["queued"] = {ERROR_ACCESS_DENIED};
    calls.failures["flush"] = {ERROR_ACCESS_DENIED};
    const std::string unknown = Ask(radio, 2, "status");
    Check(name, unknown == "ok frequency=unknown mode=unknown transmitting=unknown",
          "status after the port vanished: " + unknown);
    Check(name, calls.log == CallLog({"queued", "queued", "flush", "close"}),
          "the vanished port is closed without a write: " + Joined(calls.log));

    calls.failures["open"] = {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND};
    const bool absent =
        radio.Recover() == RecoveryTry::NotOpened && radio.Recover() == RecoveryTry::NotOpened;
    Check(name, absent, "a try while the port is missing");
    const bool back = radio.Recover() == RecoveryTry::Done;
    Check(name, back && !radio.InDoubt(), "the port that came back did not get Receive");
    Check(name, calls.line == "RX0;TX0;RX0;", "the port took " + calls.line);
    const std::string known = Ask(radio, 2, "status");
    Check(name, known == "ok frequency=unknown mode=unknown transmitting=no", "status: " + known);
    Check(name, calls.waits.faults.empty(), Joined(calls.waits.faults));
    std::fclose(notes);
    if (failed == failedBefore) {
        ++passed;
    }
}

int main() {
    for (const Scenario &row : Scenarios) {
        Run(row);
    }
    RunSettingsCheck();
    RunWriteTimeoutChecks();
    RunDiscardChecks();
    RunOpeningCheck();
    RunPortPathCheck();
    RunVanishedPortCheck();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
