// SPDX-License-Identifier: MIT
// The server's network layer over loopback, with a recording radio behind
// it: lines cut and bounded, replies in request order, the client limit,
// the client that never reads, every end of a client reported once, the
// time-out of a holder, and the stop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/stop_request.h"
#include "host/radio_server_harness.h"
#include "net/requests.h"
#include "row_name.h"
#include "server/radio_server.h"
#include "server/request_handler.h"

namespace {

using namespace std::chrono_literals;
using radiohost::ClientId;
using radiohost::RecoveryTry;
using radiohost::Request;
using radiohost::ServerOptions;
using radiohost::testing::PrintTo;
using radiohost::testing::Recorder;
using radiohost::testing::RunningServer;
using radiohost::testing::TestClient;

// --- Lines: cut, bounded, checked ---

struct LineCase {
    const char *name;
    std::string sent;
    std::string replies;                // everything the client receives
    std::vector<std::string> recorded;  // the radio's events for the client
    // Whether the client ends its side after sending; a line too long must
    // be refused without it.
    bool finishSending = true;
};

std::string Repeated(char byte, size_t count) {
    return std::string(count, byte);
}

const std::string LongestLine = "status" + Repeated(' ', radiohost::MaxRequestLength - 6);
const std::string LineTooLong = "error the line is longer than 256 bytes\n";
const std::string SentTooLong = "1 gone: sent a line longer than 256 bytes";
const std::string Closed = "1 gone: closed its connection";

std::string NotTheProtocol(const std::string &refusal) {
    return "1 gone: sent bytes that are not the line protocol (" + refusal +
           "); nothing more of it was run, and its connection was closed";
}

std::string FirstLineNotARequest(const std::string &line) {
    return "1 gone: sent a first line that is not a request (\"" + line +
           "\"): nothing it sent was run, and its connection was closed";
}

const LineCase LineCases[] = {
    {"lf_and_cr_lf",
     "status\r\ntx\nrx\r\n",
     "ok status\nok tx\nok rx\n",
     {"1 status", "1 tx", "1 rx", Closed}},
    {"blank_lines_and_comments_get_no_reply",
     "\n\r\n  \t \n# tx\nstatus # and a note\n",
     "ok status\n",
     {"1 status", Closed}},
    {"half_line_at_the_close_is_not_run",
     "status\nsta",
     "ok status\n",
     {"1 status", "1 gone: closed its connection in the middle of a line, which was not run"}},
    {"longest_line", LongestLine + "\n", "ok status\n", {"1 status", Closed}},
    {"longest_line_with_cr_lf", LongestLine + "\r\n", "ok status\n", {"1 status", Closed}},
    {"line_one_byte_too_long_closes",
     "status\n" + LongestLine + " \nstatus\n",
     "ok status\n" + LineTooLong,
     {"1 status", SentTooLong}},
    {"line_too_long_is_refused_before_its_end",
     Repeated('x', 10000),
     LineTooLong,
     {SentTooLong},
     false},
    // A byte no request line holds ends the connection there: the lines
    // before it ran, nothing of it or after it does.
    {"nul_byte",
     std::string("status\ntx\0\nstatus\n", 15),
     "ok status\nerror the line holds a NUL byte\n",
     {"1 status", NotTheProtocol("the line holds a NUL byte")}},
    {"byte_not_ascii",
     "status\ntune 14250000 1 \xC3\xA9\nstatus\n",
     "ok status\nerror the line holds a byte that is not ASCII (0xC3)\n",
     {"1 status", NotTheProtocol("the line holds a byte that is not ASCII (0xC3)")}},
    {"control_byte",
     "\x01status\n",
     "error the line holds a control byte (0x01)\n",
     {NotTheProtocol("the line holds a control byte (0x01)")}},
    {"cr_but_before_the_lf",
     "status\nst\ratus\n",
     "ok status\nerror the line holds a control byte (0x0D)\n",
     {"1 status", NotTheProtocol("the line holds a control byte (0x0D)")}},
    {"cr_at_the_end_then_no_lf",
     "status\nstatus\r",
     "ok status\n",
     {"1 status", "1 gone: closed its connection in the middle of a line, which was not run"}},
    // A TLS handshake's record header, then a line that would key the radio.
    {"tls_handshake",
     std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03\ntx\n", 14),
     "error the line holds a control byte (0x16)\n",
     {NotTheProtocol("the line holds a control byte (0x16)")}},
    // Until a line is a request, a line that is not one ends the connection.
    {"first_line_unknown",
     "foo\ntx\n",
     "error unknown request \"foo\"; requests: tune HZ MODE, tx, rx, signal, settings, status, "
     "watch, quit\n",
     {FirstLineNotARequest("foo")}},
    {"first_line_after_blanks_and_comments",
     "\n# a comment\ntune abc 1\ntx\n",
     "error frequency \"abc\" is not a whole number of hertz\n",
     {FirstLineNotARequest("tune abc 1")}},
    {"unknown_request_after_a_request",
     "status\nfoo\n",
     "ok status\nerror unknown request \"foo\"; requests: tune HZ MODE, tx, rx, signal, settings, "
     "status, watch, quit\n",
     {"1 status", Closed}},
    {"two_requests_on_a_line",
     "status\ntune 7074000 1 tx\n",
     "ok status\nerror one request per line: \"tune 7074000 1\" and \"tx\" were given together\n",
     {"1 status", Closed}},
    {"bad_number",
     "status\ntune abc 1\nsignal\n",
     "ok status\nerror frequency \"abc\" is not a whole number of hertz\nok signal\n",
     {"1 status", "1 signal", Closed}},
    {"quit_answers_then_closes",
     "status\nquit\nstatus\n",
     "ok status\nok\n",
     {"1 status", "1 quit", "1 gone: sent quit"}},
};

class Lines : public testing::TestWithParam<LineCase> {};

TEST_P(Lines, OneReplyPerRequestLineInOrder) {
    const LineCase &row = GetParam();
    RunningServer server;
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send(row.sent));
    if (row.finishSending) {
        client.FinishSending();
    }
    EXPECT_EQ(client.ReadToEnd(), row.replies);
    ASSERT_TRUE(server.radio.WaitFor("1 gone"));
    EXPECT_EQ(server.radio.EventsOf("1 "), row.recorded);
}

