// SPDX-License-Identifier: MIT
// The front panel's checks of who asks, read from the request's Host and
// Origin headers: a web page of another site reaches a port on loopback
// through the browser, under a name of its own (DNS rebinding) or from an
// origin of its own, and both show there. Plain text in, yes or no out:
// nothing here touches a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace radiohost {

// Whether a Host header ("HOST[:PORT]") names this server as the connection
// reached it: its address (address as Asio writes it, "127.0.0.1" or
// "::1", in brackets in the header) or localhost, any case, with its port
// (none only for port 80). Nothing else: no other name, no trailing dot,
// no name that merely begins with one of these.
bool NamesThisServer(std::string_view host, std::string_view address, uint16_t port);

// An origin as browsers send it: lower case, and without the scheme's
// default port ("http://x.example:80" is "http://x.example").
std::string NormalOrigin(std::string_view origin);

// Whether a page of this origin may open the panel's WebSocket: the
// panel's own ("http://" and a Host that names this server), or one of
// allowed (--allow-origin), the whole origin alike once both are normal.
bool OriginAllowed(std::string_view origin, std::string_view address, uint16_t port,
                   const std::vector<std::string> &allowed);

}  // namespace radiohost
