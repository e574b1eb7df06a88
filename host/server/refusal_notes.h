// SPDX-License-Identifier: MIT
// The bound on the operator's log: a web page, a scanner or a broken
// program can be refused hundreds of times a second, and a log that takes
// every note then drowns (journald drops a service's notes past its rate
// limit, and with them the ones that matter). Each kind of refusal is noted
// at most once an interval, and the next note of its kind says how many
// were left out meanwhile; what is left out at the stop is noted then.
// Notes about the transmitter never come here: they always go out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace radiohost {

enum class Refusal {
    TooManyClients,  // every slot was taken
    HttpOnLinePort,  // an HTTP request line or header on the line port
    ForeignBytes,    // a byte no request line holds: a TLS handshake, binary data
    FirstLine,       // a first line that is no request
    LineTooLong,
    HalfLine,       // part of a line, then silence
    BadRequests,    // a client's count of bad requests, at its end
    NotReading,     // replies left unread past the bound
    SilentSlot,     // a connection that never spoke, whose slot a new one took
    ForeignHost,    // a Host header that names another server
    ForeignOrigin,  // a WebSocket for a page of an origin not allowed
    WebRequest,     // any other request of the front panel's port that it refused
    WentSilent,     // a WebSocket that answered no ping
};
inline constexpr size_t RefusalKinds = 13;

class RefusalNotes {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalNotes(Clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // What follows a note of this kind that may go out now ("" or "; 5 more
    // refused since the last note"), or nothing: the note is left out, and
    // counted.
    std::optional<std::string> Allow(Refusal kind, Clock::time_point now);
    // One note for each kind with some left out since its last note ("3 more
    // refused for too many clients since the last note"), and the counts
    // start again.
    std::vector<std::string> TakeLeftOut();

private:
    struct Kind {
        std::optional<Clock::time_point> last;
        size_t leftOut = 0;
    };
    Clock::duration interval_;
    std::array<Kind, RefusalKinds> kinds_{};
};

}  // namespace radiohost