INSTANTIATE_TEST_SUITE_P(Table, Lines, testing::ValuesIn(LineCases), RowName<LineCase>);

// After the last reply the server ends its sending at once: the client
// sees the end of the stream, and need not wait for the close bound (2 s).
TEST(Quit, TheEndOfTheStreamFollowsTheLastReplyAtOnce) {
    RunningServer server;
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send("quit\n"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ReadToEnd(), "ok\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
}

// --- Many requests, many clients ---

// A client's mixed requests, each one different, so that its replies show
// their order.
std::vector<std::string> MixedRequests(int client, int count) {
    std::vector<std::string> requests;
    for (int index = 0; index < count; ++index) {
        switch (index % 4) {
            case 0:
                requests.push_back("tune " + std::to_string(7000000 + client * 100000 + index) +
                                   " " + std::to_string(index % 10));
                break;
            case 1: requests.emplace_back("status"); break;
            case 2: requests.emplace_back("signal"); break;
            default: requests.emplace_back("settings"); break;
        }
    }
    return requests;
}

TEST(ManyClients, EachClientsRepliesInTheOrderOfItsPipelinedRequests) {
    constexpr int Clients = 8;
    constexpr int Requests = 1500;
    RunningServer server;
    std::vector<std::thread> threads;
    threads.reserve(Clients);
    std::vector<std::string> failures(Clients);
    for (int client = 0; client < Clients; ++client) {
        threads.emplace_back([&, client] {
            const std::vector<std::string> requests = MixedRequests(client, Requests);
            TestClient connection(server.Port());
            std::string all;
            for (const std::string &request : requests) {
                all += request + "\n";
            }
            // Everything at once, before reading a reply.
            connection.Send(all);
            for (const std::string &request : requests) {
                const std::string reply = connection.ReadLine();
                if (reply != "ok " + request + "\n") {
                    std::string &failure = failures[static_cast<size_t>(client)];
                    failure.append(request).append(" was answered ").append(reply);
                    return;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const std::string &failure : failures) {
        EXPECT_EQ(failure, "");
    }
    server.Stop();
    // Each client's requests reached the radio in its order, and then its end.
    for (ClientId id = 1; id <= Clients; ++id) {
        std::vector<std::string> recorded = server.radio.EventsOf(std::to_string(id) + " ");
        ASSERT_EQ(recorded.size(), Requests + 1u) << "client " << id;
        EXPECT_EQ(recorded.back(), std::to_string(id) + " gone: closed its connection");
        recorded.pop_back();
        for (std::string &request : recorded) {
            request.erase(0, request.find(' ') + 1);
        }
        // Which thread it was, from the frequency of its first tune.
        const int client = (std::stoi(recorded.front().substr(5)) - 7000000) / 100000;
        EXPECT_EQ(recorded, MixedRequests(client, Requests)) << "client " << id;
    }
}

// --- The client limit ---

TEST(ClientLimit, OneClientTooManyGetsOneErrorLineAndIsClosed) {
    ServerOptions options;
    options.maxClients = 2;
    RunningServer server(options);
    TestClient first(server.Port());
    TestClient second(server.Port());
    EXPECT_EQ(first.Ask("status"), "ok status\n");
    EXPECT_EQ(second.Ask("status"), "ok status\n");

    TestClient third(server.Port());
    EXPECT_EQ(third.ReadToEnd(), "error too many clients (2 connected); try again later\n");
    EXPECT_TRUE(server.radio.EventsOf("3 ").empty()) << "a refused connection is no client";

    first.Close();
    ASSERT_TRUE(server.radio.WaitFor("1 gone"));
    TestClient fourth(server.Port());
    EXPECT_EQ(fourth.Ask("status"), "ok status\n");
}

// --- The client that never reads ---

TEST(UnreadReplies, ClientThatNeverReadsIsDroppedWhileOthersAreServed) {
    ServerOptions options;
    options.maxUnsentReplyBytes = 4096;
    RunningServer server(options);
    TestClient reader(server.Port());
    TestClient neverReads(server.Port(), 4096);
    const uint16_t neverReadsPort = neverReads.LocalPort();
    std::atomic<bool> refused{false};
    std::thread sending([&] {
        std::string burst;
        for (int index = 0; index < 1000; ++index) {
            burst += "status\n";
        }
        // Far more than every buffer on the way holds.
        for (int bursts = 0; bursts < 2000 && neverReads.Send(burst); ++bursts) {
        }
        refused = true;
    });
    for (int index = 0; index < 50; ++index) {
        ASSERT_EQ(reader.Ask("signal"), "ok signal\n");
    }
    const std::string dropped =
        "2 gone: was dropped: it left more than 4096 bytes of replies unread";
    EXPECT_TRUE(server.radio.WaitFor(dropped));
    sending.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(reader.Ask("status"), "ok status\n");
    EXPECT_EQ(server.radio.EventsOf("2 gone"), std::vector<std::string>{dropped});
    server.Stop();
    EXPECT_NE(
        server.Errors().find("radiohost: client 2 (127.0.0.1:" + std::to_string(neverReadsPort) +
                             ") was dropped: it left more than 4096 bytes of replies "
                             "unread\n"),
        std::string::npos)
        << server.Errors();
}

// --- Watchers: each gets the events of each command, as it sees them ---

// Three clients take turns, each waiting for the reply before the next one
// sends; then the server stops. What each got, whole: its replies, and if
// it watches, after each command's reply the frames that command sent, then
// the state if it changed for this client (who holds the key: you, other
// or none), and the stop's state before the stopping line.
struct WatchStep {
    size_t client;  // 0, 1 or 2
    const char *request;
};

struct WatchCase {
    const char *name;
    std::vector<WatchStep> steps;
    std::vector<std::vector<std::string>> received;  // each client's lines
};

const std::string Line = "event line simulated";
const std::string FrameTx = "event frame tx;";
const std::string FrameRx = "event frame rx;";
const std::string Idle = "event state transmitting=no holder=none";
const std::string KeyedByYou = "event state transmitting=yes holder=you";
const std::string KeyedByOther = "event state transmitting=yes holder=other";
const std::string Stopping = "error the server is stopping (stopped by SIGINT)";

const WatchCase WatchCases[] = {
    {"key_passes_between_watchers",
     {{0, "watch"}, {1, "watch"}, {2, "watch"}, {0, "tx"}, {1, "tx"}, {1, "rx"}},
     {{"ok", Line, Idle, "ok tx", FrameTx, KeyedByYou, FrameTx, KeyedByOther, FrameRx, Idle,
       Stopping},
      {"ok", Line, Idle, FrameTx, KeyedByOther, "ok tx", FrameTx, KeyedByYou, "ok rx", FrameRx,
       Idle, Stopping},
      // The key went from one to another: its state did not change for this one.
      {"ok", Line, Idle, FrameTx, KeyedByOther, FrameTx, FrameRx, Idle, Stopping}}},
    {"holder_that_does_not_watch",
     {{0, "watch"}, {1, "tx"}, {1, "status"}, {0, "status"}},
     {{"ok", Line, Idle, FrameTx, KeyedByOther, "ok status", Idle, Stopping},
      {"ok tx", "ok status", Stopping},
      {Stopping}}},
    {"late_watcher_starts_from_the_state_of_now",
     {{0, "tx"}, {1, "watch"}, {0, "watch"}, {0, "rx"}},
     {{"ok tx", "ok", Line, KeyedByYou, "ok rx", FrameRx, Idle, Stopping},
      {"ok", Line, KeyedByOther, FrameRx, Idle, Stopping},
      {Stopping}}},
    {"watching_again_repeats_the_line_and_the_state",
     {{0, "watch"}, {1, "watch"}, {0, "tx"}, {0, "watch"}},
     {{"ok", Line, Idle, "ok tx", FrameTx, KeyedByYou, "ok", Line, KeyedByYou, Idle, Stopping},
      {"ok", Line, Idle, FrameTx, KeyedByOther, Idle, Stopping},
      {Stopping}}},
    {"holder_that_quits_gives_the_key_back",
     {{0, "watch"}, {1, "watch"}, {1, "tx"}, {2, "status"}, {1, "quit"}, {2, "signal"}},
     {{"ok", Line, Idle, FrameTx, KeyedByOther, Idle, Stopping},
      {"ok", Line, Idle, "ok tx", FrameTx, KeyedByYou, "ok"},
      {"ok status", "ok signal", Stopping}}},
};

class Watchers : public testing::TestWithParam<WatchCase> {};

TEST_P(Watchers, EachGetsTheEventsOfEachCommandAfterItsReply) {
    const WatchCase &row = GetParam();
    RunningServer server({},
                         [](radiohost::testing::Recorder &radio) { radio.reportsFrames = true; });
    std::vector<std::unique_ptr<TestClient>> clients;
    for (size_t index = 0; index < row.received.size(); ++index) {
        clients.push_back(std::make_unique<TestClient>(server.Port()));
        // In order: the server numbers them as it accepts them.
        ASSERT_EQ(clients.back()->Ask("signal"), "ok signal\n");
    }
    std::vector<std::vector<std::string>> received(clients.size());
    for (const WatchStep &step : row.steps) {
        TestClient &client = *clients[step.client];
        client.Send(std::string(step.request) + "\n");
        // Until its reply: the command has run, and its events are made.
        for (std::string line; !line.starts_with("ok") && !line.starts_with("error");) {
            line = client.ReadLine();
            ASSERT_FALSE(line.empty()) << "no reply to " << step.request;
            line.pop_back();
            received[step.client].push_back(line);
        }
        if (std::string_view(step.request) == "quit") {
            EXPECT_EQ(client.ReadToEnd(), "");
            client.Close();
        }
    }
    EXPECT_EQ(server.Stop(SIGINT), 0);
    for (size_t index = 0; index < clients.size(); ++index) {
        for (std::string line = clients[index]->ReadLine(); !line.empty();
             line = clients[index]->ReadLine()) {
            line.pop_back();
            received[index].push_back(line);
        }
        EXPECT_EQ(received[index], row.received[index]) << "client " << index + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Watchers, testing::ValuesIn(WatchCases), RowName<WatchCase>);

// A watcher that reads nothing is dropped once the events it left unread
// pass the bound; the other watchers and the clients go on.
TEST(UnreadEvents, AWatcherThatNeverReadsIsDroppedAndTheOthersGetEveryEvent) {
    ServerOptions options;
    options.maxUnsentReplyBytes = 4096;
    RunningServer server(options,
                         [](radiohost::testing::Recorder &radio) { radio.reportsFrames = true; });
    TestClient reader(server.Port());
    TestClient neverReads(server.Port(), 4096);
    TestClient commands(server.Port());
    ASSERT_EQ(reader.Ask("watch"), "ok\n");
    ASSERT_TRUE(neverReads.Send("watch\n"));
    ASSERT_TRUE(server.radio.WaitFor("2 watch"));
    const std::string dropped =
        "2 gone: was dropped: it left more than 4096 bytes of replies unread";
    // Each tx and rx: a frame and a state to each watcher, some 70 bytes.
    // Far more than every buffer on the way holds, once the bound is passed.
    size_t pairs = 0;
    for (; pairs < 20000 && server.radio.EventsOf("2 gone").empty(); ++pairs) {
        ASSERT_EQ(commands.Ask("tx"), "ok tx\n");
        ASSERT_EQ(commands.Ask("rx"), "ok rx\n");
    }
    EXPECT_TRUE(server.radio.WaitFor(dropped));
    EXPECT_EQ(commands.Ask("status"), "ok status\n");
    EXPECT_EQ(server.Stop(SIGINT), 0);
    const std::string expected = [&] {
        const std::string pair = FrameTx + "\n" + KeyedByOther + "\n" + FrameRx + "\n" + Idle;
        std::string text = Line + "\n" + Idle + "\n";
        for (size_t index = 0; index < pairs; ++index) {
            text.append(pair).push_back('\n');
        }
        return text + Stopping + "\n";
    }();
    EXPECT_EQ(reader.ReadToEnd(), expected);
    EXPECT_EQ(server.radio.EventsOf("2 gone"), std::vector<std::string>{dropped});
}

// --- Every end of a holder, reported once, before anything else runs ---

struct EndCase {
    const char *name;
    std::function<void(TestClient &)> end;
    const char *how;
};

const EndCase EndCases[] = {
    {"close", [](TestClient &client) { client.Close(); }, "closed its connection"},
    {"reset", [](TestClient &client) { client.Reset(); }, "reset its connection"},
    {"quit", [](TestClient &client) { EXPECT_EQ(client.Ask("quit"), "ok\n"); }, "sent quit"},
    {"half_line_then_close",
     [](TestClient &client) {
         client.Send("rx");
         client.Close();
     },
     "closed its connection in the middle of a line, which was not run"},
    {"line_too_long",
     [](TestClient &client) {
         client.Send(Repeated('r', 300));
         EXPECT_EQ(client.ReadToEnd(), LineTooLong);
     },
     "sent a line longer than 256 bytes"},
};

class HolderEnds : public testing::TestWithParam<EndCase> {};

TEST_P(HolderEnds, ClientGoneOnceWithHowBeforeAnotherRequest) {
    const EndCase &row = GetParam();
    RunningServer server;
    TestClient other(server.Port());
    EXPECT_EQ(other.Ask("status"), "ok status\n");
    {
        TestClient holder(server.Port());
        EXPECT_EQ(holder.Ask("tx"), "ok tx\n");
        EXPECT_EQ(server.radio.Holder(), ClientId{2});
        row.end(holder);
        ASSERT_TRUE(server.radio.WaitFor("2 gone"));
    }
    EXPECT_EQ(other.Ask("status"), "ok status\n");
    server.Stop();
    const std::vector<std::string> events = server.radio.Events();
    const std::string gone = "2 gone: " + std::string(row.how);
    EXPECT_EQ(server.radio.EventsOf("2 gone"), std::vector<std::string>{gone});
    // The holder's end came before the other client's next request.
    const auto goneAt = std::ranges::find(events, gone);
    ASSERT_NE(goneAt, events.end());
    EXPECT_EQ(*(goneAt + 1), "1 status");
}

INSTANTIATE_TEST_SUITE_P(Table, HolderEnds, testing::ValuesIn(EndCases), RowName<EndCase>);

// --- The holder's time-out ---

// The time-out counts from the holder's keying, whoever else asks
// meanwhile; zero means never.
struct TxTimeoutCase {
    const char *name;
    std::chrono::seconds timeout;
    // How long ago the radio says the key went down at the tx.
    std::chrono::milliseconds keyedAgo;
    bool othersAsk;  // another client asks all the while
    bool takenBack;
};

const TxTimeoutCase TxTimeoutCases[] = {
    {"HolderKeyedTooLongLosesTheKey", 1s, 800ms, false, true},
    {"OthersRequestsDoNotPutItOff", 1s, 0ms, true, true},
    {"ZeroIsNever", 0s, std::chrono::hours(10), true, false},
};

class TxTimeout : public testing::TestWithParam<TxTimeoutCase> {};

TEST_P(TxTimeout, TakesTheKeyBackFromTheHolderOnTime) {
    const TxTimeoutCase &row = GetParam();
    ServerOptions options;
    options.txTimeout = row.timeout;
    RunningServer server(options);
    server.radio.keyedAgo = row.keyedAgo;
    TestClient holder(server.Port());
    TestClient other(server.Port());
    EXPECT_EQ(holder.Ask("tx"), "ok tx\n");
    const std::string why = "key taken back: kept the transmitter keyed for more than " +
                            std::to_string(row.timeout.count()) + " s (--tx-timeout)";
    const auto takenBack = [&] { return !server.radio.EventsOf("key taken back").empty(); };
    if (row.othersAsk) {
        // Long enough for any time-out here, with room for a slow machine.
        const auto askingEnds = std::chrono::steady_clock::now() + 6s;
        while (!takenBack() && std::chrono::steady_clock::now() < askingEnds) {
            EXPECT_EQ(other.Ask("status"), "ok status\n");
            std::this_thread::sleep_for(50ms);
        }
    } else if (row.takenBack) {
        EXPECT_TRUE(server.radio.WaitFor(why));
    }
    if (!row.takenBack) {
        EXPECT_EQ(server.radio.EventsOf("key taken back"), std::vector<std::string>{});
        EXPECT_EQ(server.radio.Holder(), std::optional<ClientId>(1));
        return;
    }
    EXPECT_EQ(server.radio.EventsOf("key taken back"), std::vector<std::string>{why});
    EXPECT_EQ(server.radio.Holder(), std::nullopt);
    // The client stays connected and may key again.
    EXPECT_EQ(holder.Ask("status"), "ok status\n");
}
INSTANTIATE_TEST_SUITE_P(Table, TxTimeout, testing::ValuesIn(TxTimeoutCases),
                         RowName<TxTimeoutCase>);

// --- The stop ---

TEST(Stop, UnkeysThenTellsEveryClientAndEndsWithStatusZero) {
    RunningServer server;
    TestClient holder(server.Port());
    TestClient idle(server.Port());
    TestClient pipelining(server.Port());
    EXPECT_EQ(holder.Ask("tx"), "ok tx\n");
    EXPECT_EQ(idle.Ask("status"), "ok status\n");
    pipelining.Send("sta");  // a half line
    EXPECT_EQ(server.Stop(SIGINT), 0);

    const std::string told = "error the server is stopping (stopped by SIGINT)\n";
    EXPECT_EQ(holder.ReadToEnd(), told);
    EXPECT_EQ(idle.ReadToEnd(), told);
    EXPECT_EQ(pipelining.ReadToEnd(), told);
    const std::vector<std::string> events = server.radio.Events();
    const auto stopAt = std::ranges::find(events, "stop: stopped by SIGINT");
    ASSERT_NE(stopAt, events.end());
    std::vector<std::string> after(stopAt + 1, events.end());
    std::ranges::sort(after);
    const std::string how = " gone: was disconnected: the server is stopping (stopped by SIGINT)";
    EXPECT_EQ(after, (std::vector<std::string>{"1" + how, "2" + how, "3" + how}));
    EXPECT_EQ(server.radio.EndingAtStop(), true)
        << "the stop waited on the line with no deadline of its own";
    EXPECT_EQ(server.Errors(),
              "radiohost: stopped by SIGINT; the transmitter was put back to receive\n");
}

// --- The transmitter's state unknown: the server's own tries ---

// With no client at all, the server tries to put the transmitter back to
// receive at once, again on its next look while nothing opens at the line's
// path, and a second, then two, apart once a line opens but does not drain.
TEST(Recovery, TriesByItselfAndBacksOffOnlyWhenALineOpensButDoesNotDrain) {
    RunningServer server({}, [](Recorder &radio) {
        radio.startsInDoubt = true;
        radio.tries = {RecoveryTry::NotOpened, RecoveryTry::NotOpened, RecoveryTry::NotDrained,
                       RecoveryTry::NotDrained, RecoveryTry::Done};
    });
    ASSERT_TRUE(server.radio.WaitFor("recover: done"));
    EXPECT_EQ(server.radio.EventsOf("recover"),
              (std::vector<std::string>{"recover: not opened", "recover: not opened",
                                        "recover: not drained", "recover: not drained",
                                        "recover: done"}));
    const std::vector<Recorder::Clock::time_point> at = server.radio.TriedAt();
    ASSERT_EQ(at.size(), 5U);
    const auto gap = [&](size_t index) { return at[index + 1] - at[index]; };
    EXPECT_LT(gap(0), 1s) << "a line that did not open is looked for again within a second";
    EXPECT_LT(gap(1), 1s);
    EXPECT_GE(gap(2), 900ms) << "a line that opened but did not drain is tried a second later";
    EXPECT_GE(gap(3), 1900ms) << "then two";
    EXPECT_LT(gap(3), 3s);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(server.radio.EventsOf("recover").size(), 5U) << "tries after one drained";
}

// --- Where it listens ---

bool HasIpv6Loopback() {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr *>(&address),
                                          sizeof address) == 0;
    if (probe >= 0) {
        close(probe);
    }
    return bound;
}

TEST(Listening, FirstLineNamesAnIpv6AddressInBrackets) {
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    ServerOptions options;
    options.listen = {{"::1", 0}};
    // The start fails unless the first line is "Listening on [::1]:PORT".
    RunningServer server(options);
    EXPECT_NE(server.Port(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

TEST(Listening, RefusesAnAddressThatIsNotLoopbackWithoutAllowRemote) {
    Recorder radio;
    radiohost::StopRequest stop;
    radiohost::Patience patience(stop);
    ServerOptions options;
    options.listen = {{"0.0.0.0", 7373}};
    options.http = {};
    try {
        radiohost::Serve(radio, options, stop, patience, stdout, stderr);
        FAIL() << "served on 0.0.0.0";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(),
                     "--listen 0.0.0.0:7373 is not a loopback address: anyone who can reach it "
                     "could key the transmitter; add --allow-remote to allow it");
    }
}

TEST(Listening, NamesTheAddressAndTheReasonWhenThePortIsTaken) {
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);

    Recorder radio;
    radiohost::StopRequest stop;
    radiohost::Patience patience(stop);
    ServerOptions options;
    options.listen = {{"127.0.0.1", port}};
    options.http = {};
    try {
        radiohost::Serve(radio, options, stop, patience, stdout, stderr);
        ADD_FAILURE() << "served on a port in use";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                                 ": Address already in use");
    }
    close(taken);
}

}  // namespace
