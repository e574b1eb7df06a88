// SPDX-License-Identifier: MIT
// How radiohost serve begins and ends, with a recording radio behind it: the
// transmitter put back to receive before anyone is served; a failure that
// ends the serving still unkeys; a stop is final the moment it is requested;
// a closing connection has a time limit; a restarted server listens on its
// old port at once.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/radio_server_harness.h"
#include "row_name.h"
#include "server/radio_server.h"

namespace {

using namespace std::chrono_literals;
using radiohost::ServerOptions;
using radiohost::testing::LinesWith;
using radiohost::testing::PrintTo;
using radiohost::testing::Recorder;
using radiohost::testing::RunningServer;
using radiohost::testing::TestClient;
using radiohost::testing::WaitLimit;

// What a run threw, as text a test compares: a thrown int, say, is not a
// std::exception and escapes every handler that catches those.
std::string FailureText(const std::function<int()> &run) {
    try {
        const int status = run();
        return "no failure; status " + std::to_string(status);
    } catch (const std::exception &error) {
        return error.what();
    } catch (const int number) {
        return "int " + std::to_string(number);
    } catch (...) {
        return "something that is not a std::exception nor an int";
    }
}

// --- The start ---

TEST(Start, PutsTheTransmitterBackToReceiveBeforeAnyRequestRuns) {
    // A slow start: a client that connects meanwhile waits for it.
    RunningServer server({}, [](Recorder &radio) {
        radio.onEvent = [](std::string_view event, Recorder &) {
            if (event == "start") {
                std::this_thread::sleep_for(300ms);
            }
        };
    });
    TestClient client(server.Port());
    EXPECT_EQ(client.Ask("status"), "ok status\n");
    EXPECT_EQ(server.Stop(), 0);
    const std::vector<std::string> events = server.radio.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "start");
    EXPECT_EQ(events[1], "1 status");
}

TEST(Start, AStartThatFailsStopsTheRadioAndServeThrowsIt) {
    const std::string lineFailed = "cannot write to /dev/pts/9: Input/output error";
    RunningServer server({}, [&](Recorder &radio) {
        radio.onEvent = [&](std::string_view event, Recorder &) {
            if (event == "start") {
                throw std::runtime_error(lineFailed);
            }
        };
    });
    ASSERT_TRUE(server.Finishes(WaitLimit)) << "serving went on after the start failed";
    EXPECT_EQ(FailureText([&] { return server.Stop(); }), lineFailed);
    EXPECT_EQ(server.radio.Events(), (std::vector<std::string>{"start", "stop: " + lineFailed}));
    EXPECT_EQ(server.radio.EndingAtStop(), true);
}

// --- A failure that ends the serving, while a client holds the key ---

struct FailureCase {
    const char *name;
    const char *failsAt;  // the radio's event where it fails
    std::function<void()> fail;
    // What happens after the holder's tx, to reach that event.
    std::function<void(TestClient &holder, uint16_t port)> provoke;
    const char *why;      // what the radio's Stop is told
    const char *failure;  // what Serve throws
};

const FailureCase FailureCases[] = {
    {"handle_throws_what_is_not_a_std_exception", "1 status", [] { throw 42; },
     [](TestClient &holder, uint16_t) { holder.Send("status\n"); }, "an unknown failure", "int 42"},
    {"client_gone_throws", "2 gone", [] { throw std::runtime_error("the radio fell over"); },
     [](TestClient &, uint16_t port) { TestClient(port).Close(); }, "the radio fell over",
     "the radio fell over"},
};

class FailureWhileKeyed : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureWhileKeyed, StopsTheRadioBeforeServeThrows) {
    const FailureCase &row = GetParam();
    RunningServer server({}, [&row](Recorder &radio) {
        radio.onEvent = [&row](std::string_view event, Recorder &) {
            if (event.starts_with(row.failsAt)) {
                row.fail();
            }
        };
    });
    TestClient holder(server.Port());
    EXPECT_EQ(holder.Ask("tx"), "ok tx\n");
    row.provoke(holder, server.Port());
    ASSERT_TRUE(server.Finishes(WaitLimit)) << "serving went on after the failure";
    EXPECT_EQ(FailureText([&] { return server.Stop(); }), row.failure);
    const std::vector<std::string> events = server.radio.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "stop: " + std::string(row.why));
    EXPECT_EQ(server.radio.EventsOf("stop").size(), 1u);
    EXPECT_EQ(server.radio.EndingAtStop(), true);
}

