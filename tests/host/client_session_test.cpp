// SPDX-License-Identifier: MIT
// The client session on its own, fed lines through a transport that only
// records: what runs, what is queued, how the client ends and what the log
// is told, for both framings, without a socket or a server.
#include "server/client_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/protocol_text.h"
#include "net/requests.h"
#include "row_name.h"
#include "server/client_ending.h"
#include "server/refusal_notes.h"

namespace {

using radiohost::ClientEnd;
using radiohost::ClientEnding;
using radiohost::ClientId;
using radiohost::ClientSession;
using radiohost::Refusal;
using radiohost::Request;
using Framing = ClientSession::Framing;
using radiohost::testing::PrintTo;

// Answers every request "ok LINE" ("ok" for quit) and records it all.
class RecordingHub final : public radiohost::SessionHub {
public:
    bool stopArrived = false;
    std::vector<std::string> handled;  // the request lines run
    std::vector<std::string> log;      // "gone: HOW", "note: TEXT", each refusal's kind after

    std::string Handle(ClientId /*client*/, std::string_view /*name*/,
                       const Request &request) override {
        const std::string line = radiohost::RequestLine(request);
        handled.push_back(line);
        return request.kind == Request::Kind::Quit ? std::string(radiohost::OkReply) : "ok " + line;
    }
    void Settle() override {}
    void Gone(ClientId /*client*/, std::string_view name, std::string_view how,
              std::optional<Refusal> noted) override {
        log.push_back("gone: " + std::string(name) + " " + std::string(how) +
                      (noted ? " [noted]" : ""));
    }
    bool StopArrived() override { return stopArrived; }
    void NoteRefusal(Refusal /*kind*/, const std::string &text) override {
        log.push_back("note: " + text);
    }
};

// Queues without ever writing: everything queued stays unsent.
class RecordingTransport final : public radiohost::SessionTransport {
public:
    std::vector<std::string> queued;
    size_t unsent = 0;
    std::optional<ClientEnd> ended;

