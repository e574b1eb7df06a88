// SPDX-License-Identifier: MIT
// The front panel's port: one connection of a browser (or any HTTP client),
// which gets the panel's page at "/", or becomes, at "/ws", a client of the
// server speaking the line protocol over WebSocket: one request per text
// message, one reply per message, events after "watch".
//
// Only this server's own pages reach the radio: the Host header must name
// this server (its address or "localhost", with the port), which stops a
// page of another site from reaching it through a name of its own (DNS
// rebinding); a browser's WebSocket must come from the panel's own origin
// or one the operator allowed (--allow-origin). Every response forbids
// framing, sniffing, referrers and caching.
//
// The HTTP and WebSocket library stays behind this one function: its file
// is the only one that includes it, and holds both halves of a connection,
// the HTTP exchange and the WebSocket session that it hands the connection
// to.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/asio.h"
#include "server/client_hub.h"

namespace radiohost {

// Serves the accepted connection until it ends. It takes a slot of
// --max-clients from its accept, and is refused with 503 when there is none.
void ServeWebConnection(ClientHub &hub, asio::ip::tcp::socket socket);

}  // namespace radiohost
