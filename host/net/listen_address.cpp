// SPDX-License-Identifier: MIT
#include "net/listen_address.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <stdexcept>

#include "base/decimal.h"
#include "net/asio.h"
#include "net/requests.h"

namespace radiohost {
namespace {

std::optional<asio::ip::address> AddressFrom(std::string_view text) {
    ErrorCode error;
    // Passing an error code makes a failed parse return nothing rather than throw, so a host name
    // yields no address.
    const asio::ip::address address = asio::ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

std::string NotAnAddress(std::string_view text) {
    std::string message = "\"";
    message.append(text).append("\" is not an IP address (write 127.0.0.1 or ::1, not a name)");
    return message;
}

// Each message reads: option, the quoted text, the reason, then "; write" and the form's usage.
[[noreturn]] void Reject(const AddressForm &form, std::string_view text, const std::string &why) {
    std::string message(form.option);
    message.append(" \"").append(text).append("\": ").append(why);
    message.append("; write ").append(form.usage);
    throw std::invalid_argument(message);
}

struct Parts {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};

// The address and port of "ADDRESS:PORT", "[IPv6]:PORT" or, where the form
// takes it, "PORT"; not yet checked.
Parts Split(std::string_view text, const AddressForm &form) {
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        // A bracketed address must have ":PORT" right after "]". "[::1]" alone and "[::1]x7373"
        // are refused, even where a port alone is allowed.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            Reject(form, text, "an IPv6 address in brackets must be followed by \":PORT\"");
        }
        // "[::1]:7373" gives host "::1" and port "7373"; "[]:1" gives an empty host, which the
        // caller refuses.
        return {text.substr(1, close - 1), text.substr(close + 2), true};
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (!form.portAlone) {
            Reject(form, text, "no port");
        }
        // A text with no colon is all port: "7373" becomes DefaultListenAddress with port "7373".
        return {DefaultListenAddress, text};
    }
    const std::string_view host = text.substr(0, colon);
    // A bare IPv6 address is refused here: "::1:7373" splits at its last colon into host "::1",
    // which holds colons.
    if (host.find_first_of("[]:") != std::string_view::npos) {
        Reject(form, text, "an IPv6 address goes in brackets");
    }
    return {host, text.substr(colon + 1)};
}

}  // namespace

HostAndPort ParseAddress(std::string_view text, const AddressForm &form) {
    if (text.empty()) {
        // Never the default in disguise: "--listen $ADDRESS" with an unset
        // variable must not serve where nobody asked.
        Reject(form, text, "empty");
    }
    const Parts parts = Split(text, form);
    if (parts.host.empty()) {
        Reject(form, text, "the address is empty");
    }
    const std::optional<asio::ip::address> address = AddressFrom(parts.host);
    // A host that is not a numeric address passes only where the form takes names, and is then
    // kept as written.
    if (!address && !form.names) {
        Reject(form, text, NotAnAddress(parts.host));
    }
    // lowestPort sets the floor: --listen and --http accept 0, --connect starts at 1.
    const Decimal number = ParseDecimal(parts.port, form.lowestPort, 65535);
    if (!number.Valid()) {
        Reject(form, text,
               "port \"" + std::string(parts.port) + "\" is not a number from " +
                   std::to_string(form.lowestPort) + " to 65535");
    }
    // A parsed address is written back as Asio formats it, so "::0001" is kept as "::1".
    HostAndPort parsed{address ? address->to_string() : std::string(parts.host),
                       static_cast<uint16_t>(number.value)};
    // Brackets say "IPv6" to whoever reads the text back; an IPv4 address in
    // them would be read one way here and another in a log or a unit file.
    if (parts.bracketed && !(address && address->is_v6())) {
        Reject(form, text,
               "brackets are for IPv6 addresses only (without them: " +
                   ListenAddressText(parsed.host, parsed.port) + ")");
    }
    return parsed;
}

ListenAddress ParseListenAddress(std::string_view text) {
    HostAndPort parsed = ParseAddress(text, ListenForm);
    return {std::move(parsed.host), parsed.port};
}

std::vector<ListenAddress> DefaultListenAddresses(uint16_t port) {
    return {{std::string(DefaultListenAddress), port}, {"::1", port}};
}

std::string ListenAddressesText(const std::vector<ListenAddress> &addresses) {
    std::string text;
    for (const ListenAddress &listen : addresses) {
        // " and " goes only between entries; an empty list gives an empty text.
        text.append(text.empty() ? "" : " and ")
            .append(ListenAddressText(listen.address, listen.port));
    }
    return text;
}

std::string ListenAddressText(std::string_view address, uint16_t port) {
    // Any colon is taken to mean IPv6, so "::1" with 7373 gives "[::1]:7373".
    const bool v6 = address.find(':') != std::string_view::npos;
    std::string text;
    text.append(v6 ? "[" : "").append(address).append(v6 ? "]:" : ":");
    text.append(std::to_string(port));
    return text;
}

bool IsLoopbackAddress(std::string_view address) {
    const std::optional<asio::ip::address> parsed = AddressFrom(address);
    if (!parsed) {
        throw std::invalid_argument(NotAnAddress(address));
    }
    if (parsed->is_v6() && parsed->to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed->to_v6()).is_loopback();
    }
    return parsed->is_loopback();
}

bool CheckRemoteAllowed(const ListenAddress &listen, bool allowRemote) {
    // A loopback address needs no permission and yields false; only a non-loopback address with
    // allowRemote yields true.
    if (IsLoopbackAddress(listen.address)) {
        return false;
    }
    if (!allowRemote) {
        throw std::invalid_argument("--listen " + ListenAddressText(listen.address, listen.port) +
                                    " is not a loopback address: anyone who can reach it could "
                                    "key the transmitter; add --allow-remote to allow it");
    }
    return true;
}

}  // namespace radiohost
