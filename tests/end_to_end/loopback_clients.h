// SPDX-License-Identifier: MIT
// Clients of radiohost serve's two ports, written here from the bytes up so
// that a test sees exactly what the server sends: a line client, one HTTP
// exchange, and a WebSocket client (masked frames out, whole messages in).
// Every read has a deadline: a server that does not answer fails the test
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radiohost::testing {

using namespace std::chrono_literals;

// What a read yields instead of a message: the server never sends these.
inline const std::string NoReply = "<no reply in time>";
inline const std::string Closed = "<connection closed by the server>";

constexpr auto ReplyLimit = 5s;

// A blocking TCP connection to 127.0.0.1 and the bytes read from it that
// are not used yet.
class LoopbackSocket {
public:
    using Clock = std::chrono::steady_clock;

    // receiveBuffer: a small one makes a client that does not read back up
    // what the server sends it soon.
    explicit LoopbackSocket(uint16_t port, int receiveBuffer = 0) {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(socket_, 0) << std::strerror(errno);
        if (receiveBuffer > 0) {
            EXPECT_EQ(
                setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer),
                0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
            << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;
    ~LoopbackSocket() { Close(); }

    void Send(std::string_view bytes) const {
        EXPECT_TRUE(TrySend(bytes)) << "cannot send to the server: " << std::strerror(errno);
    }
    // Whether all the bytes went: a server that closed the connection may
    // have taken only some.
    [[nodiscard]] bool TrySend(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t count = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(count));
        }
        return true;
    }

    enum class Read { More, Nothing, End };
    // Appends what arrives to Unread(): More, or Nothing by the deadline, or
    // End once the server has closed (or reset) the connection.
    Read ReadMore(Clock::time_point deadline) {
        if (ended_) {
            return Read::End;
        }
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{socket_, POLLIN, 0};
            const int count = poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return Read::Nothing;
            }
            char buffer[4096];
            const ssize_t got = recv(socket_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ended_ = true;
                return Read::End;
            }
            unread_.append(buffer, static_cast<size_t>(got));
            return Read::More;
        }
    }
    // Everything until the server closes the connection, or until the limit.
    std::string ReadToEnd(std::chrono::milliseconds limit = ReplyLimit) {
        const auto deadline = Clock::now() + limit;
        Read read = Read::More;
        while ((read = ReadMore(deadline)) == Read::More) {
        }
        return std::exchange(unread_, "") + (read == Read::End ? "" : NoReply);
    }
    std::string &Unread() { return unread_; }

    // Sends requests and never reads a reply, until the server ends the
    // connection: whether it did within the limit.
    [[nodiscard]] bool FloodUntilDropped(std::chrono::milliseconds limit = 10s) const {
        std::string requests;
        for (int line = 0; line < 4096; ++line) {
            requests += "status\n";
        }
        const auto deadline = Clock::now() + limit;
        size_t next = 0;
        while (Clock::now() < deadline) {
            pollfd ready{socket_, POLLOUT, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            const ssize_t count = send(socket_, requests.data() + next, requests.size() - next,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (count < 0) {
                return true;  // reset or broken pipe: the server closed it
            }
            next = (next + static_cast<size_t>(count)) % requests.size();
        }
        return false;
    }

    // The ways a client can end its connection.
    void Close() {
        if (socket_ >= 0) {
            close(socket_);
            socket_ = -1;
        }
    }
    void Shutdown() const { EXPECT_EQ(shutdown(socket_, SHUT_RDWR), 0); }
    // An abortive close: a reset goes to the server instead of the end.
    void Reset() {
        const linger abort{1, 0};
        EXPECT_EQ(setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        Close();
    }

    [[nodiscard]] uint16_t LocalPort() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        EXPECT_EQ(getsockname(socket_, reinterpret_cast<sockaddr *>(&local), &size), 0);
        return ntohs(local.sin_port);
    }

private:
    int socket_ = -1;
    bool ended_ = false;
    std::string unread_;
};

// What every client of either port does with its connection, whatever it
// speaks over it.
class LoopbackClient {
public:
    LoopbackClient(uint16_t port, int receiveBuffer) : socket_(port, receiveBuffer) {}

    LoopbackSocket &Socket() { return socket_; }

    [[nodiscard]] bool FloodUntilDropped(std::chrono::milliseconds limit = 10s) const {
        return socket_.FloodUntilDropped(limit);
    }
    void Close() { socket_.Close(); }
    void Shutdown() const { socket_.Shutdown(); }
    void Reset() { socket_.Reset(); }
    [[nodiscard]] uint16_t LocalPort() const { return socket_.LocalPort(); }

protected:
    LoopbackSocket socket_;
};

// A client of the line port: one request a line, one reply a line.
class LineClient : public LoopbackClient {
public:
    explicit LineClient(uint16_t port, int receiveBuffer = 0)
        : LoopbackClient(port, receiveBuffer) {}

    void Send(std::string_view bytes) const { socket_.Send(bytes); }
    [[nodiscard]] bool TrySend(std::string_view bytes) const { return socket_.TrySend(bytes); }
    // The next line without its LF; NoReply or Closed instead.
    std::string ReadLine(std::chrono::milliseconds limit = ReplyLimit) {
        const auto deadline = LoopbackSocket::Clock::now() + limit;
        while (true) {
            std::string &unread = socket_.Unread();
            if (const size_t end = unread.find('\n'); end != std::string::npos) {
                std::string line = unread.substr(0, end);
                unread.erase(0, end + 1);
                return line;
            }
            const LoopbackSocket::Read read = socket_.ReadMore(deadline);
            if (read == LoopbackSocket::Read::Nothing) {
                return NoReply;
            }
            if (read == LoopbackSocket::Read::End) {
                if (unread.empty()) {
                    return Closed;
                }
                std::string ended = Closed;
                ended.append(" after \"").append(unread).append("\"");
                return ended;
            }
        }
    }
    std::string Ask(const std::string &request) {
        Send(request + "\n");
        return ReadLine();
    }
};

// ---- HTTP, one request per connection, as the panel's port serves it.

struct HttpResponse {
    int status = 0;  // 0: no response could be read
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed the connection after it

    // The one value of the header, "" if it is missing; a header given twice
    // counts as missing, since a browser may take either.
    [[nodiscard]] std::string Header(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto &[key, value] : headers) {
            if (std::ranges::equal(key, name, [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                if (found) {
                    return "<given twice: \"" + *found + "\" and \"" + value + "\">";
                }
                found = value;
            }
        }
        return found.value_or("");
    }
};

// A response's head (up to its blank line) and whatever follows it.
inline HttpResponse ParseResponseHead(std::string_view head) {
    HttpResponse response;
    const size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) {
        return response;
    }
    response.status = std::stoi(std::string(statusLine.substr(9, 3)));
    for (size_t at = lineEnd + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end - at);
        if (line.empty()) {
            break;
        }
        const size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        response.headers.emplace_back(line.substr(0, colon), value);
        at = end + 2;
    }
    return response;
}

