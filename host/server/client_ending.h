// SPDX-License-Identifier: MIT
// Every way a client of the server ends, whichever port it came by, and the
// one wording of each: how the radio and the operator's log name it ("client
// 3 (127.0.0.1:40112) sent quit"), which kind of refusal it is for the
// log's bound, the "error" line the client gets first when its own fault
// ended it, and whether what it was owed still goes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/refusal_notes.h"

namespace radiohost {

enum class ClientEnd {
    // It ended it, or its connection did.
    Closed,         // it closed its connection
    ClosedMidLine,  // it closed in the middle of a line, which was not run
    Reset,          // a reset, a broken pipe, an aborted connection
    Failed,         // any other failure of the connection; detail: the error's text
    Quit,           // it asked to
    // Its own fault: the "error" line says why, then the close.
    LineTooLong,
    ForeignBytes,  // a byte no request line holds; detail: the byte's refusal
    Http,          // an HTTP request line or header on the line port; detail: the line
    FirstLine,     // a first line that is not a request; detail: the line
    HalfLine,      // part of a line, then nothing
    NotReading,    // replies left unread past the bound; nothing more goes out
    // The front panel's port.
    NoRequestHead,  // no HTTP request within its time
    WentSilent,     // no answer to a ping
    MessageTooBig,  // a WebSocket frame that says it is past any bound
    BadCloseCode,   // a close frame with a code that is not one
    // The server ended it.
    SlotTaken,  // it never spoke, and a new connection needed its slot
    Stopping,   // the server stops; detail: why ("stopped by SIGINT")
};

// One end of one client: the way, and what its wording quotes.
struct ClientEnding {
    ClientEnd end;
    std::string detail;
    std::string error;  // FirstLine: the parser's message, which its reply gives
};

// How it ended, after the client's name: "sent a line longer than 256 bytes".
std::string EndingHow(const ClientEnding &ending);
// The kind of refusal the operator's log notes it as, if it notes it apart
// from what the radio notes.
std::optional<Refusal> EndingRefusal(ClientEnd end);
// The message of the "error" line the client gets before the close, when it
// ended for a fault of its own or the server ended it; nothing otherwise.
std::optional<std::string> EndingReply(const ClientEnding &ending);
// Whether the replies still owed are dropped rather than sent: a client
// that does not read would hold them for ever.
bool EndingDropsReplies(ClientEnd end);

// The limits the wording names, which the connections keep.
// How long a client may leave a line half sent while it holds a slot.
inline constexpr int HalfLineSeconds = 10;
// How long a connection that has sent nothing keeps its slot against a new
// one when the server is full.
inline constexpr int SilentSlotSeconds = 2;
// How long the panel's port waits for a request head, and a WebSocket for an
// answer to its ping.
inline constexpr int RequestHeadSeconds = 30;
inline constexpr int PingSeconds = 10;

}  // namespace radiohost
