// SPDX-License-Identifier: MIT
// Addresses as a person writes them, "127.0.0.1:7373" and "[::1]:7373",
// read and written the same way at both ends: where the server listens
// (numeric addresses only: it listens where it is told, and never on what a
// name happens to resolve to) and where the client connects (a name too,
// or a port alone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/requests.h"

namespace radiohost {

struct ListenAddress {
    std::string address;  // "127.0.0.1", "::1"
    uint16_t port = 0;    // 0: any free port

    bool operator==(const ListenAddress &) const = default;
};

// How an option takes an address: --listen and --connect differ in these
// alone.
struct AddressForm {
    std::string_view option;  // "--listen": messages start with it
    std::string_view usage;   // "ADDRESS:PORT, such as 127.0.0.1:7373"
    bool portAlone = false;   // "7373" stands for DefaultListenAddress:7373
    bool names = false;       // a host name is taken as it is, to be resolved
    uint16_t lowestPort = 0;  // 0: any free port
};

inline constexpr AddressForm ListenForm{"--listen",
                                        "ADDRESS:PORT, such as 127.0.0.1:7373 or [::1]:7373"};
inline constexpr AddressForm PanelForm{
    "--http", "ADDRESS:PORT, such as 127.0.0.1:7374 or [::1]:7374, or off"};
inline constexpr AddressForm ConnectForm{
    "--connect", "[ADDRESS:]PORT, such as 7373, 127.0.0.1:7373 or [::1]:7373", true, true, 1};

struct HostAndPort {
    std::string host;  // "127.0.0.1", "::1", or a name where the form takes one
    uint16_t port = 0;
};

// "ADDRESS:PORT", IPv6 in brackets ("[::1]:7373") and only IPv6, as the
// form allows. Throws std::invalid_argument naming the option, the text and
// what is wrong with it, an empty text included.
HostAndPort ParseAddress(std::string_view text, const AddressForm &form);

// Where the server listens unless told otherwise: both loopbacks, since
// "localhost" names ::1 first on many systems; the line port, or another.
std::vector<ListenAddress> DefaultListenAddresses(uint16_t port = DefaultServerPort);

// ParseAddress as --listen takes it.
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
