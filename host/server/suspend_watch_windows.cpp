// SPDX-License-Identifier: MIT
// Windows consoles have no suspend signal: the callback is kept, and never
// called.
#include "server/suspend_watch.h"

#include "net/asio.h"

namespace radiohost {

struct SuspendWatch::State {
    std::function<void()> suspend;
};

SuspendWatch::SuspendWatch(asio::io_context & /*io*/) : state_(std::make_unique<State>()) {}

SuspendWatch::~SuspendWatch() = default;

void SuspendWatch::OnSuspend(std::function<void()> suspend) {
    state_->suspend = std::move(suspend);
}

void SuspendWatch::SuspendNow() {}

void SuspendWatch::Cancel() {
    state_->suspend = nullptr;
}

}  // namespace radiohost
