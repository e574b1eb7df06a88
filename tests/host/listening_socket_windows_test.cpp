// SPDX-License-Identifier: MIT
// The server's listening socket on Windows, run under Wine: it is prepared
// so that no other program can take its port, SO_EXCLUSIVEADDRUSE, and
// without SO_REUSEADDR, which on Windows lets another program bind the same
// port and steal the clients. Read back from the socket with getsockopt,
// before the bind and after the listen.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "host/windows_checks.h"
#include "net/asio.h"
#include "net/server_platform.h"

namespace {

namespace asio = radiohost::asio;
using asio::ip::tcp;
using radiohost::ErrorCode;
using radiohost::PrepareListeningSocket;
using radiohost::testing::RowChecks;

using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

struct Row {
    const char *name;
    tcp protocol;
    const char *loopback;
};

const std::vector<Row> Rows = {
    {"IPv4", tcp::v4(), "127.0.0.1"},
    {"IPv6", tcp::v6(), "::1"},
};

// Checks the two options as the socket has them now.
void CheckOptions(RowChecks &checks, tcp::acceptor &acceptor, const std::string &when) {
    ExclusiveAddressUse exclusive;
    tcp::acceptor::reuse_address reuse;
    ErrorCode error;
    acceptor.get_option(exclusive, error);
    checks.Check(!error, when + ": cannot read SO_EXCLUSIVEADDRUSE: " + error.message());
    checks.Check(exclusive.value(),
                 when + ": SO_EXCLUSIVEADDRUSE not set: another program may take the port");
    acceptor.get_option(reuse, error);
    checks.Check(!error, when + ": cannot read SO_REUSEADDR: " + error.message());
    checks.Check(!reuse.value(),
                 when + ": SO_REUSEADDR set: another program may bind the same port");
}

void Run(RowChecks &checks, const Row &row) {
    checks.Row(row.name);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    ErrorCode error;
    acceptor.open(row.protocol, error);
    if (error) {
        checks.Check(false, "cannot open a socket: " + error.message());
        return;
    }
    try {
        PrepareListeningSocket(acceptor);
    } catch (const std::system_error &refused) {
        checks.Check(false, std::string("cannot prepare the socket: ") + refused.what());
        return;
    }
    CheckOptions(checks, acceptor, "prepared");
    acceptor.bind(tcp::endpoint(asio::ip::make_address(row.loopback), 0), error);
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    checks.Check(!error, std::string("cannot listen on ") + row.loopback + ": " + error.message());
    if (!error) {
        CheckOptions(checks, acceptor, "listening");
    }
}

}  // namespace

int main() {
    RowChecks checks;
    for (const Row &row : Rows) {
        try {
            Run(checks, row);
        } catch (const std::exception &failure) {
            checks.Check(false, std::string("the socket failed: ") + failure.what());
        }
    }
    return checks.Finish();
}
