// SPDX-License-Identifier: MIT
// Stop requests from the Windows console: Ctrl-C, Ctrl-Break, and the
// console closing (or the user logging off, or shutdown). The console runs
// the handler on a thread of its own; the handler records the event and sets
// an event that the waits watch.
#include <windows.h>

#include <map>
#include <stdexcept>

#include "base/console_events_windows.h"
#include "base/stop_request.h"

namespace radiohost {
namespace {

std::atomic<StopRequest *> signalled{nullptr};
// Held while a console handler uses the request, and while the request is
// withdrawn: the console's thread never sees one being destroyed.
SRWLOCK signalledLock = SRWLOCK_INIT;

std::atomic<ConsoleHold> consoleHold{WaitForSingleObject};

// Set once the run that the installed stop request belongs to has ended;
// cleared when one is installed. Never closed: a console handler may still
// be waiting on it while the process exits.
HANDLE RunEnded() {
    static const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ended;
}

// The reason a console event gives; 0 stays "no stop requested".
constexpr int ReasonOf(DWORD event) {
    return static_cast<int>(event) + 1;
}

// After the handler returns from these, Windows ends the process at once.
bool EndsTheProcess(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace

BOOL WINAPI OnConsoleEvent(DWORD event) {
    AcquireSRWLockShared(&signalledLock);
    StopRequest *request = signalled.load();
    if (request != nullptr) {
        request->Request(ReasonOf(event));
    }
    ReleaseSRWLockShared(&signalledLock);
    if (request == nullptr) {
        return FALSE;  // the default: end the process
    }
    if (EndsTheProcess(event)) {
        // Hold the process until the run has put the transmitter back to
        // receive; Windows allows a closing console a few seconds for it.
        consoleHold.load()(RunEnded(), INFINITE);
    }
    return TRUE;
}

ConsoleHold ReplaceConsoleHold(ConsoleHold hold) {
    return consoleHold.exchange(hold != nullptr ? hold : WaitForSingleObject);
}

// The event that Request sets and the waits watch, and the listeners it
// calls.
struct StopRequest::State {
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Held shared while the listeners are called, exclusively while one is
    // added or removed: a listener removed is never called afterwards.
    SRWLOCK listenersLock = SRWLOCK_INIT;
    std::map<ListenerId, std::function<void()>> listeners;
    ListenerId lastListener = 0;

    State() {
        if (wake == nullptr || RunEnded() == nullptr) {
            throw std::runtime_error("cannot create an event: error " +
                                     std::to_string(GetLastError()));
        }
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { CloseHandle(wake); }
};

// One handler takes every console event; these are the ones it names.
std::span<const StopRequest::Cause> StopRequest::Causes() {
    static constexpr Cause causes[] = {
        {ReasonOf(CTRL_C_EVENT), "Ctrl-C", "Ctrl-C"},
        {ReasonOf(CTRL_BREAK_EVENT), "Ctrl-Break", "Ctrl-Break"},
        {ReasonOf(CTRL_CLOSE_EVENT), "the console closing", "the console closing"},
        {ReasonOf(CTRL_LOGOFF_EVENT), "logoff", nullptr},
        {ReasonOf(CTRL_SHUTDOWN_EVENT), "shutdown", nullptr},
    };
    return causes;
}

StopRequest::StopRequest() : state_(std::make_unique<State>()) {}

StopRequest::~StopRequest() {
    StopRequest *self = this;
    AcquireSRWLockExclusive(&signalledLock);
    const bool withdrawn = signalled.compare_exchange_strong(self, nullptr);
    ReleaseSRWLockExclusive(&signalledLock);
    if (withdrawn) {
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        SetEvent(RunEnded());
    }
}

void StopRequest::InstallSignalHandlers() {
    // A run before this one may have ended: a close now waits for this one.
    ResetEvent(RunEnded());
    signalled.store(this);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequest::WakeHandle StopRequest::Wake() const {
    return state_->wake;
}

StopRequest::ListenerId StopRequest::Listen(std::function<void()> listener) const {
    AcquireSRWLockExclusive(&state_->listenersLock);
    const ListenerId id = ++state_->lastListener;
    state_->listeners.emplace(id, std::move(listener));
    ReleaseSRWLockExclusive(&state_->listenersLock);
    // A request made before the listener was added has called the others
    // only; one made since may call this one too, and listeners allow that.
    if (Requested()) {
        AcquireSRWLockShared(&state_->listenersLock);
        state_->listeners.at(id)();
        ReleaseSRWLockShared(&state_->listenersLock);
    }
    return id;
}

void StopRequest::StopListening(ListenerId id) const {
    AcquireSRWLockExclusive(&state_->listenersLock);
    state_->listeners.erase(id);
    ReleaseSRWLockExclusive(&state_->listenersLock);
}

void StopRequest::WakeWaits() noexcept {
    SetEvent(state_->wake);
    AcquireSRWLockShared(&state_->listenersLock);
    for (const auto &[id, listener] : state_->listeners) {
        listener();
    }
    ReleaseSRWLockShared(&state_->listenersLock);
}

}  // namespace radiohost
