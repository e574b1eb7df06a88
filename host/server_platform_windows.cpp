// SPDX-License-Identifier: MIT
// The server on Windows: the stop request's event watched through a
// duplicate handle.
#include <windows.h>

#include <asio/windows/object_handle.hpp>

#include <stdexcept>
#include <string>

#include "error_text_windows.h"
#include "server_platform.h"

namespace radiohost {

struct StopWatch::State {
    asio::windows::object_handle wake;

    State(asio::io_context &io, HANDLE handle) : wake(io, handle) {}
};

namespace {

HANDLE Duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        throw std::runtime_error("cannot watch the stop request: " +
                                 WindowsErrorText(GetLastError()));
    }
    return copy;
}

// Only this program may listen on its port, whatever another sets.
using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

}  // namespace

StopWatch::StopWatch(asio::io_context &io, const StopRequest &stop)
    : state_(std::make_unique<State>(io, Duplicate(stop.Wake()))) {}

StopWatch::~StopWatch() = default;

void StopWatch::OnStop(std::function<void()> stopped) {
    state_->wake.async_wait([stopped = std::move(stopped)](const std::error_code &error) {
        if (!error) {
            stopped();
        }
    });
}

void StopWatch::Cancel() {
    std::error_code ignored;
    state_->wake.cancel(ignored);
}

void PrepareListeningSocket(asio::ip::tcp::acceptor &acceptor) {
    acceptor.set_option(ExclusiveAddressUse(true));
}

}  // namespace radiohost
