// SPDX-License-Identifier: MIT
// One connection to the line port: its bytes cut into request lines as they
// arrive (net/line_cutter.h), each run by its client session
// (server/client_session.h) in turn with the other clients', and the
// replies written in order; the connection's life from its accept to its
// close, whatever ends it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/asio.h"
#include "server/client_hub.h"

namespace radiohost {

// Serves the accepted connection until it ends. It takes a slot of
// --max-clients from its accept, and gets one "error" line and the close
// when there is none.
void ServeLineConnection(ClientHub &hub, asio::ip::tcp::socket socket);

}  // namespace radiohost