    void Queue(std::string_view line) override {
        queued.emplace_back(line);
        unsent += line.size() + 1;
    }
    [[nodiscard]] size_t Unsent() const override { return unsent; }
    void Ended(ClientEnd end) override { ended = end; }
};

// A line fed to the session; Binary stands for a binary WebSocket message.
const std::string Binary = "<binary>";

struct SessionCase {
    const char *name;
    Framing framing;
    std::vector<std::string> lines;
    std::vector<std::string> handled;
    std::vector<std::string> queued;
    std::vector<std::string> log;  // after the transport's own end, if it has not ended
    std::optional<ClientEnd> ended;
    size_t maxUnsent = 4096;
};

const std::string Unknown =
    "unknown request \"foo\"; requests: " + std::string(radiohost::RequestUsages);
const std::string Name = "client 1 (test)";

const SessionCase SessionCases[] = {
    {"LinesRunInOrderAndQuitEnds",
     Framing::Lines,
     {"status", "", "# a comment", "tune 7074000 1", "quit", "tx"},
     {"status", "tune 7074000 1", "quit"},
     {"ok status", "ok tune 7074000 1", "ok"},
     {"gone: " + Name + " sent quit"},
     ClientEnd::Quit},
    {"BadRequestsAreAnsweredCountedAndNotedAtTheEnd",
     Framing::Lines,
     {"status", "foo", "tune abc 1", "quit"},
     {"status", "quit"},
     {"ok status", "error " + Unknown, "error frequency \"abc\" is not a whole number of hertz",
      "ok"},
     {"gone: " + Name + " sent quit",
      "note: " + Name + " sent 2 bad requests (the first: " + Unknown + ")"},
     ClientEnd::Quit},
    {"AFirstLineThatIsNoRequestEndsTheLinePort",
     Framing::Lines,
     {"foo", "tx"},
     {},
     {"error " + Unknown},
     {"gone: " + Name +
      " sent a first line that is not a request (\"foo\"): nothing it sent was run, and its "
      "connection was closed [noted]"},
     ClientEnd::FirstLine},
    {"HttpEndsTheLinePortEvenAfterARequest",
     Framing::Lines,
     {"status", "Host: 127.0.0.1:7373", "tx"},
     {"status"},
     {"ok status", "error " + std::string(radiohost::HttpOnLinePortText)},
     {"gone: " + Name +
      " sent an HTTP request (\"Host: 127.0.0.1:7373\"): a web page may be trying to reach the "
      "radio; nothing it sent was run, and its connection was closed [noted]"},
     ClientEnd::Http},
    {"AMessageIsAnyLineItsFirstIncluded",
     Framing::Messages,
     {"foo", "status\n", Binary, "Host: x"},
     {"status"},
     {"error " + Unknown, "ok status", "error " + std::string(radiohost::BinaryMessageText),
      "error unknown request \"Host:\"; requests: " + std::string(radiohost::RequestUsages)},
     {"gone: " + Name + " closed its connection",
      "note: " + Name + " sent 3 bad requests (the first: " + Unknown + ")"},
     std::nullopt},
    {"AMessageLongerThanALineEndsTheClient",
     Framing::Messages,
     {std::string(radiohost::MaxRequestLength + 1, 'x'), "tx"},
     {},
     {"error " + std::string(radiohost::LineTooLongText)},
     {"gone: " + Name + " sent a line longer than 256 bytes [noted]"},
     ClientEnd::LineTooLong},
    {"RepliesLeftUnreadPastTheBoundDropTheClient",
     Framing::Messages,
     {"status", "status", "status", "tx"},
     {"status", "status", "status"},
     {"ok status", "ok status", "ok status"},
     {"gone: " + Name + " was dropped: it left more than 25 bytes of replies unread [noted]"},
     ClientEnd::NotReading,
     25},
};

class Session : public testing::TestWithParam<SessionCase> {};

TEST_P(Session, RunsAnswersAndEndsAsItsFramingSays) {
    const SessionCase &row = GetParam();
    RecordingHub hub;
    RecordingTransport transport;
    ClientSession session(hub, transport, 1, Name, row.framing, row.maxUnsent);
    for (const std::string &line : row.lines) {
        if (!(line == Binary ? session.Refuse(radiohost::BinaryMessageText) : session.Take(line))) {
            break;
        }
    }
    if (session.Serving()) {
        session.End(ClientEnd::Closed);  // as the transport does at the end of the stream
    } else {
        EXPECT_EQ(transport.ended, row.ended);
    }
    EXPECT_FALSE(session.Serving());
    EXPECT_EQ(hub.handled, row.handled);
    EXPECT_EQ(transport.queued, row.queued);
    EXPECT_EQ(hub.log, row.log);
}
INSTANTIATE_TEST_SUITE_P(Table, Session, testing::ValuesIn(SessionCases), RowName<SessionCase>);

// A client ends once: the hub hears of it once, and it takes no more lines
// or events after.
TEST(SessionEnd, IsOnceAndFinal) {
    RecordingHub hub;
    RecordingTransport transport;
    ClientSession session(hub, transport, 1, Name, Framing::Lines, 4096);
    session.End(ClientEnding{ClientEnd::Stopping, "stopped by SIGTERM", {}});
    session.End(ClientEnd::Closed);
    const std::string_view event = "event state frequency=0";
    EXPECT_FALSE(session.Take("status"));
    EXPECT_FALSE(session.SendEvents(std::span(&event, 1)));
    EXPECT_TRUE(hub.handled.empty());
    EXPECT_EQ(transport.queued,
              std::vector<std::string>{"error the server is stopping (stopped by SIGTERM)"});
    EXPECT_EQ(hub.log, std::vector<std::string>{
                           "gone: " + Name +
                           " was disconnected: the server is stopping (stopped by SIGTERM)"});
    EXPECT_EQ(transport.ended, ClientEnd::Stopping);
}

// A stop requested while a line waits: its request does not run, and the
// stopping line will stand for its reply.
TEST(SessionStop, RunsNothingOnceAStopArrived) {
    RecordingHub hub;
    RecordingTransport transport;
    ClientSession session(hub, transport, 1, Name, Framing::Messages, 4096);
    hub.stopArrived = true;
    EXPECT_FALSE(session.Take("tx"));
    EXPECT_TRUE(hub.handled.empty());
    EXPECT_TRUE(transport.queued.empty());
    EXPECT_TRUE(session.Serving());
}

}  // namespace