// Reads one response's head from the socket; the bytes after it stay unread.
inline HttpResponse ReadResponseHead(LoopbackSocket &socket,
                                     std::chrono::milliseconds limit = ReplyLimit) {
    const auto deadline = LoopbackSocket::Clock::now() + limit;
    while (socket.Unread().find("\r\n\r\n") == std::string::npos) {
        if (socket.ReadMore(deadline) != LoopbackSocket::Read::More) {
            return {};
        }
    }
    std::string &unread = socket.Unread();
    const size_t end = unread.find("\r\n\r\n") + 4;
    HttpResponse response = ParseResponseHead(std::string_view(unread).substr(0, end));
    unread.erase(0, end);
    return response;
}

// Sends the bytes on a new connection and reads the response to its end: the
// server closes each connection after one response.
inline HttpResponse ExchangeHttp(LoopbackSocket &socket, std::string_view request) {
    socket.Send(request);
    HttpResponse response = ReadResponseHead(socket);
    if (response.status == 0) {
        return response;
    }
    std::string rest = socket.ReadToEnd();
    response.closed = !rest.ends_with(NoReply);
    response.body = response.closed ? rest : rest.substr(0, rest.size() - NoReply.size());
    return response;
}

// ---- WebSocket, the client's side.

enum class Opcode : uint8_t { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// One whole frame as a client must send it: masked.
inline std::string ClientFrame(Opcode opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
        }
    }
    constexpr std::string_view Mask = "\x37\xfa\x21\x3d";
    frame += Mask;
    for (size_t index = 0; index < payload.size(); ++index) {
        frame.push_back(static_cast<char>(payload[index] ^ Mask[index % 4]));
    }
    return frame;
}

// The upgrade request for /ws; no Origin header for std::nullopt, as a
// program sends it.
inline std::string UpgradeRequest(std::string_view host, const std::optional<std::string> &origin) {
    std::string request = "GET /ws HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (origin) {
        request += "Origin: " + *origin + "\r\n";
    }
    return request + "\r\n";
}

