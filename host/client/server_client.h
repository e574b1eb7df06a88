// SPDX-License-Identifier: MIT
// radiohost --connect: the client of radiohost serve. Sends one request at a
// time, reads its one reply line, prints it, and goes on while every reply
// is "ok"; a stop request ends any wait, and closing the connection is what
// makes the server put a transmitter this client keyed back to receive.
// Since a reply is matched to its request by order alone, a line the server
// sent before it was asked is a fault of the server's, never a later reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/input_lines.h"
#include "base/stop_request.h"
#include "net/requests.h"

namespace radiohost {

// The longest reply line the client takes, without its LF: far more than
// any reply of the server (an error quotes at most one request line), and
// a bound on what a wrong server can make it collect.
inline constexpr size_t MaxReplyLength = 4096;

// How long connecting may take before the client gives up.
inline constexpr std::chrono::seconds ConnectPatience{10};

// Where the server is: "[ADDRESS:]PORT", IPv6 as "[::1]:PORT".
struct ServerAddress {
    std::string host{DefaultListenAddress};
    uint16_t port = DefaultServerPort;

    // As messages name it: "127.0.0.1:7373", "[::1]:7373".
    [[nodiscard]] std::string Text() const;
};

// The address as --connect takes it (ParseAddress's ConnectForm); throws
// std::invalid_argument with one message for a bad address or port.
ServerAddress ParseServerAddress(std::string_view text);

// A failure of the connection, its message complete: "cannot connect to
// 127.0.0.1:7373: Connection refused", "the server at 127.0.0.1:7373 closed
// the connection".
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A line the server sent for a request. sent is false when the request was
// never sent: the server had already said, unasked, that it refuses this
// client or is stopping, which stands in for the reply.
struct ServerReply {
    std::string line;
    bool sent = true;
};

// One connection to the server. Every wait gives way to a stop request:
// then the call returns false or nothing, and the connection is closed.
class ServerConnection {
public:
    // patience bounds Connect: a host that never answers (a firewall that
    // drops the packets) would otherwise hold the client for minutes.
    ServerConnection(ServerAddress address, const StopRequest &stop,
                     std::chrono::seconds patience = ConnectPatience);
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;
    ~ServerConnection();

    // Connects within the patience. False when a stop came first; throws
    // ConnectionError.
    bool Connect();
    // Sends the request line (without its LF) and returns the reply line
    // (without its LF), which is "ok", "ok KEY=VALUE..." or "error MESSAGE";
    // or, without sending it, the unasked line that stands in for it.
    // Nothing when a stop came first; throws ConnectionError when the
    // connection fails, the server's line is not a reply, or the server
    // sent any other line before it was asked.
    std::optional<ServerReply> Ask(const std::string &request);
    // At the end of the requests: throws ConnectionError when what the
    // server sent after the last reply is not one of its unasked lines.
    // Looks only at what has already come; waits for nothing.
    void CheckNothingMoreCame();

private:
    // The socket and the rest of Asio; kept out of this header.
    struct State;

    // The server's next line, without its LF or CR LF; nothing when a stop
    // came first.
    std::optional<std::string> ReadLine();
    ConnectionError SentUnasked(std::string_view line) const;

    ServerAddress address_;
    std::chrono::seconds patience_;
    std::unique_ptr<State> state_;
};

// Whether a line is a reply: exactly "ok"; "ok " and words separated by
// single spaces; or "error " and a message.
[[nodiscard]] bool IsReply(std::string_view line);
// Whether a reply line says the request failed.
[[nodiscard]] bool IsErrorReply(std::string_view reply);
// Whether the server may send this line before it is asked: its refusal of
// a client over its limit, the first line on a connection, and the line
// that it is stopping, in place of every reply still owed.
[[nodiscard]] bool IsUnaskedLine(std::string_view line);

// Where the client's requests come from.
class RequestSource {
public:
    enum class Result { Request, End, Stopped };

    RequestSource() = default;
    RequestSource(const RequestSource &) = delete;
    RequestSource &operator=(const RequestSource &) = delete;
    virtual ~RequestSource() = default;

    // The next request; throws std::invalid_argument for a bad line and
    // StreamError when the input cannot be read.
    virtual Result Next(Request &request) = 0;
};

// The requests given on the command line, checked before anything is sent.
class ListedRequests final : public RequestSource {
public:
    explicit ListedRequests(std::vector<Request> requests) : requests_(std::move(requests)) {}
    Result Next(Request &request) override;

private:
    std::vector<Request> requests_;
    size_t next_ = 0;
};

// One request per line, each checked as it is read; blank lines and
// comments are skipped ("line 3: ..." in a message).
class LineRequests final : public RequestSource {
public:
    explicit LineRequests(InputLines &lines) : lines_(lines) {}
    Result Next(Request &request) override;

private:
    InputLines &lines_;
    unsigned number_ = 0;
};

// Connects, then sends each request of the source and prints its reply on
// output. Returns the exit status: 0 when every reply was "ok"; 1 (after one
// message on errors) for an error reply, which ends the run, a bad line, a
// failed connection, a server that closed early, sent what is not a reply
// or sent a line before it was asked, lost output, or a stop request.
int RunClient(const ServerAddress &address, RequestSource &source, const StopRequest &stop,
              std::FILE *output, std::FILE *errors);

// Refuses (std::invalid_argument) "watch": its events would follow the
// replies this client waits for, and it ends after its last request.
void RefuseWatch(const Request &request);

}  // namespace radiohost
