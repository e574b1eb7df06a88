// SPDX-License-Identifier: MIT
// The server as its connections see it, and a connection as the server sees
// it, whatever carries the lines: a TCP connection of the line protocol
// (server/line_connection.cpp), or the front panel's port
// (server/web_connection.cpp). Every request of every client runs through
// the one hub, on the one thread, in turn.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/asio.h"
#include "server/client_ending.h"
#include "server/client_session.h"
#include "server/event_log.h"
#include "server/request_handler.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace radiohost {

struct ServerOptions;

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
    // The server ends it: the ending's "error" line, which stands for every
    // reply still owed (nothing for a connection that takes no requests),
    // then ClientGone with how, then the close.
    virtual void Disconnect(const ClientEnding &ending) = 0;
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

class ClientHub : public SessionHub {
public:
    [[nodiscard]] virtual asio::io_context &Io() = 0;
    [[nodiscard]] virtual const ServerOptions &Options() const = 0;

    // A number for a new connection, never reused.
    virtual ClientId NewId() = 0;
    // Takes a slot for the link, or refuses it (false, and the refusal
    // noted, at most once a second): every slot of --max-clients is taken.
    // When none is free, the oldest connection that has never spoken, open
    // long enough, is disconnected to make room.
    virtual bool Join(ClientId id, const std::shared_ptr<ClientLink> &link) = 0;
    // The link that joined as id is now this one: the front panel's HTTP
    // exchange hands its client to a WebSocket session.
    virtual void Hand(ClientId id, const std::shared_ptr<ClientLink> &link) = 0;
    // "too many clients (16 connected); try again later"
    [[nodiscard]] virtual std::string TooManyClients() const = 0;

    // Once stopping, a connection closes as soon as its last replies are
    // sent, without waiting for the client to close its end.
    [[nodiscard]] virtual bool Stopping() const = 0;

    // A line on the operator's log ("radiohost: ...").
    virtual void Note(const std::string &text) = 0;
};

}  // namespace radiohost
