// SPDX-License-Identifier: MIT
// How a client's connection that failed ended, on either port, as one of
// the ways a client ends (server/client_ending.h).
#pragma once

#include "net/asio.h"
#include "server/client_ending.h"

namespace radiohost {

// The end of its stream, a reset (a reset, a broken pipe, an aborted
// connection), or another failure named by the network's own words.
ClientEnding FailureEnding(const ErrorCode &error);

}  // namespace radiohost
