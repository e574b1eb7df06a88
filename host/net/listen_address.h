// SPDX-License-Identifier: MIT
// Where the server listens, as a person writes it: "127.0.0.1:7373",
// "[::1]:7373". Numeric addresses only: the server listens where it is told,
// and never on what a name happens to resolve to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace radiohost {

struct ListenAddress {
    std::string address;  // "127.0.0.1", "::1"
    uint16_t port = 0;    // 0: any free port

    bool operator==(const ListenAddress &) const = default;
};

// Where the server listens unless told otherwise: both loopbacks, since
// "localhost" names ::1 first on many systems.
std::vector<ListenAddress> DefaultListenAddresses();

// "ADDRESS:PORT", IPv6 in brackets ("[::1]:7373") and only IPv6. Throws
// std::invalid_argument naming the text and what is wrong with it, an empty
// text included.
ListenAddress ParseListenAddress(std::string_view text);

// The text a person reads: "127.0.0.1:7373", "[::1]:7373".
std::string ListenAddressText(std::string_view address, uint16_t port);
// "127.0.0.1:7373 and [::1]:7373"
std::string ListenAddressesText(const std::vector<ListenAddress> &addresses);

// Whether the numeric address is a loopback address (127.0.0.0/8, ::1, or
// an IPv4-mapped 127.x.y.z). Throws std::invalid_argument if it is not an
// IP address.
bool IsLoopbackAddress(std::string_view address);

// Refuses (std::invalid_argument) an address that is not loopback unless
// remote clients are allowed: anyone who can reach it could key the
// transmitter. True if the address is not loopback.
bool CheckRemoteAllowed(const ListenAddress &listen, bool allowRemote);

}  // namespace radiohost
