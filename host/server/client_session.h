// SPDX-License-Identifier: MIT
// One client of the server from "a request line arrived" to "its reply is
// queued", whatever carries its lines: the line port's TCP connection cuts
// them from a stream, the front panel's WebSocket gets one per message.
// The session runs each request through the hub, counts and notes the
// client's bad requests, bounds what it leaves unread, and ends it once,
// with the one wording of how (server/client_ending.h). It knows no socket:
// the transport queues, writes and closes, and tests and the fuzzer drive a
// session through a transport of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/requests.h"
#include "server/client_ending.h"
#include "server/refusal_notes.h"
#include "server/request_handler.h"

namespace radiohost {

// How long a connection that is being closed may take to send its last
// replies, whichever port it came by.
inline constexpr auto CloseBound = std::chrono::seconds(2);

// What a session asks of the server.
class SessionHub {
public:
    SessionHub() = default;
    SessionHub(const SessionHub &) = delete;
    SessionHub &operator=(const SessionHub &) = delete;
    virtual ~SessionHub() = default;

    // The reply to one request of a client. Events it causes wait for
    // Settle, so that they follow the reply.
    virtual std::string Handle(ClientId client, std::string_view name, const Request &request) = 0;
    // Sends each watcher the events of what happened since the last call.
    virtual void Settle() = 0;
    // The client ended, whatever ended it; noted: the log says how, as a
    // refusal of that kind (at most once a second each).
    virtual void Gone(ClientId client, std::string_view name, std::string_view how,
                      std::optional<Refusal> noted) = 0;
    // True once a stop is requested: the stop is then made at once, before
    // any further command of any client runs.
    virtual bool StopArrived() = 0;
    // A note of a refusal: at most one a second of each kind.
    virtual void NoteRefusal(Refusal kind, const std::string &text) = 0;
};

// What carries a session's lines.
class SessionTransport {
public:
    SessionTransport() = default;
    SessionTransport(const SessionTransport &) = delete;
    SessionTransport &operator=(const SessionTransport &) = delete;
    virtual ~SessionTransport() = default;

    // One line to send (a reply, an event), without its LF; it waits for
    // the transport's next write.
    virtual void Queue(std::string_view line) = 0;
    // The bytes queued and not yet written.
    [[nodiscard]] virtual size_t Unsent() const = 0;
    // The client has ended: what is queued goes out and the connection
    // closes, or, if the ending drops the replies, it closes at once. The
    // server hears of the end after this, and nothing that it sends then
    // (the events of the end) is for this client.
    virtual void Ended(ClientEnd end) = 0;
};

class ClientSession {
public:
    using Clock = std::chrono::steady_clock;

    enum class Framing {
        Lines,     // the line port: until a line was a request, HTTP or any
                   // other line that is not one ends the client
        Messages,  // WebSocket: each message one line, an LF at its end allowed
    };

    // maxUnsent: the bound on bytes of replies and events left unread.
    ClientSession(SessionHub &hub, SessionTransport &transport, ClientId id, std::string name,
                  Framing framing, size_t maxUnsent);

    [[nodiscard]] ClientId Id() const { return id_; }
    // "client 3 (127.0.0.1:40112)", for notes.
    [[nodiscard]] const std::string &Name() const { return name_; }
    // Whether it is still a client: its requests run and it is sent events.
    [[nodiscard]] bool Serving() const { return serving_; }

    // It sent something (a read of the line port, a WebSocket message).
    void Heard();
    // When it last sent anything (its start, at first), and whether it did.
    [[nodiscard]] Clock::time_point LastHeard() const { return lastHeard_; }
    [[nodiscard]] bool HasSpoken() const { return spoken_; }

    // A line arrived: a line cut from the line port without its LF, or a
    // WebSocket message whole. Runs its request and queues the reply, or
    // answers a bad request, or ends the client. False once it has ended.
    bool Take(std::string_view line);
    // A message the framing refuses before any parsing (a binary one): an
    // error reply, counted as a bad request. False once it has ended.
    bool Refuse(std::string_view message);

    // Events for a watcher, in order; false once it has ended (it may be
    // dropped here for leaving too much unread).
    bool SendEvents(std::span<const std::string_view> lines);
    // False, and the client dropped, once what it has left unread passes
    // the bound; excused: bytes of that which are not its doing (events
    // that waited for the server's own timer).
    bool BoundUnsent(size_t excused = 0);

    // The end of this client, whatever ended it, once: the ending's error
    // line if it has one, the transport told to close, then the hub told
    // how and the client's bad requests noted. No request of it runs after.
    void End(const ClientEnding &ending);
    void End(ClientEnd end) { End(ClientEnding{end, {}, {}}); }

private:
    bool RunLine(std::string_view line);
    bool RunMessage(std::string_view message);
    bool Run(const Request &request);
    bool BadRequest(const std::string &message);
    bool Queue(std::string_view line);

    SessionHub &hub_;
    SessionTransport &transport_;
    ClientId id_;
    std::string name_;
    Framing framing_;
    size_t maxUnsent_;
    bool serving_ = true;
    Clock::time_point lastHeard_ = Clock::now();
    bool spoken_ = false;
    // Whether a line of it was a request (the line port's framing).
    bool requested_ = false;
    size_t badRequests_ = 0;
    std::string firstBadRequest_;  // its error message
};

}  // namespace radiohost
