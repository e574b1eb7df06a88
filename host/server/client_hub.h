// SPDX-License-Identifier: MIT
// The server as its connections see it, and a connection as the server sees
// it, whatever carries the lines: a TCP connection of the line protocol, or
// a WebSocket of the front panel (server/web_connection.cpp). Every request
// of every client runs through the one hub, on the one thread, in turn.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/asio.h"
#include "net/requests.h"
#include "server/event_log.h"
#include "server/refusal_notes.h"
#include "server/request_handler.h"

namespace radiohost {

struct ServerOptions;

// The kernel's send buffer for each client, of either port. Small, so that
// the replies a client leaves unread soon show in the server's own count of
// unsent bytes; the kernel would otherwise hold megabytes of them first.
inline constexpr int ClientSendBuffer = 16 * 1024;

// One client, for as long as it is one.
class ClientLink {
public:
    using Clock = std::chrono::steady_clock;

    ClientLink() = default;
    ClientLink(const ClientLink &) = delete;
    ClientLink &operator=(const ClientLink &) = delete;
    virtual ~ClientLink() = default;

    // "client 3 (127.0.0.1:40112)", for notes.
    [[nodiscard]] virtual const std::string &Name() const = 0;
    // When it last sent anything (its accept, at first).
    [[nodiscard]] virtual Clock::time_point LastHeard() const = 0;
    // Whether it has sent anything at all (a byte of the line port, a
    // request head of the panel's port): a connection that never did is
    // not yet a client, and a new one may take its slot when none is free.
    [[nodiscard]] virtual bool HasSpoken() const = 0;
    // The server ends it: line (an "error" line that stands for every reply
    // still owed; nothing for a connection that takes no requests), then
    // ClientGone with how, then the close.
    virtual void Disconnect(std::string_view line, std::string_view how) = 0;
    // An event line ("event frame FA00014250000;") for a client that asked to
    // watch; it counts against the bound on replies left unread, and a client
    // over it is dropped.
    virtual void SendEvent(std::string_view line) = 0;
    // The events of one command, in one write where the framing allows.
    virtual void SendEvents(std::span<const std::string_view> lines) {
        for (const std::string_view line : lines) {
            SendEvent(line);
        }
    }
    // A link that reads the server's event log at its own place (the line
    // port) instead of being handed each event; nullptr for one that is
    // handed them (SendEvents).
    virtual Outbox *EventOutbox() { return nullptr; }
    // The event log grew since the link's last write, at most once an
    // interval: it writes what it has not, or is dropped for leaving too
    // much unread besides the fresh bytes the log gained in the interval.
    virtual void EventsDue(size_t /*fresh*/) {}
};

class ClientHub {
public:
    ClientHub() = default;
    ClientHub(const ClientHub &) = delete;
    ClientHub &operator=(const ClientHub &) = delete;
    virtual ~ClientHub() = default;

    [[nodiscard]] virtual asio::io_context &Io() = 0;
    [[nodiscard]] virtual const ServerOptions &Options() const = 0;

    // A number for a new connection, never reused.
    virtual ClientId NewId() = 0;
    // Takes a slot for the link, or refuses it (false, and the refusal
    // noted, at most once a second): every slot of --max-clients is taken.
    // When none is free, the oldest connection that has never spoken, open
    // long enough, is disconnected to make room.
    virtual bool Join(ClientId id, const std::shared_ptr<ClientLink> &link) = 0;
    // "too many clients (16 connected); try again later"
    [[nodiscard]] virtual std::string TooManyClients() const = 0;

    // The reply to one request of a client that joined. Events it causes
    // wait for Settle, so that they follow the reply.
    virtual std::string Handle(ClientId client, std::string_view name, const Request &request) = 0;
    // Sends each watcher the events of what happened since the last call:
    // the frames that went out, then the state if it changed for it.
    virtual void Settle() = 0;
    // The client ended, whatever ended it; noted: the log says how, as a
    // refusal of that kind (at most once a second each).
    virtual void Gone(ClientId client, std::string_view name, std::string_view how,
                      std::optional<Refusal> noted) = 0;

    // Once stopping, a connection closes as soon as its last replies are
    // sent, without waiting for the client to close its end.
    [[nodiscard]] virtual bool Stopping() const = 0;
    // True once a stop is requested: the stop is then made at once, before
    // any further command of any client runs.
    virtual bool StopArrived() = 0;

    // A line on the operator's log ("radiohost: ...").
    virtual void Note(const std::string &text) = 0;
    // The same for a refusal: at most one a second of each kind, the next
    // saying how many were left out.
    virtual void NoteRefusal(Refusal kind, const std::string &text) = 0;
};

}  // namespace radiohost