INSTANTIATE_TEST_SUITE_P(Table, FailureWhileKeyed, testing::ValuesIn(FailureCases),
                         RowName<FailureCase>);

// --- A stop in the middle of a client's pipelined requests ---

// The radio itself requests the stop while it runs the third request, as a
// signal arriving then would: nothing queued after it may reach the radio.
struct StopMidwayCase {
    const char *name;
    int signal;
    const char *why;  // the stop's name
    bool stopUnkeys;  // what the radio's Stop returns
    int status;       // what Serve returns
    const char *note;
};

const StopMidwayCase StopMidwayCases[] = {
    {"sigterm", SIGTERM, "stopped by SIGTERM", true, 0, "radiohost: stopped by SIGTERM\n"},
    {"sighup", SIGHUP, "stopped by SIGHUP", true, 0, "radiohost: stopped by SIGHUP\n"},
    {"transmitter_may_still_be_keyed", SIGTERM, "stopped by SIGTERM", false, 1,
     "radiohost: stopped by SIGTERM; the transmitter may still be keyed\n"},
};

class StopMidway : public testing::TestWithParam<StopMidwayCase> {};

TEST_P(StopMidway, NoRequestAfterTheOneInProgressRuns) {
    const StopMidwayCase &row = GetParam();
    const std::string tune = "tune 7000000 1";
    RunningServer server({}, [&](Recorder &radio) {
        radio.stopUnkeys = row.stopUnkeys;
        radio.onEvent = [&](std::string_view event, Recorder &self) {
            if (event == "1 " + tune && self.EventsOf("1 tune").size() == 3) {
                self.stopRequest->Request(row.signal);
            }
        };
    });
    TestClient client(server.Port());
    std::string pipelined;
    for (int index = 0; index < 200; ++index) {
        pipelined += tune + "\n";
    }
    ASSERT_TRUE(client.Send(pipelined));

    const std::string why = row.why;
    const std::string answered = "ok " + tune + "\n";
    EXPECT_EQ(client.ReadToEnd(),
              answered + answered + "error the server is stopping (" + why + ")\n");
    ASSERT_TRUE(server.Finishes(WaitLimit)) << "the server went on after the stop";
    // A stop by the harness now would be named SIGINT; the first one counts.
    EXPECT_EQ(server.Stop(SIGINT), row.status);
    const std::string ran = "1 " + tune;
    EXPECT_EQ(server.radio.Events(),
              (std::vector<std::string>{
                  "start", ran, ran, ran, "stop: " + why,
                  "1 gone: was disconnected: the server is stopping (" + why + ")"}));
    EXPECT_EQ(server.radio.EndingAtStop(), true)
        << "the stop waited on the line with no deadline of its own";
    EXPECT_EQ(server.Errors(), row.note);
}

INSTANTIATE_TEST_SUITE_P(Table, StopMidway, testing::ValuesIn(StopMidwayCases),
                         RowName<StopMidwayCase>);

// The stop comes while the radio handles another client's end, between two
// of the pipelining client's requests: its next turn, already due, must run
// none of them.
TEST(StopBetweenRequests, NoQueuedRequestRunsAfterAStopDuringAnotherClientsEnd) {
    TestClient *closing = nullptr;
    RunningServer server({}, [&](Recorder &radio) {
        radio.onEvent = [&](std::string_view event, Recorder &self) {
            if (event.starts_with("2 tune")) {
                // Slow requests make short turns: one is always due.
                std::this_thread::sleep_for(1ms);
                if (self.EventsOf("2 tune").size() == 3) {
                    closing->FinishSending();
                }
            } else if (event.starts_with("1 gone")) {
                self.stopRequest->Request(SIGTERM);
            }
        };
    });
    TestClient closingClient(server.Port());
    closing = &closingClient;
    EXPECT_EQ(closingClient.Ask("status"), "ok status\n");
    TestClient pipelining(server.Port());
    std::string pipelined;
    for (int index = 0; index < 2000; ++index) {
        pipelined += "tune 7000000 1\n";
    }
    ASSERT_TRUE(pipelining.Send(pipelined));

    const std::string replies = pipelining.ReadToEnd();
    const std::string stopping = "error the server is stopping (stopped by SIGTERM)\n";
    ASSERT_TRUE(replies.ends_with(stopping)) << replies;
    ASSERT_TRUE(server.Finishes(radiohost::testing::WaitLimit));
    EXPECT_EQ(server.Stop(), 0);
    const std::vector<std::string> events = server.radio.Events();
    // The stop was requested during client 1's end.
    const auto requestedAt = std::ranges::find_if(
        events, [](const std::string &event) { return event.starts_with("1 gone"); });
    ASSERT_NE(requestedAt, events.end());
    for (auto after = requestedAt + 1; after != events.end(); ++after) {
        EXPECT_TRUE(after->starts_with("stop: ") || after->find(" gone: ") != std::string::npos)
            << "ran after the stop: " << *after;
    }
    // Every request that ran was answered; the stopping line came instead of
    // the rest.
    const size_t answered = LinesWith(replies, "ok tune").size();
    EXPECT_EQ(server.radio.EventsOf("2 tune").size(), answered);
    EXPECT_EQ(replies.size(),
              answered * std::string("ok tune 7000000 1\n").size() + stopping.size());
}

