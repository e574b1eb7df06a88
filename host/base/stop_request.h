// SPDX-License-Identifier: MIT
// A request to stop the run, made by a signal (on Windows, a console
// event). Each system's causes are listed once, in its table of Causes(),
// and how a request wakes the waits is made per operating system
// (stop_request_posix.cpp, stop_request_windows.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace radiohost {

class StopRequest {
public:
    // What a wait can watch to wake up once a stop is requested: on POSIX a
    // descriptor that becomes readable, on Windows an event that is set.
#ifdef _WIN32
    using WakeHandle = void *;
    static constexpr WakeHandle NoWake = nullptr;
#else
    using WakeHandle = int;
    static constexpr WakeHandle NoWake = -1;
#endif

    StopRequest();
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;
    ~StopRequest();

    // Routes the stop signals to this request (one request at a time), and
    // makes a closed standard output an error to handle rather than the end
    // of the process (SIGPIPE ignored). On Windows: every console event; the
    // process is kept alive past a console close until this request is
    // destroyed, that is, until the run has ended.
    void InstallSignalHandlers();

    // Requests a stop; reason is the signal's number (on Windows, the
    // console event's number plus one). Safe in a signal handler. The first
    // reason is kept.
    void Request(int reason) noexcept;
    [[nodiscard]] bool Requested() const noexcept {
        return reason_.load() != 0;
    }
    // "SIGINT", "SIGTERM", "Ctrl-C", ...
    [[nodiscard]] std::string Reason() const;
    [[nodiscard]] WakeHandle Wake() const;

#ifdef _WIN32
    // On Windows a stop is requested on a thread of the console's, where any
    // code may run: each listener is called there, once a stop is requested
    // (at once, on this thread, if one already was), until StopListening
    // returns. It must be quick and must not throw. This lets an io_context
    // take the stop as a posted handler, with no wait on a thread pool.
    using ListenerId = std::uint64_t;
    ListenerId Listen(std::function<void()> listener) const;
    void StopListening(ListenerId id) const;
#endif

    // What stops a run here, as the help says it: "Ctrl-C, SIGTERM or SIGHUP".
    static std::string WhatStopsARun();

private:
    // One thing that requests a stop on this system: its reason, its name
    // in a message, and its name in the help (nullptr: the help leaves it
    // out).
    struct Cause {
        int reason;
        const char *name;
        const char *inHelp;
    };
    // Every cause, in the help's order; made per operating system.
    static std::span<const Cause> Causes();

    // What the system's wake-up needs; defined per operating system.
    struct State;

    // Makes the wake-up handle signalled. Safe in a signal handler.
    void WakeWaits() noexcept;

    std::atomic<int> reason_{0};
    std::unique_ptr<State> state_;
};

}  // namespace radiohost
