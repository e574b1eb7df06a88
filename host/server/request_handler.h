// SPDX-License-Identifier: MIT
// What the server asks of the radio behind it: a reply to each request, and
// word of each client's end. The SharedRadio is the one used; tests of the
// server put a recorder in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/requests.h"

namespace radiohost {

// A client of the server, for as long as the server runs; never reused.
using ClientId = uint64_t;

// How one try to put the transmitter back to receive went.
enum class RecoveryTry {
    Done,        // Receive drained: the transmitter is back to receive
    NotOpened,   // the line could not be opened (the device is not there)
    NotDrained,  // the line opened, but Receive did not drain
};

class RequestHandler {
public:
    using Clock = std::chrono::steady_clock;

    RequestHandler() = default;
    RequestHandler(const RequestHandler &) = delete;
    RequestHandler &operator=(const RequestHandler &) = delete;
    virtual ~RequestHandler() = default;

    // Before the first client: puts the transmitter back to receive, since
    // the last server may have ended keyed (a crash, a kill, power lost).
    // Throws std::runtime_error (LineError) if it cannot.
    virtual void Start() = 0;

    // The one reply line, without its LF, to a request of that client: "ok",
    // "ok" and key=value words, or "error MESSAGE". name says who, for
    // messages ("client 3 (127.0.0.1:40112)"). Quit is answered "ok"; the
    // caller then ends the client with ClientGone.
    virtual std::string Handle(ClientId client, std::string_view name, const Request &request) = 0;

    // The client's connection ended, whatever ended it; how names what
    // ended it ("closed its connection"). If it held the transmitter,
    // Receive is sent and the line drained before this returns.
    virtual void ClientGone(ClientId client, std::string_view name, std::string_view how) = 0;

    // The key is taken from its holder, if any (why follows the holder's
    // name in a note: "kept the transmitter keyed for more than 600 s"), and
    // the transmitter put back to receive if it may be keyed: Receive is
    // sent and the line drained. The holder's next request is answered
    // with the loss instead of being run.
    virtual void TakeKeyBack(std::string_view why) = 0;

    // The server is stopping (why: "stopped by SIGINT"): Receive is sent if
    // the transmitter may be keyed, and the line drained. False if the
    // transmitter may still be keyed.
    virtual bool Stop(std::string_view why) = 0;

    // The line, looked at without waiting: one that hung up or reported an
    // error is closed, and the transmitter's state becomes unknown.
    virtual void WatchLine() {}
    // Whether the transmitter's state is unknown (the line failed, was
    // flushed, hung up or was opened again since the last Receive drained):
    // the server then tries to put it back to receive, again and again.
    [[nodiscard]] virtual bool InDoubt() const { return false; }
    // One try: the line opened again by its path if it is closed, what it
    // still holds thrown away, Receive sent and drained; notes say the first
    // failure, at most one a minute after it, and the success.
    virtual RecoveryTry Recover() { return RecoveryTry::Done; }

    // For the server's watchers: the frames that went out to the radio since
    // the last call, in order, whatever sent them; and what "status" says,
    // without its "ok" ("frequency=14250000 mode=1 transmitting=no").
    virtual std::vector<std::string> TakeFramesSent() { return {}; }
    [[nodiscard]] virtual std::string StateWords() const { return {}; }

    // Who holds the transmitter, and since when it is keyed.
    [[nodiscard]] virtual std::optional<ClientId> Holder() const = 0;
    [[nodiscard]] virtual std::optional<Clock::time_point> KeyedSince() const = 0;
};

}  // namespace radiohost