// --- A closing connection has a time limit ---

// The client sends quit, then neither reads to the end nor closes: the
// server closes its socket itself, and a stop afterwards is not held up.
struct ClosingCase {
    const char *name;
    size_t requestsBefore;  // status requests sent before the quit, replies left unread
};

const ClosingCase ClosingCases[] = {
    {"quit_and_silence", 0},
    {"quit_with_replies_left_unread", 20000},
};

class ClosingConnection : public testing::TestWithParam<ClosingCase> {};

TEST_P(ClosingConnection, IsClosedByTheServerWithinItsBound) {
    const ClosingCase &row = GetParam();
    ServerOptions options;
    // Not dropped for its unread replies: closed for its slow end.
    options.maxUnsentReplyBytes = size_t{1} << 20;
    RunningServer server(options);
    TestClient client(server.Port(), 4096);
    std::string sent;
    for (size_t index = 0; index < row.requestsBefore; ++index) {
        sent += "status\n";
    }
    ASSERT_TRUE(client.Send(sent + "quit\n"));
    ASSERT_TRUE(server.radio.WaitFor("1 gone: sent quit"));

    // The bound is 2 s; more room than that, for a busy machine.
    EXPECT_TRUE(client.SendingFailsWithin(10s))
        << "the server kept a closing connection open for good";
    server.RequestStop(SIGTERM);
    const bool finished = server.Finishes(WaitLimit);
    EXPECT_TRUE(finished) << "the stop waited on a connection that was closing";
    client.Close();  // what a hung server waits on
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosingConnection, testing::ValuesIn(ClosingCases),
                         RowName<ClosingCase>);

// --- A restarted server listens on its old port at once ---

// Whether a connection on the local port waits out its TIME_WAIT: the side
// that closed first keeps it, and only then does a restart need to reuse the
// address.
bool TimeWaitOn(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        const uint16_t localPort =
            static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        if (localPort == port && state == "06") {
            return true;
        }
    }
    return false;
}

struct RestartCase {
    const char *name;
    // Ends the first server's one client; the server closes first.
    std::function<void(RunningServer &first, TestClient &client)> end;
};

const RestartCase RestartCases[] = {
    {"stopped_with_a_client_connected",
     [](RunningServer &first, TestClient &client) {
         EXPECT_EQ(first.Stop(), 0);
         EXPECT_EQ(client.ReadToEnd(), "error the server is stopping (stopped by SIGINT)\n");
         client.Close();
     }},
    {"client_quit_then_stopped",
     [](RunningServer &first, TestClient &client) {
         EXPECT_EQ(client.Ask("quit"), "ok\n");
         EXPECT_EQ(client.ReadToEnd(), "");
         client.Close();
         EXPECT_TRUE(first.radio.WaitFor("1 gone: sent quit"));
         EXPECT_EQ(first.Stop(), 0);
     }},
};

class Restart : public testing::TestWithParam<RestartCase> {};

TEST_P(Restart, ListensAgainOnThePortTheLastServerHad) {
    const RestartCase &row = GetParam();
    uint16_t port = 0;
    {
        RunningServer first;
        port = first.Port();
        TestClient client(port);
        EXPECT_EQ(client.Ask("status"), "ok status\n");
        row.end(first, client);
    }
    ASSERT_TRUE(TimeWaitOn(port)) << "nothing lingers on port " << port << " to test against";

    ServerOptions options;
    options.listen = {{"127.0.0.1", port}};
    options.http = {};
    RunningServer second(options);  // throws if it cannot listen
    EXPECT_EQ(second.Port(), port);
    TestClient again(port);
    EXPECT_EQ(again.Ask("status"), "ok status\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Restart, testing::ValuesIn(RestartCases), RowName<RestartCase>);

}  // namespace
