// SPDX-License-Identifier: MIT
// Windows consoles have no suspend signal: nothing to watch.
#include "suspend_watch.h"

namespace radiohost {

struct SuspendWatch::State {};

SuspendWatch::SuspendWatch(asio::io_context & /*io*/) {}

SuspendWatch::~SuspendWatch() = default;

void SuspendWatch::OnSuspend(std::function<void()> /*suspend*/) {}

void SuspendWatch::SuspendNow() {}

void SuspendWatch::Cancel() {}

}  // namespace radiohost
