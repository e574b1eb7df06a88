// SPDX-License-Identifier: MIT
// Feeds the front panel's Host and Origin checks arbitrary headers. They
// must never crash; a Host accepted must be one of the few that name this
// server, written out here; an origin accepted must be the panel's own or
// the whole of one allowed, never one that merely begins like it.
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/host_and_origin.h"

namespace {

void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "host and origin fault: %s\n", what);
        std::abort();
    }
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char &character : lower) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return lower;
}

// Every Host that names the server, in lower case.
std::vector<std::string> HostsOf(std::string_view address, uint16_t port) {
    std::string own;
    const bool v6 = address.find(':') != std::string_view::npos;
    own.append(v6 ? "[" : "").append(address).append(v6 ? "]" : "");
    std::vector<std::string> hosts;
    for (const std::string &name : {std::string("localhost"), own}) {
        std::string withPort = name;
        withPort.append(":").append(std::to_string(port));
        hosts.push_back(withPort);
        if (port == 80) {
            hosts.push_back(name);
        }
    }
    return hosts;
}

bool OneOf(const std::vector<std::string> &texts, const std::string &text) {
    return std::ranges::find(texts, text) != texts.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks where the connection arrived; the rest is a
    // header's value, and after a NUL an allowed origin.
    constexpr std::array<std::string_view, 2> Addresses = {"127.0.0.1", "::1"};
    const std::string_view address = Addresses.at(data[0] & 1U);
    const uint16_t port = (data[0] & 2U) != 0 ? 80 : 7374;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string_view header = rest.substr(0, rest.find('\0'));
    const std::string_view allowed =
        header.size() < rest.size() ? rest.substr(header.size() + 1) : std::string_view();

    const std::vector<std::string> hosts = HostsOf(address, port);
    if (radiohost::NamesThisServer(header, address, port)) {
        Require(OneOf(hosts, Lower(header)), "a Host accepted that does not name this server");
    }

    const std::string normal = radiohost::NormalOrigin(header);
    Require(radiohost::NormalOrigin(normal) == normal, "an origin made normal changes again");
    if (radiohost::OriginAllowed(header, address, port, {})) {
        Require(normal.starts_with("http://") && OneOf(hosts, normal.substr(7)),
                "an origin accepted that is not the panel's own");
    }
    const std::vector<std::string> allowedOrigins{std::string(allowed)};
    if (radiohost::OriginAllowed(header, address, port, allowedOrigins) &&
        !radiohost::OriginAllowed(header, address, port, {})) {
        Require(normal == radiohost::NormalOrigin(allowed), "an origin accepted but not allowed");
        // What only begins as the allowed one does: more than a default port.
        if (header.size() > allowed.size() && header.starts_with(allowed)) {
            const std::string_view more = header.substr(allowed.size());
            Require(more == ":80" || more == ":443", "an origin accepted as a prefix");
        }
    }
    return 0;
}
