// SPDX-License-Identifier: MIT
// The front panel's Host and Origin checks, as plain text: what names this
// server on either loopback, and what only looks like it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/host_and_origin.h"
#include "row_name.h"

namespace {

using radiohost::testing::PrintTo;

struct HostCase {
    const char *name;
    std::string host;     // the header's value
    // Asio writes IPv6 in lower-case hex, yet the ipv6_upper_case_hex row expects
    // "[::FFFF:7F00:1]" to match "::ffff:7f00:1". Case alone does not make a mismatch.
    std::string address;  // where the connection arrived, as Asio writes it
    // The server's own port. A Host with no port is accepted only when this is 80: compare
    // no_port_on_port_80 with no_port_elsewhere.
    uint16_t port;
    // The expected result of NamesThisServer for the row.
    bool named;
};

// Every row below expects false unless the Host text names this exact server. Prefixes,
// subdomains, a trailing dot, userinfo and a port with a leading zero are all refused, so the
// match covers the whole header.
const HostCase HostCases[] = {
    {"ipv4_with_port", "127.0.0.1:7374", "127.0.0.1", 7374, true},
    {"localhost_with_port", "localhost:7374", "127.0.0.1", 7374, true},
    {"localhost_any_case", "LocalHost:7374", "::1", 7374, true},
    {"ipv6_in_brackets", "[::1]:7374", "::1", 7374, true},
    {"ipv6_upper_case_hex", "[::FFFF:7F00:1]:80", "::ffff:7f00:1", 80, true},
    {"no_port_on_port_80", "localhost", "127.0.0.1", 80, true},
    {"ipv6_no_port_on_port_80", "[::1]", "::1", 80, true},
    {"no_port_elsewhere", "localhost", "127.0.0.1", 7374, false},
    {"other_port", "localhost:7375", "127.0.0.1", 7374, false},
    {"port_with_a_leading_zero", "localhost:07374", "127.0.0.1", 7374, false},
    {"empty_port", "localhost:", "127.0.0.1", 80, false},
    {"empty", "", "127.0.0.1", 80, false},
    {"name_beginning_with_localhost", "localhost.evil.example:7374", "127.0.0.1", 7374, false},
    {"localhost_with_a_trailing_dot", "localhost.:7374", "127.0.0.1", 7374, false},
    {"localhost_as_a_subdomain", "localhost.localhost:7374", "127.0.0.1", 7374, false},
    {"address_as_a_prefix", "127.0.0.1.evil.example:7374", "127.0.0.1", 7374, false},
    {"other_loopback_address", "127.0.0.2:7374", "127.0.0.1", 7374, false},
    {"ipv4_address_on_ipv6", "127.0.0.1:7374", "::1", 7374, false},
    {"ipv6_address_on_ipv4", "[::1]:7374", "127.0.0.1", 7374, false},
    {"ipv6_without_brackets", "::1:7374", "::1", 7374, false},
    {"ipv6_bracket_unclosed", "[::1:7374", "::1", 7374, false},
    {"ipv6_junk_after_the_bracket", "[::1]x:7374", "::1", 7374, false},
    {"ipv6_other_address", "[::2]:7374", "::1", 7374, false},
    {"ipv4_mapped_for_ipv6_loopback", "[::ffff:127.0.0.1]:7374", "::1", 7374, false},
    {"name_of_another_site", "evil.example:7374", "127.0.0.1", 7374, false},
    {"userinfo", "evil@localhost:7374", "127.0.0.1", 7374, false},
};

// Each test in this suite receives one HostCase row through GetParam.
class HostHeader : public testing::TestWithParam<HostCase> {};

TEST_P(HostHeader, NamesThisServerOnlyByItsAddressOrLocalhostWithItsPort) {
    const HostCase &row = GetParam();
    EXPECT_EQ(radiohost::NamesThisServer(row.host, row.address, row.port), row.named);
}

// One test is made per HostCases row, and RowName takes its name from the row.
INSTANTIATE_TEST_SUITE_P(Table, HostHeader, testing::ValuesIn(HostCases), RowName<HostCase>);

// One Origin check: the header's text, the address the connection arrived on, the --allow-origin
// list, and whether the header should pass.
struct OriginCase {
    const char *name;
    std::string origin;
    std::string address;
    // Each entry is matched whole and without regard to case. An explicit default port counts as
    // no port: 80 for http and 443 for https, but never the other scheme's default.
    std::vector<std::string> allowed;  // --allow-origin
    // The expected result of OriginAllowed for the row.
    bool allowedThrough;
};

// The panel's own origin is http on the connection's address, or on localhost, at port 7374. The
// https form, another port, "null" and prefix look-alikes all fail unless they are listed whole.
const OriginCase OriginCases[] = {
    {"panel_itself", "http://127.0.0.1:7374", "127.0.0.1", {}, true},
    {"panel_by_localhost", "http://localhost:7374", "127.0.0.1", {}, true},
    {"panel_on_ipv6", "http://[::1]:7374", "::1", {}, true},
    {"panel_any_case", "HTTP://LOCALHOST:7374", "::1", {}, true},
    {"panel_over_https_is_another_origin", "https://localhost:7374", "127.0.0.1", {}, false},
    {"other_site", "http://evil.example", "127.0.0.1", {}, false},
    {"other_port", "http://localhost:8080", "127.0.0.1", {}, false},
    {"name_beginning_with_localhost", "http://localhost.evil.example:7374", "127.0.0.1", {}, false},
    {"null", "null", "127.0.0.1", {}, false},
    {"allowed", "http://a.example:8080", "127.0.0.1", {"http://a.example:8080"}, true},
    {"allowed_any_case", "http://A.example:8080", "127.0.0.1", {"http://a.EXAMPLE:8080"}, true},
    {"allowed_is_not_a_prefix",
     "http://a.example.evil.com",
     "127.0.0.1",
     {"http://a.example"},
     false},
    {"allowed_port_is_not_a_prefix",
     "http://a.example:80800",
     "127.0.0.1",
     {"http://a.example:8080"},
     false},
    {"allowed_with_more_after_it",
     "http://a.example",
     "127.0.0.1",
     {"http://a.example.evil.com"},
     false},
    {"allowed_other_scheme", "https://a.example", "127.0.0.1", {"http://a.example"}, false},
    {"allowed_with_default_port", "http://x.example", "127.0.0.1", {"http://x.example:80"}, true},
    {"allowed_https_default_port",
     "https://x.example",
     "127.0.0.1",
     {"https://x.example:443"},
     true},
    {"default_port_of_the_other_scheme",
     "http://x.example",
     "127.0.0.1",
     {"http://x.example:443"},
     false},
    {"allowed_ipv6_with_default_port", "http://[::1]", "127.0.0.1", {"http://[::1]:80"}, true},
    {"default_port_after_another_port",
     "http://x.example:80",
     "127.0.0.1",
     {"http://x.example:80:80"},
     false},
    {"one_of_several",
     "http://b.example",
     "127.0.0.1",
     {"http://a.example", "http://b.example"},
     true},
};

// Each test in this suite receives one OriginCase row through GetParam.
class OriginHeader : public testing::TestWithParam<OriginCase> {};

// The port is fixed at 7374 here, so every panel_* row names that port.
TEST_P(OriginHeader, AllowsThePanelsOwnOriginAndWholeAllowedOnes) {
    const OriginCase &row = GetParam();
    EXPECT_EQ(radiohost::OriginAllowed(row.origin, row.address, 7374, row.allowed),
              row.allowedThrough);
}

// One test is made per OriginCases row, and RowName takes its name from the row.
INSTANTIATE_TEST_SUITE_P(Table, OriginHeader, testing::ValuesIn(OriginCases), RowName<OriginCase>);

}  // namespace
