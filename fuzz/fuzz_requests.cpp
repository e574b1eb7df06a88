// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to a client session of the server through both of
// its framings: the line port's (cut into lines as the bytes arrive, in
// arbitrary pieces, under the line port's rules) and the front panel's
// WebSocket messages (each message one line). It must never crash; the
// line port must run the same requests and end the same way however the
// bytes were split; nothing that begins as a TLS handshake, HTTP or any
// byte no line holds may run a request; every request run must read back
// as the line that carries it; a client ends at most once, and nothing of
// it runs after its end.
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/line_cutter.h"
#include "net/requests.h"
#include "server/client_ending.h"
#include "server/client_session.h"

namespace {

using radiohost::ClientEnd;
using radiohost::ClientSession;
using radiohost::LineCutter;

void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "request handling fault: %s\n", what);
        std::abort();
    }
}

// A request that ran reads back as its own line, and that line as itself.
void CheckRun(const radiohost::Request &request) {
    const std::string line = radiohost::RequestLine(request);
    Require(line.size() <= radiohost::MaxRequestLength, "a request's line is too long");
    const std::optional<radiohost::Request> again = radiohost::ParseRequest(line);
    Require(again.has_value() && *again == request, "a request does not read back as itself");
}

// The server, as a session sees it: every request answered "ok", and each
// one, and the client's end, recorded.
class Hub final : public radiohost::SessionHub {
public:
    std::vector<std::string> ran;
    int gone = 0;

    std::string Handle(radiohost::ClientId /*client*/, std::string_view /*name*/,
                       const radiohost::Request &request) override {
        Require(gone == 0, "a request ran after its client ended");
        CheckRun(request);
        ran.push_back(radiohost::RequestLine(request));
        return "ok";
    }
    void Settle() override {}
    void Gone(radiohost::ClientId /*client*/, std::string_view /*name*/, std::string_view how,
              std::optional<radiohost::Refusal> /*noted*/) override {
        Require(!how.empty(), "a client ended without a word of how");
        ++gone;
    }
    bool StopArrived() override { return false; }
    void NoteRefusal(radiohost::Refusal /*kind*/, const std::string & /*text*/) override {}
};

// A transport that writes nothing: every line queued stays unsent, so that
// a long input reaches the bound on replies left unread too.
class Transport final : public radiohost::SessionTransport {
public:
    size_t unsent = 0;
    std::optional<ClientEnd> ended;

    void Queue(std::string_view line) override {
        Require(line.find('\n') == std::string_view::npos, "a line queued with an LF in it");
        unsent += line.size() + 1;
    }
    [[nodiscard]] size_t Unsent() const override { return unsent; }
    void Ended(ClientEnd end) override {
        Require(!ended, "a client ended twice");
        ended = end;
    }
};

constexpr size_t MaxUnsent = 4096;

// The line port: what it would run of bytes arriving in pieces of the given
// sizes, and how it ended ("" while it is still open).
struct LinePortRun {
    std::vector<std::string> ran;
    std::string end;
};

LinePortRun RunLinePort(std::string_view bytes, uint8_t cutting) {
    Hub hub;
    Transport transport;
    ClientSession session(hub, transport, 1, "client 1", ClientSession::Framing::Lines, MaxUnsent);
    LineCutter cutter;
    size_t piece = cutting == 0 ? bytes.size() : 1 + cutting % 17;
    while (!bytes.empty() && session.Serving()) {
        std::string_view read = bytes.substr(0, piece);
        bytes.remove_prefix(read.size());
        piece = cutting == 0 ? bytes.size() : 1 + (piece * 7 + cutting) % 23;
        while (!read.empty() && session.Serving()) {
            const LineCutter::Cut cut = cutter.Next(read);
            if (cut == LineCutter::Cut::More) {
                break;
            }
            if (cut == LineCutter::Cut::Foreign) {
                session.End(radiohost::ClientEnding{ClientEnd::ForeignBytes, cutter.Refusal(), {}});
            } else if (cut == LineCutter::Cut::TooLong) {
                session.End(ClientEnd::LineTooLong);
            } else {
                const std::string line = cutter.TakeLine();
                Require(line.size() <= radiohost::MaxRequestLength, "a line cut too long");
                session.Take(line);
            }
        }
    }
    Require(session.Serving() == !transport.ended.has_value(), "an end the transport missed");
    Require(hub.gone == (session.Serving() ? 0 : 1), "an end the server missed");
    Require(!session.Serving() || transport.unsent <= MaxUnsent, "replies queued past the bound");
    LinePortRun run{hub.ran, {}};
    if (transport.ended) {
        run.end = radiohost::EndingHow(radiohost::ClientEnding{*transport.ended, {}, {}});
    }
    return run;
}

// What opens a TLS handshake (0x16), HTTP ("GET / HTTP/1.1", or any method
// in capitals), or binary data: no line port may run anything that begins so.
bool BeginsForeign(std::string_view bytes) {
    if (bytes.empty()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(bytes.front());
    if (first != '\n' && first != '\r' && !radiohost::IsLineByte(first)) {
        return true;
    }
    size_t method = 0;
    while (method < bytes.size() && bytes[method] >= 'A' && bytes[method] <= 'Z') {
        ++method;
    }
    return method > 0 && bytes.substr(method).starts_with(' ');
}

// The panel's WebSocket: each piece a message.
void RunMessages(std::string_view bytes, uint8_t cutting) {
    Hub hub;
    Transport transport;
    ClientSession session(hub, transport, 1, "web client 1", ClientSession::Framing::Messages,
                          MaxUnsent);
    size_t piece = 1 + cutting % 29;
    while (!bytes.empty() && session.Serving()) {
        const std::string_view message = bytes.substr(0, piece);
        bytes.remove_prefix(message.size());
        piece = 1 + (piece * 5 + cutting) % 31;
        const size_t ranBefore = hub.ran.size();
        session.Take(message);
        if (transport.ended == ClientEnd::LineTooLong) {
            Require(message.size() > radiohost::MaxRequestLength, "a short message refused");
        }
        if (hub.ran.size() > ranBefore) {
            Require(radiohost::MessageLine(message)->find('\n') == std::string_view::npos,
                    "a request across an LF");
        }
    }
    Require(hub.gone == (session.Serving() ? 0 : 1), "an end the server missed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is cut into reads and messages.
    const uint8_t cutting = data[0];
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    const LinePortRun inPieces = RunLinePort(bytes, cutting);
    const LinePortRun atOnce = RunLinePort(bytes, 0);
    Require(inPieces.ran == atOnce.ran, "what runs depends on how the bytes were cut");
    Require(inPieces.end == atOnce.end, "how it ends depends on how the bytes were cut");
    if (BeginsForeign(bytes)) {
        Require(atOnce.ran.empty(), "a request ran from bytes that are not the line protocol");
    }
    RunMessages(bytes, cutting);
    return 0;
}