// What ReadMessage yields for the server's close frame: "<close 1000>".
inline std::string CloseMessage(int code) {
    return "<close " + std::to_string(code) + ">";
}

class WebSocketClient : public LoopbackClient {
public:
    // Connects and upgrades; Status() tells how the server took it.
    explicit WebSocketClient(uint16_t port, int receiveBuffer = 0,
                             const std::optional<std::string> &origin = std::nullopt)
        : LoopbackClient(port, receiveBuffer) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        socket_.Send(UpgradeRequest(host, origin));
        response_ = ReadResponseHead(socket_);
        EXPECT_EQ(response_.status, 101) << "the server refused the WebSocket";
    }

    [[nodiscard]] const HttpResponse &Response() const { return response_; }

    void SendText(std::string_view text) const { Send(Opcode::Text, text); }
    void Send(Opcode opcode, std::string_view payload) const {
        socket_.Send(ClientFrame(opcode, payload));
    }
    // The close handshake begun from this side, with a normal close.
    void SendClose() const { Send(Opcode::Close, std::string_view("\x03\xe8", 2)); }

    // The next message, whole: its text; CloseMessage(code) for the server's
    // close (which is answered); NoReply or Closed instead. Pings are
    // answered and skipped.
    std::string ReadMessage(std::chrono::milliseconds limit = ReplyLimit) {
        const auto deadline = LoopbackSocket::Clock::now() + limit;
        std::string message;
        while (true) {
            std::optional<Frame> frame = TakeFrame();
            if (!frame) {
                const LoopbackSocket::Read read = socket_.ReadMore(deadline);
                if (read == LoopbackSocket::Read::Nothing) {
                    return NoReply;
                }
                if (read == LoopbackSocket::Read::End) {
                    // The server closes first; the client then closes its end.
                    socket_.Close();
                    return Closed;
                }
                continue;
            }
            if (frame->opcode == Opcode::Ping) {
                Send(Opcode::Pong, frame->payload);
                continue;
            }
            if (frame->opcode == Opcode::Close) {
                const int code = frame->payload.size() >= 2
                                     ? static_cast<uint8_t>(frame->payload[0]) << 8 |
                                           static_cast<uint8_t>(frame->payload[1])
                                     : 1005;
                if (!closeAnswered_) {
                    closeAnswered_ = true;
                    (void)socket_.TrySend(ClientFrame(Opcode::Close, frame->payload.substr(0, 2)));
                }
                return CloseMessage(code);
            }
            if (frame->opcode == Opcode::Binary) {
                message += "<binary>";
            }
            message += frame->payload;
            if (frame->final) {
                return message;
            }
        }
    }
    // Every message until the connection's end (or the limit), in order.
    std::vector<std::string> ReadToEnd(std::chrono::milliseconds limit = ReplyLimit) {
        std::vector<std::string> messages;
        while (true) {
            messages.push_back(ReadMessage(limit));
            if (messages.back() == Closed || messages.back() == NoReply) {
                return messages;
            }
        }
    }

private:
    struct Frame {
        bool final;
        Opcode opcode;
        std::string payload;
    };

    // The first whole frame of what was read, taken out of it.
    std::optional<Frame> TakeFrame() {
        std::string &bytes = socket_.Unread();
        if (bytes.size() < 2) {
            return std::nullopt;
        }
        const auto byte = [&](size_t index) { return static_cast<uint8_t>(bytes[index]); };
        EXPECT_EQ(byte(1) & 0x80, 0) << "a server's frame is never masked";
        size_t length = byte(1) & 0x7F;
        size_t header = 2;
        if (length >= 126) {
            const size_t lengthBytes = length == 126 ? 2 : 8;
            if (bytes.size() < 2 + lengthBytes) {
                return std::nullopt;
            }
            length = 0;
            for (size_t index = 0; index < lengthBytes; ++index) {
                length = length << 8 | byte(2 + index);
            }
            header += lengthBytes;
        }
        if (bytes.size() < header + length) {
            return std::nullopt;
        }
        Frame frame{(byte(0) & 0x80) != 0, static_cast<Opcode>(byte(0) & 0x0F),
                    bytes.substr(header, length)};
        bytes.erase(0, header + length);
        return frame;
    }

    HttpResponse response_;
    bool closeAnswered_ = false;
};

}  // namespace radiohost::testing
