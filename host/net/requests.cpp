// SPDX-License-Identifier: MIT
#include "net/requests.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace radiohost {
namespace {

using Kind = Request::Kind;
using Command_ = Command::Kind;

// What each command does as a request; its word is the command table's.
struct CommandRules {
    Command_ command;
    bool sendsFrames;
    ReplyForm reply;
};
// clang-format off
constexpr CommandRules CommandRequests[] = {
    // command              sends frames  reply
    {Command_::Tune,        true,         ReplyForm::Run},
    {Command_::Transmit,    true,         ReplyForm::Run},
    {Command_::Receive,     true,         ReplyForm::Run},
    {Command_::Signal,      false,        ReplyForm::Signal},
    {Command_::Settings,    false,        ReplyForm::Settings},
};

// The requests that ask the server, not the radio.
constexpr RequestRow ServerRequests[] = {
    // word      request       command            sends frames  reply              effect
    {StatusWord, Kind::Status, Command_::Signal,  false,        ReplyForm::Status, SessionEffect::None},
    {WatchWord,  Kind::Watch,  Command_::Signal,  false,        ReplyForm::Plain,  SessionEffect::Watch},
    {QuitWord,   Kind::Quit,   Command_::Signal,  false,        ReplyForm::Plain,  SessionEffect::End},
};
// clang-format on

std::vector<RequestRow> MakeRequestTable() {
    std::vector<RequestRow> rows;
    // Command rows keep CommandTable() order and take its words. A command missing from
    // CommandRequests throws std::logic_error on the first RequestTable() call, so a new command
    // needs a row there too.
    for (const CommandRow &command : CommandTable()) {
        const auto *rules =
            std::ranges::find(CommandRequests, command.kind, &CommandRules::command);
        if (rules == std::end(CommandRequests)) {
            throw std::logic_error("a command without its rules as a request");
        }
        rows.push_back({command.word, Kind::Command, command.kind, rules->sendsFrames, rules->reply,
                        SessionEffect::None});
    }
    // The server rows follow, so the table lists the commands first, as the help does.
    rows.insert(rows.end(), std::begin(ServerRequests), std::end(ServerRequests));
    return rows;
}

// A request that is not a command: it asks the server, not the radio.
const RequestRow *FindServerRequest(std::string_view word) {
    // Only the three server rows are searched, so a command word gives nullptr.
    for (const RequestRow &row : ServerRequests) {
        if (row.word == word) {
            return &row;
        }
    }
    return nullptr;
}

bool IsCommandWord(std::string_view word) {
    return std::ranges::any_of(CommandTable(),
                               [word](const CommandRow &row) { return row.word == word; });
}

bool IsRequestWord(std::string_view word) {
    // ParseRequests splits on these words: any word that is neither is an argument of the request
    // before it.
    return IsCommandWord(word) || FindServerRequest(word) != nullptr;
}

[[noreturn]] void Reject(const std::string &message) {
    throw std::invalid_argument(message);
}

std::string Hex(unsigned char byte) {
    char text[8];
    // The widest result, "0xFF", takes five bytes with its NUL, well inside the buffer.
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
    return text;
}

// Only printable ASCII and tabs, comments included: what a reply quotes
// back stays one printable line, and a CR inside a line never acts as a
// blank.
void CheckBytes(std::string_view line) {
    for (const char character : line) {
        const auto byte = static_cast<unsigned char>(character);
        // The first byte that fails rejects the whole line; later ones go unreported.
        if (!IsLineByte(byte)) {
            Reject(ByteRefusal(byte));
        }
    }
}

Request ServerRequestFrom(const RequestRow &request, const std::vector<std::string> &words,
                          size_t first, size_t end) {
    // The range holds the request word and its arguments, so any second word is extra and only it
    // is named: "quit now" gives quit: extra argument "now"; usage: quit.
    if (end - first > 1) {
        Reject(std::string(request.word) + ": extra argument \"" + words[first + 1] +
               "\"; usage: " + std::string(request.word));
    }
    return Request{request.kind};
}

}  // namespace

bool IsLineByte(unsigned char byte) {
    // Tab (0x09) and 0x20 through 0x7E pass; DEL (0x7F), every other control byte and every byte
    // from 0x80 fail.
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
}

std::string ByteRefusal(unsigned char byte) {
    // The checks run in this order, so CR, LF and DEL get the control-byte text.
    if (byte == 0) {
        return "the line holds a NUL byte";
    }
    if (byte >= 0x80) {
        return "the line holds a byte that is not ASCII (" + Hex(byte) + ")";
    }
    return "the line holds a control byte (" + Hex(byte) + ")";
}

std::string RequestList() {
    std::string list;
    for (const CommandRow &row : CommandTable()) {
        // Each command contributes its Usage(), separated by ", "; the server rows add their bare
        // words, so the list ends "status, watch, quit".
        list += (list.empty() ? "" : ", ") + row.Usage();
    }
    for (const RequestRow &row : ServerRequests) {
        list += ", " + std::string(row.word);
    }
    return list;
}

