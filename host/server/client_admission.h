// SPDX-License-Identifier: MIT
// What every connection accepted on either port gets before it may join as
// a client: its number, its name for notes, and its socket's options.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "net/asio.h"
#include "server/client_hub.h"

namespace radiohost {

// The kernel's send buffer for each client, of either port. Small, so that
// the replies a client leaves unread soon show in the server's own count of
// unsent bytes; the kernel would otherwise hold megabytes of them first.
inline constexpr int ClientSendBuffer = 16 * 1024;

struct Admission {
    ClientId id;
    std::string name;  // "client 3 (127.0.0.1:40112)"
};

// A number from the hub, the name (kind: "client", "web client") with the
// peer's address, and replies sent as soon as they are made.
Admission Admit(ClientHub &hub, asio::ip::tcp::socket &socket, std::string_view kind);

}  // namespace radiohost
