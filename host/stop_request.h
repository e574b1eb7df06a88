// A request to stop the run, made by a signal (SIGINT, SIGTERM, SIGHUP; on
// Windows, Ctrl-C and the console closing), and the patience of the waits
// that must give way to it. The flag and its wake-up handle are made per
// operating system (stop_request_posix.cpp, stop_request_windows.cpp).
#pragma once

#include <atomic>
#include <chrono>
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
    // of the process (SIGPIPE ignored). On Windows: Ctrl-C, Ctrl-Break and
    // the console closing; the process is kept alive past a console close
    // until this request is destroyed, that is, until the run has ended.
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
    [[nodiscard]] WakeHandle Wake() const {
        return wake_;
    }

private:
    std::atomic<int> reason_{0};
    WakeHandle wake_ = NoWake;
#ifndef _WIN32
    int wakeWrite_ = -1;  // the pipe's other end, written by Request
#endif
};

// How long the line's waits go on. While the commands run, a wait gives way
// to a stop request; once the run is ending (to put the transmitter back to
// receive and drain the line after a stop or a failure), a stop request no
// longer counts and the waits end at a deadline instead.
class Patience {
public:
    using Clock = std::chrono::steady_clock;

    explicit Patience(const StopRequest &stop) : stop_(stop) {}

    // From now on waits end at the deadline, whatever is requested.
    void EndAt(Clock::time_point deadline) {
        ending_ = true;
        deadline_ = deadline;
    }
    [[nodiscard]] bool Ending() const { return ending_; }

    // True once a wait must end: a stop was requested (running) or the
    // deadline has passed (ending).
    [[nodiscard]] bool Exhausted() const;
    // Why Exhausted() is true, for a message: "stopped by SIGINT" or "timed out".
    [[nodiscard]] std::string Why() const;
    // How long one wait may last, in milliseconds, at most slice.
    [[nodiscard]] int WaitMilliseconds(int slice) const;
    // The handle a wait watches besides its device; NoWake when ending.
    [[nodiscard]] StopRequest::WakeHandle Wake() const {
        return ending_ ? StopRequest::NoWake : stop_.Wake();
    }

private:
    const StopRequest &stop_;
    bool ending_ = false;
    Clock::time_point deadline_{};
};

}  // namespace radiohost
