// SPDX-License-Identifier: MIT
// What the server does its own way on each operating system
// (server_platform_posix.cpp, server_platform_windows.cpp): watching the stop
// request inside the server's one io_context, and the listening socket's
// options.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

#include "base/stop_request.h"
#include "net/asio.h"

namespace radiohost {

// Watches the stop request's wake handle (a duplicate of it, so that the
// request's own stays untouched for the line's waits) and calls back on the
// io_context's thread once a stop is requested, or at once if one already
// was.
class StopWatch {
public:
    StopWatch(asio::io_context &io, const StopRequest &stop);
    StopWatch(const StopWatch &) = delete;
    StopWatch &operator=(const StopWatch &) = delete;
    ~StopWatch();

    void OnStop(std::function<void()> stopped);
    // No call back after this.
    void Cancel();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Options the listening socket needs before it binds: on POSIX a restarted
// server may listen again at once while its old connections wait out their
// TIME_WAIT; on Windows no other program may take the same port.
void PrepareListeningSocket(asio::ip::tcp::acceptor &acceptor);

}  // namespace radiohost
