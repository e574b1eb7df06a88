// SPDX-License-Identifier: MIT
#include "requests.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace radiohost {
namespace {

// The requests that are not commands: they ask the server, not the radio.
struct ServerRequest {
    std::string_view word;
    Request::Kind kind;
};
constexpr ServerRequest ServerRequests[] = {
    {"status", Request::Kind::Status},
    {"quit", Request::Kind::Quit},
};

// Scans the fixed table in order and returns a pointer into it, which stays valid for the whole
// program, or nullptr when the word names no server request.
const ServerRequest *FindServerRequest(std::string_view word) {
    for (const ServerRequest &request : ServerRequests) {
        if (request.word == word) {
            return &request;
        }
    }
    return nullptr;
}

bool IsCommandWord(std::string_view word) {
    return std::ranges::any_of(CommandTable(),
                               [word](const CommandRow &row) { return row.word == word; });
}

// A word starts a new request if it is a command word or a server word; ParseRequests splits on
// exactly this, so an argument spelled like a request word begins a request of its own.
bool IsRequestWord(std::string_view word) {
    return IsCommandWord(word) || FindServerRequest(word) != nullptr;
}

[[noreturn]] void Reject(const std::string &message) {
    throw std::invalid_argument(message);
}

// For example, 0x7F gives "0x7F": four characters plus the terminator fit in the eight-byte
// buffer.
std::string Hex(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
    return text;
}

// Only printable ASCII and tabs reach the parser: what a reply quotes back
// stays one printable line.
void CheckBytes(std::string_view line) {
    // NUL and non-ASCII bytes are tested first, so they get their own messages before the general
    // control-byte test.
    for (const char character : line) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte == 0) {
            Reject("the line holds a NUL byte");
        }
        if (byte >= 0x80) {
            Reject("the line holds a byte that is not ASCII (" + Hex(byte) + ")");
        }
        // Tab and carriage return are the only bytes below 0x20 let through; DEL (0x7F) is refused
        // with the control bytes.
        if ((byte < 0x20 && byte != '\t' && byte != '\r') || byte == 0x7F) {
            Reject("the line holds a control byte (" + Hex(byte) + ")");
        }
    }
}

// words[first] is the request word and words[first+1..end) are its arguments, which a server
// request never takes. For example, {"status","x"} with first 0 and end 2 gives 2 > 1 and rejects
// "status: extra argument "x"; usage: status".
Request ServerRequestFrom(const ServerRequest &request, const std::vector<std::string> &words,
                          size_t first, size_t end) {
    if (end - first > 1) {
        Reject(std::string(request.word) + ": extra argument \"" + words[first + 1] +
               "\"; usage: " + std::string(request.word));
    }
    return Request{request.kind};
}

}  // namespace

// Command usages come first, joined by ", ", then each server word after ", ".
std::string RequestList() {
    std::string list;
    for (const CommandRow &row : CommandTable()) {
        list += (list.empty() ? "" : ", ") + row.Usage();
    }
    for (const ServerRequest &request : ServerRequests) {
        list += ", " + std::string(request.word);
    }
    return list;
}

// Splits the words into runs, each from a request word up to the next one. For example,
// {"tune","7074000","1","status"} makes the run [0,3), given to ParseCommands, and the run [3,4),
// given to ServerRequestFrom. The first word must be a request word.
std::vector<Request> ParseRequests(const std::vector<std::string> &words) {
    std::vector<Request> requests;
    size_t first = 0;
    while (first < words.size()) {
        if (!IsRequestWord(words[first])) {
            if (words[first] == "--") {
                Reject("\"--\" only ends the options, before the first request");
            }
            Reject("unknown request \"" + words[first] + "\"; requests: " + RequestList());
        }
        size_t end = first + 1;
        while (end < words.size() && !IsRequestWord(words[end])) {
            ++end;
        }
        if (const ServerRequest *request = FindServerRequest(words[first])) {
            requests.push_back(ServerRequestFrom(*request, words, first, end));
        } else {
            const std::vector<std::string> commandWords(words.begin() + static_cast<long>(first),
                                                        words.begin() + static_cast<long>(end));
            // One run may yield several commands; each becomes its own Command request, in order.
            for (const Command &command : ParseCommands(commandWords)) {
                requests.push_back(Request{Request::Kind::Command, command});
            }
        }
        first = end;
    }
    return requests;
}

std::optional<Request> ParseRequest(std::string_view line) {
    // Only one trailing CR is dropped, and before the length check, so CRLF and LF lines are
    // measured alike.
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (line.size() > MaxRequestLength) {
        Reject("the line is longer than " + std::to_string(MaxRequestLength) + " bytes");
    }
    // A comment is not read: it may say anything, in any encoding.
    const std::string_view request = line.substr(0, line.find('#'));
    // Only the part before '#' is checked, so the comment's bytes are never refused.
    CheckBytes(request);
    const std::vector<std::string> words = SplitWords(request);
    // A line is no command line: "--" there is a word like any other.
    if (!words.empty() && words.front() == "--") {
        Reject("unknown request \"--\"; requests: " + RequestList());
    }
    const std::vector<Request> requests = ParseRequests(words);
    // A blank or comment-only line has no words and so no request.
    if (requests.empty()) {
        return std::nullopt;
    }
    if (requests.size() > 1) {
        // Only the first two requests are quoted, however many were given.
        Reject("one request per line: \"" + RequestLine(requests[0]) + "\" and \"" +
               RequestLine(requests[1]) + "\" were given together");
    }
    return requests.front();
}

// Server kinds are matched by request kind; any other request by its command's kind in the command
// table. Tune also prints frequency and mode in decimal, for example "<word> 7074000 1".
std::string RequestLine(const Request &request) {
    for (const ServerRequest &server : ServerRequests) {
        if (server.kind == request.kind) {
            return std::string(server.word);
        }
    }
    for (const CommandRow &row : CommandTable()) {
        if (row.kind == request.command.kind) {
            if (row.kind == Command::Kind::Tune) {
                return std::string(row.word) + " " + std::to_string(request.command.frequencyHz) +
                       " " + std::to_string(request.command.mode);
            }
            return std::string(row.word);
        }
    }
    throw std::logic_error("request without a row in the command table");
}

std::string ErrorReply(std::string_view message) {
    std::string reply = "error ";
    // One line, whatever the message quotes.
    for (const char character : message) {
        // CR and LF become spaces, so "a\nb" gives "error a b" on one line.
        reply += (character == '\n' || character == '\r') ? ' ' : character;
    }
    return reply;
}

}  // namespace radiohost
