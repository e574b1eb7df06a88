// Stop requests from POSIX signals: the handler records the signal and
// writes one byte to a pipe, so that a poll() that watches the pipe wakes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "stop_request.h"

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

}  // namespace

StopRequest::StopRequest() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    wake_ = ends[0];
    wakeWrite_ = ends[1];
}

StopRequest::~StopRequest() {
    StopRequest *self = this;
    if (signalled.compare_exchange_strong(self, nullptr)) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(signal, &standard, nullptr);
        }
    }
    close(wake_);
    close(wakeWrite_);
}

void StopRequest::InstallSignalHandlers() {
    signalled.store(this);
    // No SA_RESTART: a blocking call returns EINTR, and the loop around it
    // looks at the request.
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &stop, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void StopRequest::Request(int reason) noexcept {
    int none = 0;
    reason_.compare_exchange_strong(none, reason == 0 ? -1 : reason);
    const char byte = 1;
    // A full pipe already wakes every waiter.
    [[maybe_unused]] const ssize_t written = write(wakeWrite_, &byte, 1);
}

std::string StopRequest::Reason() const {
    switch (reason_.load()) {
        case 0: return "nothing";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a stop request";
    }
}

}  // namespace radiohost
