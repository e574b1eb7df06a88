// SPDX-License-Identifier: MIT
// The server on POSIX: the stop request's pipe watched through a duplicate
// descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/asio.h"
#include "net/server_platform.h"

namespace radiohost {

struct StopWatch::State {
    asio::posix::stream_descriptor wake;

    State(asio::io_context &io, int descriptor) : wake(io, descriptor) {}
};

namespace {

int Duplicate(int descriptor) {
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw std::runtime_error(std::string("cannot watch the stop request: ") +
                                 std::strerror(errno));
    }
    return copy;
}

}  // namespace

StopWatch::StopWatch(asio::io_context &io, const StopRequest &stop)
    : state_(std::make_unique<State>(io, Duplicate(stop.Wake()))) {}

StopWatch::~StopWatch() = default;

void StopWatch::OnStop(std::function<void()> stopped) {
    // The byte stays in the pipe: every other wait on it must wake too.
    state_->wake.async_wait(asio::posix::stream_descriptor::wait_read,
                            [stopped = std::move(stopped)](const ErrorCode &error) {
                                if (!error) {
                                    stopped();
                                }
                            });
}

void StopWatch::Cancel() {
    ErrorCode ignored;
    state_->wake.cancel(ignored);
}

void PrepareListeningSocket(asio::ip::tcp::acceptor &acceptor) {
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
}

}  // namespace radiohost
