// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the server's request handling through both of
// its framings: the line port's (cut into lines as the bytes arrive, in
// arbitrary pieces, under the line port's rules) and the front panel's
// WebSocket messages (each message one line). It must never crash; the
// line port must cut the same lines however the bytes were split; nothing
// that begins as a TLS handshake, HTTP or any byte no line holds may run a
// request; and every request run must read back as the line that carries it.
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/line_cutter.h"
#include "net/requests.h"

namespace {

using radiohost::LineCutter;
using radiohost::LineVerdict;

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

// The line port: what it would run of bytes arriving in pieces of the given
// sizes, and how it ended ("" while it is still open).
struct LinePortRun {
    std::vector<std::string> ran;
    std::string end;
};

LinePortRun RunLinePort(std::string_view bytes, uint8_t cutting) {
    LinePortRun run;
    LineCutter cutter;
    bool requested = false;
    size_t piece = cutting == 0 ? bytes.size() : 1 + cutting % 17;
    while (!bytes.empty()) {
        std::string_view read = bytes.substr(0, piece);
        bytes.remove_prefix(read.size());
        piece = cutting == 0 ? bytes.size() : 1 + (piece * 7 + cutting) % 23;
        while (!read.empty()) {
            const LineCutter::Cut cut = cutter.Next(read);
            if (cut == LineCutter::Cut::More) {
                break;
            }
            if (cut == LineCutter::Cut::Foreign) {
                run.end = "foreign: " + cutter.Refusal();
                return run;
            }
            if (cut == LineCutter::Cut::TooLong) {
                run.end = "too long";
                return run;
            }
            const std::string line = cutter.TakeLine();
            Require(line.size() <= radiohost::MaxRequestLength, "a line cut too long");
            const LineVerdict verdict = radiohost::JudgeLine(line, requested);
            switch (verdict.kind) {
                case LineVerdict::Kind::Run:
                    Require(verdict.request.has_value(), "a line to run without its request");
                    CheckRun(*verdict.request);
                    requested = true;
                    run.ran.push_back(radiohost::RequestLine(*verdict.request));
                    break;
                case LineVerdict::Kind::Nothing:
                case LineVerdict::Kind::BadRequest: break;
                case LineVerdict::Kind::Http: run.end = "http"; return run;
                case LineVerdict::Kind::NotARequest: run.end = "first line"; return run;
            }
        }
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
    size_t piece = 1 + cutting % 29;
    while (!bytes.empty()) {
        const std::string_view message = bytes.substr(0, piece);
        bytes.remove_prefix(message.size());
        piece = 1 + (piece * 5 + cutting) % 31;
        const std::optional<std::string_view> line = radiohost::MessageLine(message);
        if (!line) {
            Require(message.size() > radiohost::MaxRequestLength, "a short message refused");
            continue;
        }
        try {
            if (const std::optional<radiohost::Request> request = radiohost::ParseRequest(*line)) {
                Require(line->find('\n') == std::string_view::npos, "a request across an LF");
                CheckRun(*request);
            }
        } catch (const std::invalid_argument &) {  // NOLINT(bugprone-empty-catch): its reply
        }
    }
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