std::string ServerRequestWords() {
    std::vector<std::string_view> words;
    for (const RequestRow &row : ServerRequests) {
        words.push_back(row.word);
    }
    std::string text;
    for (size_t index = 0; index < words.size(); ++index) {
        // There is no separator before the first word, " and " before the last, and ", "
        // otherwise, so the three rows give "status", "watch" and "quit" with their quotes.
        text += index == 0 ? "" : index + 1 == words.size() ? " and " : ", ";
        text.append("\"").append(words[index]).append("\"");
    }
    return text;
}

std::vector<Request> ParseRequests(const std::vector<std::string> &words) {
    std::vector<Request> requests;
    size_t first = 0;
    // Each pass takes one request word and the words up to the next request word as its arguments:
    // "tune 14250000 1 tx" becomes tune with two arguments, then tx.
    while (first < words.size()) {
        if (!IsRequestWord(words[first])) {
            // Outside a request's arguments "--" is only an options marker, so it gets its own
            // message rather than the unknown-request one.
            if (words[first] == "--") {
                Reject("\"--\" only ends the options, before the first request");
            }
            Reject("unknown request \"" + words[first] + "\"; requests: " + RequestList());
        }
        size_t end = first + 1;
        while (end < words.size() && !IsRequestWord(words[end])) {
            ++end;
        }
        if (const RequestRow *request = FindServerRequest(words[first])) {
            requests.push_back(ServerRequestFrom(*request, words, first, end));
        } else {
            // The command's word and arguments go to ParseCommands together; each Command it
            // returns becomes one request.
            const std::vector<std::string> commandWords(words.begin() + static_cast<long>(first),
                                                        words.begin() + static_cast<long>(end));
            for (const Command &command : ParseCommands(commandWords)) {
                requests.push_back(Request{Request::Kind::Command, command});
            }
        }
        first = end;
    }
    return requests;
}

std::optional<Request> ParseRequest(std::string_view line) {
    // Only one trailing CR is dropped; any other CR reaches CheckBytes and is refused as a control
    // byte.
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    // The length is measured after the CR is dropped, so 256 bytes and a CR still pass.
    if (line.size() > MaxRequestLength) {
        Reject("the line is longer than " + std::to_string(MaxRequestLength) + " bytes");
    }
    // Bytes are checked before the comment is cut off, so a comment's bytes are held to the same
    // rule.
    CheckBytes(line);
    // Everything from the first '#' on is a comment; with no '#', find gives npos and substr keeps
    // the whole line.
    const std::string_view request = line.substr(0, line.find('#'));
    const std::vector<std::string> words = SplitWords(request);
    // A line is no command line: "--" there is a word like any other.
    if (!words.empty() && words.front() == "--") {
        Reject("unknown request \"--\"; requests: " + RequestList());
    }
    const std::vector<Request> requests = ParseRequests(words);
    // A blank or comment-only line has no words, so it has no requests and gets no reply.
    if (requests.empty()) {
        return std::nullopt;
    }
    if (requests.size() > 1) {
        Reject("one request per line: \"" + RequestLine(requests[0]) + "\" and \"" +
               RequestLine(requests[1]) + "\" were given together");
    }
    return requests.front();
}

std::span<const RequestRow> RequestTable() {
    // A function-local static is built once on the first call, with its start-up synchronized by
    // the language, so the span stays valid for the rest of the program.
    static const std::vector<RequestRow> Rows = MakeRequestTable();
    return Rows;
}

const RequestRow &RowOf(const Request &request) {
    for (const RequestRow &row : RequestTable()) {
        // Server kinds match on kind alone; a command row also needs the command's kind. The first
        // match wins.
        if (row.kind == request.kind &&
            (row.kind != Kind::Command || row.command == request.command.kind)) {
            return row;
        }
    }
    throw std::logic_error("request without a row in the request table");
}

std::string RequestLine(const Request &request) {
    const RequestRow &row = RowOf(request);
    // Only tune carries arguments in its line: the frequency and mode as decimal numbers, so
    // 7074000 and mode 2 give "tune 7074000 2".
    if (row.kind == Kind::Command && row.command == Command::Kind::Tune) {
        return std::string(row.word) + " " + std::to_string(request.command.frequencyHz) + " " +
               std::to_string(request.command.mode);
    }
    return std::string(row.word);
}

bool IsHttpLine(std::string_view line) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty()) {
        return false;
    }
    // A header: its name and a colon, with or without a blank after it. No
    // request word holds a colon.
    const std::string &first = words.front();
    if (first.ends_with(':')) {
        return true;
    }
    const size_t colon = first.find(':');
    if (colon != std::string::npos && colon > 0 &&
        std::all_of(first.begin(), first.begin() + static_cast<long>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
        return true;
    }
    // A request line, METHOD TARGET HTTP/x.y, whatever the method.
    return words.size() == 3 && words[2].starts_with("HTTP/");
}

std::string ErrorReply(std::string_view message) {
    std::string reply = std::string(ErrorWord) + " ";
    // One line, whatever the message quotes.
    for (const char character : message) {
        reply += (character == '\n' || character == '\r') ? ' ' : character;
    }
    return reply;
}

}  // namespace radiohost
