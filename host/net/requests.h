// SPDX-License-Identifier: MIT
// The server's protocol: lines of ASCII, one request per line, and one reply
// line for each request that is not blank or a comment. The requests are
// radiohost's commands, plus "status", "watch" and "quit". After "watch",
// event lines ("event state ...", "event frame FA00014250000;") come between
// the replies, told apart by their first word. Both the server and the
// --connect client parse requests here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/protocol_text.h"
#include "radio/host_commands.h"

namespace radiohost {

// Where the server listens unless told otherwise.
inline constexpr std::string_view DefaultListenAddress = "127.0.0.1";
inline constexpr uint16_t DefaultServerPort = 7373;
// The front panel's port: HTTP, and the same requests over WebSocket.
inline constexpr uint16_t DefaultPanelPort = 7374;

struct Request {
    enum class Kind { Command, Status, Watch, Quit };
    Kind kind = Kind::Command;
    Command command{Command::Kind::Signal};  // Command only

    bool operator==(const Request &) const = default;
};

// How the shared radio makes a request's reply.
enum class ReplyForm {
    Run,       // the command's frames went out and drained: "ok"
    Status,    // "ok frequency=... mode=... transmitting=..."
    Settings,  // "ok settings=... terminator=..."
    Signal,    // "ok signal=..."
    Plain,     // "ok", asking nothing of the radio
};

// What an answered request does to the client's session besides its reply.
enum class SessionEffect {
    None,
    Watch,  // from then on the server sends this client events
    End,    // the client ends after its reply
};

// One request of the protocol and its rules.
struct RequestRow {
    std::string_view word;  // "tune": a command's word is its CommandTable() word
    Request::Kind kind;
    Command::Kind command;  // for Request::Kind::Command
    // Sends frames: needs the line, and is refused while another client
    // holds the transmitter.
    bool sendsFrames;
    ReplyForm reply;
    SessionEffect effect;
};

// Every request, the commands first, in the order of the help: the
// commands' rows are made from the command table, with their words.
std::span<const RequestRow> RequestTable();
// The row of a request.
const RequestRow &RowOf(const Request &request);

// Whether a line is HTTP: a request line ("POST / HTTP/1.1") or a header
// ("Host: 127.0.0.1:7373", any first word ending in ':'). A web page that
// reaches the port sends these first; nothing after them may run.
bool IsHttpLine(std::string_view line);

// Whether a request line may hold the byte: printable ASCII or a tab.
bool IsLineByte(unsigned char byte);
// Why a line may not hold it: "the line holds a control byte (0x16)".
std::string ByteRefusal(unsigned char byte);

// One request line, without its LF; a CR at its end is dropped. Nothing
// (std::nullopt) for a blank line or a comment: those get no reply. Throws
// std::invalid_argument with the one message of the error reply: a NUL,
// control or non-ASCII byte anywhere (a comment too; a tab is a blank, and
// a CR only ends the line), a line over MaxRequestLength, an unknown
// request, a bad argument, or more than one request on the line.
std::optional<Request> ParseRequest(std::string_view line);

// Words (a client's command line) split into requests: each request word
// starts a request. Throws std::invalid_argument with one message.
std::vector<Request> ParseRequests(const std::vector<std::string> &words);

// The request as the line that carries it, without the LF: "tune 14250000 1".
std::string RequestLine(const Request &request);

// "tune HZ MODE, tx, rx, signal, settings, status, watch, quit"
std::string RequestList();
// The requests that are not commands, for the help: "\"status\" and \"quit\""
std::string ServerRequestWords();

// The reply lines, without the LF (their fixed words: net/protocol_text.h).
std::string ErrorReply(std::string_view message);  // "error MESSAGE"

}  // namespace radiohost
