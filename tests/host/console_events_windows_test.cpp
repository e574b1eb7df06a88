// SPDX-License-Identifier: MIT
// The console's events as the console's thread delivers them, run under
// Wine: each requests a stop with its own reason, and those after which
// Windows ends the process (the console closing, logoff, shutdown) hold the
// handler until the run has ended, so that "RX0;" is out first. The
// handler's wait is scripted: the script ends the run while the handler is
// held, and sees whether the run's end is what lets it go.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/console_events_windows.h"
#include "base/stop_request.h"
#include "host/windows_checks.h"

namespace {

using radiohost::ConsoleHold;
using radiohost::OnConsoleEvent;
using radiohost::ReplaceConsoleHold;
using radiohost::StopRequest;
using radiohost::testing::RowChecks;

struct Row {
    const char *name;
    DWORD event;
    bool running;        // a run has installed its stop request
    BOOL handled;        // what the handler returns
    bool held;           // the handler waits for the run to end
    const char *reason;  // the stop's reason; "" for none
};

const std::vector<Row> Rows = {
    {"CtrlCStopsTheRun", CTRL_C_EVENT, true, TRUE, false, "Ctrl-C"},
    {"CtrlBreakStopsTheRun", CTRL_BREAK_EVENT, true, TRUE, false, "Ctrl-Break"},
    {"AClosingConsoleWaitsForTheRunToEnd", CTRL_CLOSE_EVENT, true, TRUE, true,
     "the console closing"},
    {"LogoffWaitsForTheRunToEnd", CTRL_LOGOFF_EVENT, true, TRUE, true, "logoff"},
    {"ShutdownWaitsForTheRunToEnd", CTRL_SHUTDOWN_EVENT, true, TRUE, true, "shutdown"},
    // Rows before this one ran and ended: this run is waited for all the same.
    {"ALaterRunIsWaitedForToo", CTRL_CLOSE_EVENT, true, TRUE, true, "the console closing"},
    {"WithNoRunTheProcessEndsAsUsual", CTRL_CLOSE_EVENT, false, FALSE, false, ""},
};

// What the scripted wait saw while the handler was held.
struct Hold {
    std::unique_ptr<StopRequest> run;  // destroyed in the wait: the run ends
    int calls = 0;
    DWORD milliseconds = 0;
    std::string reason;              // the stop's reason, while held
    bool endedBeforeTheRun = false;  // the wait's event was set too soon
    bool endedWithTheRun = false;    // and it was set when the run ended
};

Hold *hold = nullptr;

DWORD WINAPI EndTheRunWhileHeld(HANDLE runEnded, DWORD milliseconds) {
    ++hold->calls;
    hold->milliseconds = milliseconds;
    if (hold->run == nullptr) {
        return WAIT_OBJECT_0;
    }
    hold->reason = hold->run->Reason();
    hold->endedBeforeTheRun = WaitForSingleObject(runEnded, 0) == WAIT_OBJECT_0;
    hold->run.reset();
    hold->endedWithTheRun = WaitForSingleObject(runEnded, 0) == WAIT_OBJECT_0;
    return WAIT_OBJECT_0;
}

void CheckHeld(RowChecks &checks, const Row &row, const Hold &held) {
    if (held.calls != 1) {
        checks.Check(false, "the handler waited " + std::to_string(held.calls) +
                                " times for the run to end, not once: Windows ends the process "
                                "when it returns");
        return;
    }
    checks.Check(held.milliseconds == INFINITE, "the handler waited " +
                                                    std::to_string(held.milliseconds) +
                                                    " ms, not until the run had ended");
    checks.Check(!held.endedBeforeTheRun, "the run counted as ended while it was still running");
    checks.Check(held.endedWithTheRun, "the run's end did not let the handler go");
    checks.Check(held.reason == row.reason,
                 "reason \"" + held.reason + "\", expected \"" + row.reason + "\"");
}

void CheckNotHeld(RowChecks &checks, const Row &row, const Hold &held) {
    checks.Check(held.calls == 0, "the handler waited for the run to end");
    const std::string reason = held.run != nullptr ? held.run->Reason() : "";
    checks.Check(reason == row.reason,
                 "reason \"" + reason + "\", expected \"" + row.reason + "\"");
}

void Run(RowChecks &checks, const Row &row) {
    checks.Row(row.name);
    Hold held;
    if (row.running) {
        held.run = std::make_unique<StopRequest>();
        held.run->InstallSignalHandlers();
    }
    hold = &held;
    const BOOL handled = OnConsoleEvent(row.event);
    hold = nullptr;
    checks.Check(handled == row.handled,
                 std::string("the handler returned ") + (handled ? "TRUE" : "FALSE"));
    if (row.held) {
        CheckHeld(checks, row, held);
    } else {
        CheckNotHeld(checks, row, held);
    }
}

}  // namespace

int main() {
    const ConsoleHold systemHold = ReplaceConsoleHold(EndTheRunWhileHeld);
    RowChecks checks;
    for (const Row &row : Rows) {
        Run(checks, row);
    }
    ReplaceConsoleHold(systemHold);
    return checks.Finish();
}
