// The Windows serial line over scripted calls, run under Wine: what it asks
// of the port, in order, and what it does when the port refuses. A table of
// scenarios; the output ends with the line "N passed, M failed".
#include <windows.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "line_settings.h"
#include "serial_line_windows.h"
#include "stop_request.h"

namespace {

using namespace radiohost;

const HANDLE Port = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x42));

// A COM port whose calls are scripted (a call with nothing scripted
// succeeds) and logged by name, in order.
class ScriptedCommCalls final : public CommCalls {
public:
    // Errors to fail calls with, front to back, by call name.
    std::map<std::string, std::deque<DWORD>> failures;
    // For "write": how many bytes each write takes, front to back; a write
    // that takes fewer than asked has timed out. Default: all.
    std::deque<DWORD> writes;
    // For "queued": bytes not yet sent, front to back. Default: 0.
    std::deque<DWORD> queued;
    // What the port reads back differently from what was set.
    std::function<void(DCB &)> readBack = [](DCB &) {};
    DWORD modemLines = 0;

    std::vector<std::string> log;
    std::string line;  // every byte the port took
    DCB set{};
    COMMTIMEOUTS timeouts{};
    std::string openedPath;

    HANDLE Open(const std::string &path) override {
        openedPath = path;
        return Failing("open") ? INVALID_HANDLE_VALUE : Port;
    }
    BOOL Close(HANDLE) override { return Succeeds("close"); }
    BOOL GetState(HANDLE, DCB *state) override {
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
    BOOL SetState(HANDLE, const DCB &state) override {
        set = state;
        return Succeeds("setstate");
    }
    BOOL SetTimeouts(HANDLE, const COMMTIMEOUTS &value) override {
        timeouts = value;
        return Succeeds("settimeouts");
    }
    BOOL Escape(HANDLE, DWORD function) override {
        return Succeeds(function == CLRDTR ? "escape CLRDTR" : "escape CLRRTS");
    }
    BOOL GetModemLines(HANDLE, DWORD *lines) override {
        *lines = modemLines;
        return Succeeds("modemlines");
    }
    BOOL Write(HANDLE, const char *bytes, DWORD count, DWORD *written) override {
        log.push_back("write");
        *written = 0;
        if (!failures["write"].empty()) {
            lastError_ = failures["write"].front();
            failures["write"].pop_front();
            return FALSE;
        }
        DWORD taken = count;
        if (!writes.empty()) {
            taken = std::min(writes.front(), count);
            writes.pop_front();
        }
        line.append(bytes, taken);
        *written = taken;
        return TRUE;  // a timeout returns success with fewer bytes
    }
    BOOL QueuedOut(HANDLE, DWORD *count) override {
        *count = 0;
        if (!queued.empty()) {
            *count = queued.front();
            queued.pop_front();
        }
        return Succeeds("queued");
    }
    BOOL Flush(HANDLE) override { return Succeeds("flush"); }
    void Wait(HANDLE, DWORD) override { log.push_back("wait"); }
    DWORD LastError() override { return lastError_; }

private:
    bool Failing(const std::string &name) {
        log.push_back(name);
        std::deque<DWORD> &errors = failures[name];
        if (errors.empty()) {
            return false;
        }
        lastError_ = errors.front();
        errors.pop_front();
        return true;
    }
    BOOL Succeeds(const std::string &name) { return Failing(name) ? FALSE : TRUE; }

    DWORD lastError_ = ERROR_SUCCESS;
};

struct Scenario {
    const char *name;
    std::function<void(ScriptedCommCalls &)> script;
    std::vector<std::string> frames;  // sent after the open, then a drain
    const char *error;                // part of the LineError's message; "" for none
    const char *line;                 // the bytes the port took
    std::vector<std::string> log;     // the calls; empty: not checked
};

const LineSettings RadioLine{4800, Parity::None, 8, 2};

const std::vector<std::string> OpenCalls{"open",       "getstate",      "setstate",
                                         "getstate",   "escape CLRDTR", "escape CLRRTS",
                                         "modemlines", "settimeouts"};

std::vector<std::string> Then(std::vector<std::string> calls, std::vector<std::string> more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

const std::vector<Scenario> Scenarios = {
    {"OpensSetsTheLineAndSendsWholeFrames",
     [](ScriptedCommCalls &) {},
     {"FA00014250000;", "TX0;"},
     "",
     "FA00014250000;TX0;",
     Then(OpenCalls, {"write", "write", "queued", "flush", "flush", "close"})},
    {"BusyPortIsNamed",
     [](ScriptedCommCalls &c) { c.failures["open"] = {ERROR_ACCESS_DENIED}; },
     {},
     "cannot use COM3: busy, in use by another program",
     "",
     {"open"}},
    {"MissingPortIsNamed",
     [](ScriptedCommCalls &c) { c.failures["open"] = {ERROR_FILE_NOT_FOUND}; },
     {},
     "cannot open COM3: ",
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
    {"SettingsRefused",
     [](ScriptedCommCalls &c) { c.failures["setstate"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot configure COM3: ",
     "",
     {"open", "getstate", "setstate", "flush", "close"}},
    {"SpeedNotTaken",
     [](ScriptedCommCalls &c) { c.readBack = [](DCB &s) { s.BaudRate = 9600; }; },
     {},
     "did not take the settings 4800 bit/s",
     "",
     {"open", "getstate", "setstate", "getstate", "flush", "close"}},
    {"StopBitsNotTaken",
     [](ScriptedCommCalls &c) { c.readBack = [](DCB &s) { s.StopBits = ONESTOPBIT; }; },
     {},
     "did not take the settings",
     "",
     {}},
    {"FlowControlStaysOn",
     [](ScriptedCommCalls &c) { c.readBack = [](DCB &s) { s.fOutxCtsFlow = TRUE; }; },
     {},
     "did not take the settings",
     "",
     {}},
    {"DtrStaysRaised",
     [](ScriptedCommCalls &c) { c.modemLines = ModemLineDtr; },
     {},
     "DTR stayed raised after lowering",
     "",
     {}},
    {"BothLinesStayRaised",
     [](ScriptedCommCalls &c) { c.modemLines = ModemLineDtr | ModemLineRts; },
     {},
     "DTR and RTS stayed raised",
     "",
     {}},
    {"LoweringFails",
     [](ScriptedCommCalls &c) { c.failures["escape CLRRTS"] = {ERROR_GEN_FAILURE}; },
     {},
     "cannot lower DTR and RTS on COM3: ",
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
    // A port that drives its lines but cannot report them must at least
    // read their control back as disabled.
    {"UnreportedLinesReadBackEnabled",
     [](ScriptedCommCalls &c) {
         c.failures["modemlines"] = {ERROR_INVALID_PARAMETER};
         c.readBack = [](DCB &s) { s.fDtrControl = DTR_CONTROL_ENABLE; };
     },
     {},
     "cannot report DTR and RTS, and reads them back enabled",
     "",
     {}},
    {"UnreportedLinesReadBackDisabled",
     [](ScriptedCommCalls &c) { c.failures["modemlines"] = {ERROR_INVALID_PARAMETER}; },
     {"RX0;"},
     "",
     "RX0;",
     {}},
    {"ShortWritesContinue",
     [](ScriptedCommCalls &c) {
         c.writes = {5, 1, 100};
     },
     {"FA00014250000;"},
     "",
     "FA00014250000;",
     {}},
    {"DeadPortTimesOut",
     [](ScriptedCommCalls &c) { c.writes = {0}; },
     {"TX0;"},
     "cannot write to COM3: timed out, the port took no data for 2 s",
     "",
     {}},
    // A frame cut short is ended by the terminator before the next one, so
    // that the radio reads that one whole.
    {"CutFrameIsEndedBeforeTheNext",
     [](ScriptedCommCalls &c) {
         c.writes = {3, 0};
     },
     {"FA00014250000;", "RX0;"},
     "cannot write to COM3: timed out",
     "FA0;RX0;",
     {}},
    {"WriteFailureIsNamed",
     [](ScriptedCommCalls &c) { c.failures["write"] = {ERROR_GEN_FAILURE}; },
     {"TX0;"},
     "cannot write to COM3: ",
     "",
     {}},
    {"DrainWaitsForTheQueue",
     [](ScriptedCommCalls &c) {
         c.queued = {4, 2, 0};
     },
     {"TX0;"},
     "",
     "TX0;",
     Then(OpenCalls,
          {"write", "queued", "wait", "queued", "wait", "queued", "flush", "flush", "close"})},
    {"DrainFailureIsNamed",
     [](ScriptedCommCalls &c) { c.failures["flush"] = {ERROR_GEN_FAILURE}; },
     {"TX0;"},
     "cannot drain COM3: ",
     "TX0;",
     {}},
};

std::string Joined(const std::vector<std::string> &calls) {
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
    std::string error;
    try {
        WindowsSerialLine line("COM3", RadioLine, ';', patience, calls);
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
    const std::string expected = row.error;
    Check(row.name, expected.empty() ? error.empty() : error.find(expected) != std::string::npos,
          "error \"" + error + "\", expected \"" + expected + "\"");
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
    Check("Settings", calls.openedPath == "\\\\.\\COM3", "opened " + calls.openedPath);
    Check("Settings",
          s.BaudRate == 4800 && s.ByteSize == 8 && s.Parity == NOPARITY &&
              s.StopBits == TWOSTOPBITS && s.fBinary && !s.fParity,
          "line not 4800 8N2");
    Check("Settings",
          !s.fOutxCtsFlow && !s.fOutxDsrFlow && !s.fOutX && !s.fInX && !s.fDsrSensitivity &&
              s.fDtrControl == DTR_CONTROL_DISABLE && s.fRtsControl == RTS_CONTROL_DISABLE &&
              !s.fAbortOnError,
          "flow control or modem lines not disabled");
    // 12 bits a byte at 4800 bit/s: 2.5 ms, 3 rounded up, twice that.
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

int main() {
    for (const Scenario &row : Scenarios) {
        Run(row);
    }
    RunSettingsCheck();
    RunPortPathCheck();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
