// SPDX-License-Identifier: MIT
// Linux only as written: pipe2 makes the wake-up pipe.
// Stop requests from POSIX signals: the handler records the signal and
// writes one byte to a pipe, so that a poll() that watches the pipe wakes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "base/stop_request.h"

namespace radiohost {
namespace {

std::atomic<StopRequest *> signalled{nullptr};

extern "C" void OnStopSignal(int signal) {
    const int saved = errno;
    if (StopRequest *request = signalled.load()) {
        request->Request(signal);
    }
    errno = saved;
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

// The pipe that Request writes to and the waits watch.
struct StopRequest::State {
    int wakeRead = -1;
    int wakeWrite = -1;

    State() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
        }
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() {
        close(wakeRead);
        close(wakeWrite);
    }
};

std::span<const StopRequest::Cause> StopRequest::Causes() {
    static constexpr Cause causes[] = {
        {SIGINT, "SIGINT", "Ctrl-C"},
        {SIGTERM, "SIGTERM", "SIGTERM"},
        {SIGHUP, "SIGHUP", "SIGHUP"},
    };
    return causes;
}

StopRequest::StopRequest() : state_(std::make_unique<State>()) {}

StopRequest::~StopRequest() {
    StopRequest *self = this;
    if (signalled.compare_exchange_strong(self, nullptr)) {
        for (const Cause &cause : Causes()) {
            Handle(cause.reason, SIG_DFL);
        }
    }
}

void StopRequest::InstallSignalHandlers() {
    signalled.store(this);
    // No SA_RESTART: a blocking call returns EINTR, and the loop around it
    // looks at the request.
    for (const Cause &cause : Causes()) {
        Handle(cause.reason, OnStopSignal);
    }
    Handle(SIGPIPE, SIG_IGN);
}

StopRequest::WakeHandle StopRequest::Wake() const {
    return state_->wakeRead;
}

void StopRequest::WakeWaits() noexcept {
    const char byte = 1;
    // A full pipe already wakes every waiter.
    [[maybe_unused]] const ssize_t written = write(state_->wakeWrite, &byte, 1);
}

}  // namespace radiohost
