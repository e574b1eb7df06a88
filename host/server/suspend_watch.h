// SPDX-License-Identifier: MIT
// Ctrl-Z for the server (suspend_watch_posix.cpp, suspend_watch_windows.cpp).
// A suspended process cannot unkey a transmitter, so the server catches the
// terminal's stop (SIGTSTP), puts the transmitter back to receive, and only
// then stops itself. Windows has no such signal: nothing is watched there.
// SIGSTOP cannot be caught; nothing here helps against it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

#include "net/asio.h"

namespace radiohost {

class SuspendWatch {
public:
    // Takes SIGTSTP from now on; the destructor gives it back its default.
    explicit SuspendWatch(asio::io_context &io);
    SuspendWatch(const SuspendWatch &) = delete;
    SuspendWatch &operator=(const SuspendWatch &) = delete;
    ~SuspendWatch();

    // Calls back once, on the io_context's thread, at the next SIGTSTP.
    void OnSuspend(std::function<void()> suspend);
    // Stops the process as SIGTSTP would have; returns once it is continued.
    void SuspendNow();
    // No call back after this.
    void Cancel();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace radiohost
