// SPDX-License-Identifier: MIT
// SIGTSTP on POSIX: the handler writes one byte to a pipe that the
// io_context watches, so that the unkeying runs on the server's thread
// between two requests.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/asio.h"
#include "server/suspend_watch.h"

namespace radiohost {
namespace {

// The pipe's writing end of the watch that takes SIGTSTP; -1: none.
std::atomic<int> suspendPipe{-1};

extern "C" void OnSuspendSignal(int /*signal*/) {
    const int saved = errno;
    const int pipe = suspendPipe.load();
    if (pipe >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(pipe, &byte, 1);
    }
    errno = saved;
}

void HandleSuspend(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait on the line returns EINTR and goes on by its own rules.
    sigaction(SIGTSTP, &action, nullptr);
}

}  // namespace

struct SuspendWatch::State {
    asio::posix::stream_descriptor reading;
    int writing = -1;

    State(asio::io_context &io, int readEnd, int writeEnd)
        : reading(io, readEnd), writing(writeEnd) {}
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { close(writing); }
};

namespace {

struct PipeEnds {
    int reading;
    int writing;
};

PipeEnds MakePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    return {ends[0], ends[1]};
}

}  // namespace

SuspendWatch::SuspendWatch(asio::io_context &io) {
    const PipeEnds ends = MakePipe();
    state_ = std::make_unique<State>(io, ends.reading, ends.writing);
    suspendPipe.store(state_->writing);
    HandleSuspend(OnSuspendSignal);
}

SuspendWatch::~SuspendWatch() {
    int mine = state_->writing;
    if (suspendPipe.compare_exchange_strong(mine, -1)) {
        HandleSuspend(SIG_DFL);
    }
}

void SuspendWatch::OnSuspend(std::function<void()> suspend) {
    state_->reading.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this, suspend = std::move(suspend)](const ErrorCode &error) {
            if (error) {
                return;
            }
            // Ctrl-Z pressed twice is one suspension.
            char bytes[64];
            while (read(state_->reading.native_handle(), bytes, sizeof bytes) > 0) {
            }
            suspend();
        });
}

void SuspendWatch::SuspendNow() {  // NOLINT(readability-convert-member-functions-to-static)
    // SIGSTOP, not SIGTSTP again: the kernel drops SIGTSTP in a process
    // group that no shell controls, and the server must stop as asked.
    raise(SIGSTOP);
}

void SuspendWatch::Cancel() {
    ErrorCode ignored;
    state_->reading.cancel(ignored);
}

}  // namespace radiohost
