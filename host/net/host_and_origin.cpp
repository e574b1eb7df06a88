// SPDX-License-Identifier: MIT
#include "net/host_and_origin.h"

#include <algorithm>
#include <array>

namespace radiohost {
namespace {

// Lowers only the ASCII letters A to Z, byte by byte, so the result never depends on the locale.
std::string Lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

// The host's name and its port, apart: "[::1]:7374" is "[::1]" and "7374".
// False for a bracket without its end, or anything between it and the colon.
bool SplitHost(std::string_view host, std::string_view &name, std::string_view &port,
               bool &hasPort) {
    name = host;
    port = {};
    hasPort = false;
    size_t colon = std::string_view::npos;
    // A bracketed IPv6 host holds colons itself, so its port colon can only be the byte right
    // after "]". "[::1]" alone has no port.
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                return false;
            }
            colon = close + 1;
        }
    } else {
        // Unbracketed, the last colon splits the text, so "localhost:8080" gives "localhost" and
        // "8080".
        colon = host.rfind(':');
    }
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        hasPort = true;
    }
    return true;
}

}  // namespace

bool NamesThisServer(std::string_view host, std::string_view address, uint16_t port) {
    std::string_view name;
    std::string_view portText;
    bool hasPort = false;
    if (!SplitHost(host, name, portText, hasPort)) {
        return false;
    }
    // With a port, its text must equal the decimal port exactly, so "07374" or an empty port after
    // "host:" is refused. Without a port, only port 80 matches.
    if (hasPort ? portText != std::to_string(port) : port != 80) {
        return false;
    }
    const std::string lower = Lower(name);
    if (lower == "localhost") {
        return true;
    }
    // An IPv6 address is in brackets.
    if (address.find(':') != std::string_view::npos) {
        // "[::1]" matches address "::1": it is 3 + 2 bytes long, has brackets at both ends, and
        // its inside is equal once lowered.
        return lower.size() == address.size() + 2 && lower.front() == '[' && lower.back() == ']' &&
               lower.substr(1, address.size()) == Lower(address);
    }
    return lower == Lower(address);
}

std::string NormalOrigin(std::string_view origin) {
    std::string normal = Lower(origin);
    struct Default {
        std::string_view scheme;
        std::string_view port;
    };
    constexpr std::array<Default, 2> Defaults = {{{"http://", ":80"}, {"https://", ":443"}}};
    for (const Default &known : Defaults) {
        // The port ends the origin, after the host (and after an IPv6
        // address's closing bracket).
        if (normal.starts_with(known.scheme) && normal.ends_with(known.port)) {
            const std::string_view before =
                std::string_view(normal).substr(0, normal.size() - known.port.size());
            const std::string_view host = before.substr(known.scheme.size());
            const bool bracketed = host.starts_with('[') && host.ends_with(']');
            // An empty host, or a bare host with a colon in it, is left unchanged.
            if (!host.empty() && (bracketed || host.find(':') == std::string_view::npos)) {
                normal.resize(before.size());
            }
        }
    }
    return normal;
}

bool OriginAllowed(std::string_view origin, std::string_view address, uint16_t port,
                   const std::vector<std::string> &allowed) {
    const std::string normal = NormalOrigin(origin);
    constexpr std::string_view Scheme = "http://";
    if (normal.starts_with(Scheme) &&
        NamesThisServer(std::string_view(normal).substr(Scheme.size()), address, port)) {
        return true;
    }
    // Each allowed entry is normalized on every call, so entries match in any case and with or
    // without the default port.
    return std::ranges::any_of(allowed, [&](const std::string &allowedOrigin) {
        return NormalOrigin(allowedOrigin) == normal;
    });
}

}  // namespace radiohost
