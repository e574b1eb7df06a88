// SPDX-License-Identifier: MIT
// The client of radiohost serve inside the test's own process, where the
// test holds what a user cannot: the moment a stop is requested, and the
// patience of a connect that gets no answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_request.h"
#include "client/server_client.h"
#include "host/scripted_server.h"
#include "row_name.h"

namespace {

using namespace std::chrono_literals;
using radiohost::ConnectionError;
using radiohost::ServerAddress;
using radiohost::ServerConnection;
using radiohost::StopRequest;
using radiohost::testing::Answer;
using radiohost::testing::PrintTo;
using radiohost::testing::ScriptedServer;

// ---- What counts as a reply, and which lines may come unasked.

struct LineCase {
    const char *name;
    std::string line;
    bool reply;
    bool unasked;
};

class ServerLine : public testing::TestWithParam<LineCase> {};

TEST_P(ServerLine, IsAReplyOrNot) {
    EXPECT_EQ(radiohost::IsReply(GetParam().line), GetParam().reply);
}

TEST_P(ServerLine, MayComeUnaskedOrNot) {
    EXPECT_EQ(radiohost::IsUnaskedLine(GetParam().line), GetParam().unasked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerLine,
    testing::Values(
        LineCase{"Ok", "ok", true, false}, LineCase{"OkAndOneWord", "ok signal=1", true, false},
        LineCase{"OkAndWords", "ok frequency=14250000 mode=1 transmitting=no", true, false},
        LineCase{"Error", "error unknown request \"foo\"", true, false},
        LineCase{"ErrorWithATab", "error the\tline", true, false},
        LineCase{"Okay", "okay", false, false}, LineCase{"OkGlued", "ok=1", false, false},
        LineCase{"OkAndASpace", "ok ", false, false},
        LineCase{"OkAndTwoSpaces", "ok  signal=1", false, false},
        LineCase{"OkAndASpaceAtTheEnd", "ok signal=1 ", false, false},
        LineCase{"OkAndATab", "ok\tsignal=1", false, false},
        LineCase{"OkWithATabInAWord", "ok signal=\t1", false, false},
        LineCase{"UpperCase", "OK", false, false}, LineCase{"SpaceFirst", " ok", false, false},
        LineCase{"Empty", "", false, false}, LineCase{"ErrorAlone", "error", false, false},
        LineCase{"ErrorAndOnlyBlanks", "error  \t", false, false},
        LineCase{"ErrorGlued", "errors are here", false, false},
        LineCase{"NotAscii", "error caf\xC3\xA9", false, false},
        LineCase{"ControlByte", "ok signal=\x01", false, false},
        LineCase{"TooManyClients", "error too many clients (16 connected); try again later", true,
                 true},
        LineCase{"Stopping", "error the server is stopping (stopped by SIGTERM)", true, true},
        LineCase{"StoppingCut", "error the server is stopping", true, false},
        LineCase{"StoppingAsOk", "ok the server is stopping", true, false},
        LineCase{"StoppingNotAscii", "error the server is stopping (\xFF)", false, false}),
    RowName<LineCase>);

// ---- A run whose stop is requested at a chosen moment.

// The requests of a run, and a stop requested as the source is asked for
// one of them: the moment a signal could come just before.
class StoppingSource final : public radiohost::RequestSource {
public:
    StoppingSource(std::vector<std::string> lines, size_t stopAt, StopRequest &stop)
        : lines_(std::move(lines)), stopAt_(stopAt), stop_(stop) {}

    Result Next(radiohost::Request &request) override {
        if (asked_++ == stopAt_) {
            stop_.Request(SIGTERM);
        }
        if (next_ == lines_.size()) {
            return Result::End;
        }
        request = *radiohost::ParseRequest(lines_[next_++]);
        return Result::Request;
    }

private:
    std::vector<std::string> lines_;
    size_t stopAt_;
    StopRequest &stop_;
    size_t asked_ = 0;
    size_t next_ = 0;
};

// A stream a run writes, read back once the run is over.
class CapturedStream {
public:
    CapturedStream() : file_(std::tmpfile()) { EXPECT_NE(file_, nullptr); }
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;
    ~CapturedStream() { std::fclose(file_); }

    [[nodiscard]] std::FILE *File() const { return file_; }
    std::string Text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[256];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            text.append(buffer, count);
        }
        return text;
    }

private:
    std::FILE *file_;
};

struct StopCase {
    const char *name;
    std::vector<std::string> requests;
    size_t stopAt;  // the stop comes as the source is asked for this request (from 0)
    std::string out;
    std::vector<std::string> sent;
};

class ClientStopped : public testing::TestWithParam<StopCase> {};

TEST_P(ClientStopped, EndsTheRunAsAFailureWithNothingMoreSent) {
    const StopCase &row = GetParam();
    ScriptedServer server({Answer("ok\n"), Answer("ok\n"), Answer("ok\n")});
    StopRequest stop;
    StoppingSource source(row.requests, row.stopAt, stop);
    CapturedStream output;
    CapturedStream errors;
    const int status = radiohost::RunClient(radiohost::ParseServerAddress(server.Address()), source,
                                            stop, output.File(), errors.File());
    server.WaitForEnd();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors.Text(), "radiohost: stopped by SIGTERM\n");
    EXPECT_EQ(output.Text(), row.out);
    EXPECT_EQ(server.Lines(), row.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientStopped,
    testing::Values(StopCase{"BeforeTheFirstRequest", {"tx", "rx"}, 0, "", {}},
                    StopCase{"BeforeTheNextRequest", {"tx", "rx", "status"}, 1, "ok\n", {"tx"}},
                    StopCase{
                        "JustBeforeTheRequestsRunOut", {"tx", "rx"}, 2, "ok\nok\n", {"tx", "rx"}},
                    StopCase{"WithNoRequestAtAll", {}, 0, "", {}}),
    RowName<StopCase>);

// ---- Connecting to a host that never answers.

// A loopback listener whose queue of connections is full, so that the
// kernel drops every further SYN: to a client, a host that never answers,
// as a firewall that drops packets looks. Nothing is ever accepted.
class SilentListener {
public:
    SilentListener() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // A backlog of 0 holds one connection; the first filler takes it.
        EXPECT_EQ(listen(listener_, 0), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        for (int &filler : fillers_) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int started =
                connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            EXPECT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
        }
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    ~SilentListener() {
        for (const int filler : fillers_) {
            close(filler);
        }
        close(listener_);
    }

    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int fillers_[3]{};
    uint16_t port_ = 0;
};

TEST(ConnectPatience, EndsAConnectThatGetsNoAnswerNamingTheAddress) {
    const SilentListener silent;
    StopRequest stop;
    ServerConnection server(radiohost::ParseServerAddress(silent.Address()), stop, 1s);
    const auto start = std::chrono::steady_clock::now();
    try {
        server.Connect();
        ADD_FAILURE() << "connected to a listener whose queue is full";
    } catch (const ConnectionError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot connect to " + silent.Address() + ": no answer within 1 s");
    }
    // Far less than the minutes the kernel would keep trying.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ConnectPatience, GivesWayToAStop) {
    const SilentListener silent;
    StopRequest stop;
    ServerConnection server(radiohost::ParseServerAddress(silent.Address()), stop, 60s);
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop.Request(SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.Connect());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
