// SPDX-License-Identifier: MIT
// The server on Windows: the stop request posted into the io_context by the
// console's thread. No thread-pool wait on the request's event: that wait
// breaks down where Wine itself runs under an emulator.
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "net/asio.h"
#include "net/server_platform.h"

namespace radiohost {

struct StopWatch::State {
    asio::io_context &io;
    const StopRequest &stop;
    // Shared with the handlers posted: a handler still queued after Cancel
    // finds it cleared and does nothing.
    std::shared_ptr<std::function<void()>> stopped = std::make_shared<std::function<void()>>();
    std::optional<StopRequest::ListenerId> listening;

    State(asio::io_context &context, const StopRequest &request) : io(context), stop(request) {}
};

namespace {

// Only this program may listen on its port, whatever another sets.
using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

}  // namespace

StopWatch::StopWatch(asio::io_context &io, const StopRequest &stop)
    : state_(std::make_unique<State>(io, stop)) {}

StopWatch::~StopWatch() {
    Cancel();
}

void StopWatch::OnStop(std::function<void()> stopped) {
    Cancel();
    *state_->stopped = std::move(stopped);
    // Called on the console's thread, perhaps more than once: the first
    // handler to run calls back, and clears the callback for the others.
    state_->listening =
        state_->stop.Listen([&io = state_->io, weak = std::weak_ptr(state_->stopped)] {
            asio::post(io, [weak] {
                if (auto callback = weak.lock(); callback && *callback) {
                    auto call = std::move(*callback);
                    *callback = nullptr;
                    call();
                }
            });
        });
}

void StopWatch::Cancel() {
    if (state_->listening) {
        state_->stop.StopListening(*state_->listening);
        state_->listening.reset();
    }
    *state_->stopped = nullptr;
}

void PrepareListeningSocket(asio::ip::tcp::acceptor &acceptor) {
    acceptor.set_option(ExclusiveAddressUse(true));
}

}  // namespace radiohost
