// SPDX-License-Identifier: MIT
// radiohost --connect as a user runs it, against a scripted server on
// loopback: what it sends, what it prints, how each run ends, and that a
// stop ends its waits and closes the connection (which is what makes the
// real server unkey a transmitter this client keyed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radiohost_process.h"
#include "row_name.h"

namespace {

using namespace std::chrono_literals;
using radiohost::testing::PrintTo;
using radiohost::testing::RadiohostProcess;

// What the scripted server does with one request line it has read.
struct Reply {
    // Written one piece at a time, a moment apart, so that the client meets
    // a reply cut anywhere.
    std::vector<std::string> pieces;
    // When set, Serve sets open to false after this step's pieces, so no later script step runs
    // and the trailing read loop is skipped: the connection closes right after the last piece.
    bool thenClose = false;  // close the connection after the pieces
};

// One piece holding the whole line, written in a single send; the connection stays open.
Reply Answer(const std::string &line) {
    return Reply{{line}};
}
// No pieces and then close: the request line is read and recorded, and the client meets end of
// stream while it waits for the answer.
Reply CloseWithout() {
    return Reply{{}, true};
}

// One loopback listener on a free port, on a thread of its own. It takes one
// connection, answers the lines it reads as scripted, then keeps reading
// until the client closes; every line it read is kept. Every wait has a
// deadline and the destructor ends the thread whatever happened.
class ScriptedServer {
public:
    // Binds to loopback with a zeroed port, so the system picks a free one, and getsockname reads
    // back which port that was. Failures use EXPECT rather than ASSERT, so they are recorded and
    // construction still goes on. The thread starts last because Serve reads listener_ and script_
    // through the captured this.
    explicit ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // The backlog is 4, but Serve accepts only one connection.
        EXPECT_EQ(listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;
    // quit_ makes Readable give up within one 20 ms poll slice, so Serve stops waiting and
    // returns. The join comes before closing listener_, so the thread never polls a descriptor
    // that has already been closed.
    ~ScriptedServer() {
        quit_ = true;
        thread_.join();
        close(listener_);
    }

    // Always the numeric loopback form; ANameIsLookedUp swaps the address part for a host name.
    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits until the client has closed the connection (or the server gave
    // up on it); then the lines read are final.
    void WaitForEnd() {
        // Polls ended_ every 5 ms for up to 10 s. ended_ is set on every return from Serve,
        // including the one where no client ever connected.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(ended_) << "the client never closed the connection";
    }
    // Waits until this many lines have come.
    void WaitForLines(size_t count) {
        // Records no failure at the deadline: the test goes on, and its later expectations on
        // Lines show any shortfall.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Lines().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    // True once accept4 has returned a descriptor; ConnectUsage checks that it stays false.
    [[nodiscard]] bool Accepted() const { return accepted_; }
    [[nodiscard]] bool ClientClosed() const { return clientClosed_; }
    // Returns a copy taken under the mutex, because Serve's thread appends to lines_ at the same
    // time.
    std::vector<std::string> Lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Waits for the descriptor to be readable; false at the deadline or
    // when the test is over.
    bool Readable(int descriptor) const {
        // Polls in 20 ms slices so that quit_ is noticed quickly, with a 15 s limit overall.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!quit_ && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{descriptor, POLLIN, 0};
            // Any ready event counts, a hangup or an error included; the read that follows then
            // returns 0 or -1, which ReadLine takes as the client closing.
            if (poll(&ready, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    // The next line, without its LF; false when the client closed first.
    bool ReadLine(int connection, std::string &pending, std::string &line) {
        // Bytes after the LF stay in pending between calls. For example, pending "tx\nrx\n" yields
        // "tx" and keeps "rx\n", so the next call returns "rx" without reading.
        while (pending.find('\n') == std::string::npos) {
            char buffer[1024];
            if (!Readable(connection)) {
                return false;
            }
            const ssize_t count = read(connection, buffer, sizeof buffer);
            // Both an orderly close (0) and a read error (-1) count as the client closing.
            if (count <= 0) {
                clientClosed_ = true;
                return false;
            }
            pending.append(buffer, static_cast<size_t>(count));
        }
        const size_t end = pending.find('\n');
        // Only the LF is removed. A CR before it would stay in the recorded line, so the expected
        // sent lists match only if the client ends its lines with a bare LF.
        line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // The lock covers only the append; pending and line belong to this thread alone.
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
        return true;
    }

    // Serves at most one connection. If none arrives before Readable gives up, only ended_ is set.
    void Serve() {
        if (!Readable(listener_)) {
            ended_ = true;
            return;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_ = connection >= 0;
        std::string pending;
        std::string line;
        bool open = connection >= 0;
        // Each step first reads one request line, then writes that step's reply. With Reply{} as
        // in ConnectStopped, the line is read, nothing is written, open stays true, and control
        // falls through to the trailing loop.
        for (size_t step = 0; open && step < script_.size(); ++step) {
            if (!ReadLine(connection, pending, line)) {
                open = false;
                break;
            }
            for (const std::string &piece : script_[step].pieces) {
                // A client that gave up may have gone: no SIGPIPE for that.
                send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
                // The 20 ms gap makes each piece likely to reach the client in a read of its own.
                // For example, "ok settings=4800," and "N,8,2 terminator=59\n" check that the
                // client joins a split line.
                std::this_thread::sleep_for(20ms);
            }
            open = !script_[step].thenClose;
        }
        // Whatever else the client sends is recorded, until it closes.
        while (open && ReadLine(connection, pending, line)) {
        }
        if (connection >= 0) {
            close(connection);
        }
        // Set only after the connection is closed, so once WaitForEnd returns, lines_ gets no more
        // lines.
        ended_ = true;
    }

    std::vector<Reply> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    // Atomics, because Serve's thread writes these flags while the test thread reads them.
    std::atomic<bool> quit_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> clientClosed_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::string> lines_;
};

// A port on loopback where nobody listens: taken from the system, then let go.
uint16_t FreePort() {
    // Binds port 0 to learn a free port, then closes the socket, so a connect to that port finds
    // no listener and is refused.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(probe);
    return ntohs(address.sin_port);
}

std::string Replaced(std::string text, const std::string &placeholder, const std::string &value) {
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// Counts LF bytes: standard error must hold exactly one line, ended by an LF.
size_t LineCount(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- One run against a scripted server: what the server read, what the
// client printed, its message and its exit status.

struct ClientCase {
    const char *name;
    std::vector<std::string> requests;  // after --connect ADDRESS:PORT; none: from input
    std::string input;
    std::vector<Reply> script;
    int status;
    std::string out;
    std::string message;            // part of the one line of standard error; {address} for
                                    // the server's; "" for no message
    std::vector<std::string> sent;  // every line the server read
};

class ConnectRun : public testing::TestWithParam<ClientCase> {};

// Closing the client's input lets a client that reads its requests from input see the end of them.
// The test then waits for the exit and for the server's end before comparing, so both the output
// and the lines read are final.
TEST_P(ConnectRun, SendsPrintsAndEndsAsScripted) {
    const ClientCase &row = GetParam();
    ScriptedServer server(row.script);
    std::vector<std::string> arguments{"--connect", server.Address()};
    arguments.insert(arguments.end(), row.requests.begin(), row.requests.end());
    RadiohostProcess client(arguments);
    client.Write(row.input);
    client.CloseInput();
    EXPECT_EQ(client.Wait(), row.status) << client.Err();
    server.WaitForEnd();

    EXPECT_EQ(server.Lines(), row.sent);
    EXPECT_EQ(client.Out(), row.out);
    if (row.message.empty()) {
        EXPECT_EQ(client.Err(), "");
    } else {
        const std::string message = Replaced(row.message, "{address}", server.Address());
        // The message is matched as a substring, so rows may leave out a prefix and "{address}" is
        // filled in with the real port.
        EXPECT_NE(client.Err().find(message), std::string::npos) << client.Err();
        EXPECT_EQ(LineCount(client.Err()), 1U) << client.Err();
    }
}

// 5000 bytes, over the 4096-byte line limit named in the expected messages.
const std::string TooLong(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectRun,
    testing::Values(
        ClientCase{"EveryReplyPrintedInTurn",
                   {"tune", "014250000", "1", "settings", "status", "signal", "tx", "rx", "quit"},
                   "",
                   {Answer("ok\n"), Reply{{"ok settings=4800,", "N,8,2 terminator=59\n"}},
                    Answer("ok frequency=14250000 mode=1 transmitting=no\r\n"),
                    Answer("ok signal=1\n"), Answer("ok\n"), Answer("ok\n"), Reply{{"ok\n"}, true}},
                   0,
                   "ok\n"
                   "ok settings=4800,N,8,2 terminator=59\n"
                   "ok frequency=14250000 mode=1 transmitting=no\n"
                   "ok signal=1\n"
                   "ok\n"
                   "ok\n"
                   "ok\n",
                   "",
                   {"tune 14250000 1", "settings", "status", "signal", "tx", "rx", "quit"}},
        ClientCase{"ErrorReplyEndsTheRunAndNothingMoreIsSent",
                   {"status", "tx", "rx", "status"},
                   "",
                   {Answer("ok frequency=none mode=none transmitting=no\n"),
                    Answer("error the transmitter is keyed by another client; nothing was sent\n"),
                    Answer("ok\n"), Answer("ok\n")},
                   1,
                   "ok frequency=none mode=none transmitting=no\n"
                   "error the transmitter is keyed by another client; nothing was sent\n",
                   "the server at {address} answered \"tx\" with an error: the transmitter is "
                   "keyed by another client; nothing was sent",
                   {"status", "tx"}},
        ClientCase{"ServerClosingBeforeTheReply",
                   {"tx", "rx"},
                   "",
                   {CloseWithout()},
                   1,
                   "",
                   "the server at {address} closed the connection",
                   {"tx"}},
        ClientCase{"ServerClosingAfterHalfAReply",
                   {"status"},
                   "",
                   {Reply{{"ok frequency=142"}, true}},
                   1,
                   "",
                   "the server at {address} closed the connection",
                   {"status"}},
        ClientCase{"ReplyLineOverTheLimit",
                   {"signal", "rx"},
                   "",
                   {Answer("ok " + TooLong + "\n")},
                   1,
                   "",
                   "the server at {address} sent a line longer than 4096 bytes",
                   {"signal"}},
        ClientCase{"EndlessLineWithoutAnEnd",
                   {"signal"},
                   "",
                   {Reply{std::vector<std::string>(40, TooLong)}},
                   1,
                   "",
                   "the server at {address} sent a line longer than 4096 bytes",
                   {"signal"}},
        ClientCase{"LineThatIsNotAReply",
                   {"status", "rx"},
                   "",
                   {Answer("HTTP/1.1 400 Bad Request\r\n")},
                   1,
                   "",
                   "the server at {address} sent a line that is not a reply: HTTP/1.1 400 Bad "
                   "Request",
                   {"status"}},
        ClientCase{"ReplyWithAByteThatIsNotAscii",
                   {"status"},
                   "",
                   {Answer("ok mode=\xC3\xA9\n")},
                   1,
                   "",
                   "sent a line that is not a reply: ok mode=..  [6F 6B 20 6D 6F 64 65 3D C3 A9]",
                   {"status"}},
        ClientCase{"InputLinesSentAsRead",
                   {},
                   "tune 7074000 1\n\n# a comment\n   \ntx   # key\r\nrx\nstatus",
                   {Answer("ok\n"), Answer("ok\n"), Answer("ok\n"),
                    Answer("ok frequency=7074000 mode=1 transmitting=no\n")},
                   0,
                   "ok\nok\nok\nok frequency=7074000 mode=1 transmitting=no\n",
                   "",
                   {"tune 7074000 1", "tx", "rx", "status"}},
        ClientCase{"BadInputLineEndsTheRunWithItsNumber",
                   {},
                   "tx\n# fine\ntune 7074000\nrx\n",
                   {Answer("ok\n"), Answer("ok\n")},
                   1,
                   "ok\n",
                   "line 3: tune: missing argument",
                   {"tx"}},
        ClientCase{"TwoRequestsOnOneInputLine",
                   {},
                   "tune 7074000 1 tx\n",
                   {Answer("ok\n")},
                   1,
                   "",
                   "line 1: one request per line: \"tune 7074000 1\" and \"tx\" were given "
                   "together",
                   {}},
        ClientCase{
            "ErrorReplyToAnInputLine",
            {},
            "tx\nrx\ntx\n",
            {Answer("ok\n"), Answer("error cannot write to /dev/pts/3: Input/output error\n"),
             Answer("ok\n")},
            1,
            "ok\nerror cannot write to /dev/pts/3: Input/output error\n",
            "answered \"rx\" with an error: cannot write to /dev/pts/3: Input/output error",
            {"tx", "rx"}}),
    RowName<ClientCase>);

// Every write to /dev/full fails with "No space left on device", so printing the first reply
// fails, the run ends with status 1 and "rx" is never sent.
TEST(ConnectRunOutput, LostIsAFailureAndNothingMoreIsSent) {
    ScriptedServer server({Answer("ok\n"), Answer("ok\n")});
    RadiohostProcess client({"--connect", server.Address(), "tx", "rx"},
                            radiohost::testing::Streams{.outputFile = "/dev/full"});
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Err(), "radiohost: cannot write standard output: No space left on device\n");
    server.WaitForEnd();
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"tx"});
}

// "localhost" replaces the numeric address, so the client must resolve a name before it connects.
TEST(ConnectRunAddress, ANameIsLookedUp) {
    ScriptedServer server({Answer("ok frequency=none mode=none transmitting=no\n")});
    const std::string address = Replaced(server.Address(), "127.0.0.1", "localhost");
    RadiohostProcess client({"--connect", address, "status"});
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0) << client.Err();
    EXPECT_EQ(client.Out(), "ok frequency=none mode=none transmitting=no\n");
}

// ---- Runs that never reach the server.

TEST(ConnectRefused, NamesTheAddressAndTheReason) {
    // Nothing listens on FreePort's port, so connect fails with "Connection refused", which
    // appears in the one error line.
    const std::string address = "127.0.0.1:" + std::to_string(FreePort());
    RadiohostProcess client({"--connect", address, "tx"});
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Err(), "radiohost: cannot connect to " + address + ": Connection refused\n");
    EXPECT_EQ(client.Out(), "");
}

struct UsageCase {
    const char *name;
    std::vector<std::string> arguments;  // {address} for the scripted server's
    const char *message;
};

class ConnectUsage : public testing::TestWithParam<UsageCase> {};

// Usage errors end with status 2. The 100 ms sleep gives a client that did connect time to be
// accepted before Accepted is checked.
TEST_P(ConnectUsage, IsRefusedBeforeConnecting) {
    const UsageCase &row = GetParam();
    ScriptedServer server({Answer("ok\n")});
    std::vector<std::string> arguments;
    for (const std::string &argument : row.arguments) {
        arguments.push_back(Replaced(argument, "{address}", server.Address()));
    }
    RadiohostProcess client(arguments);
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 2);
    EXPECT_NE(client.Err().find(row.message), std::string::npos) << client.Err();
    EXPECT_EQ(LineCount(client.Err()), 1U) << client.Err();
    EXPECT_EQ(client.Out(), "");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.Accepted());
}

// The whole command line is checked before connecting: even a bad mode that follows a valid "tx"
// means nothing is sent.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectUsage,
    testing::Values(
        UsageCase{"BadRequestLateOnTheCommandLine",
                  {"--connect", "{address}", "tx", "tune", "7074000", "usb"},
                  "mode \"usb\""},
        UsageCase{"UnknownRequest",
                  {"--connect", "{address}", "key", "status"},
                  "unknown request \"key\"; requests: tune HZ MODE, tx, rx, signal, settings, "
                  "status, quit"},
        UsageCase{"QuitWithAnArgument", {"--connect", "{address}", "quit", "now"}, "quit: extra"},
        UsageCase{"WithDriver",
                  {"--driver", "/nonexistent", "--connect", "{address}", "tx"},
                  "radiohost: --connect takes no --driver, --port, --trace or --leave-keyed: the "
                  "server drives the radio\n"},
        UsageCase{"WithSimulate", {"--connect", "{address}", "simulate"}, "simulate"},
        UsageCase{"PortOutOfRange", {"--connect", "127.0.0.1:65536", "tx"}, "65536"},
        UsageCase{"NoPort", {"--connect", "127.0.0.1:", "tx"}, "1 to 65535"},
        UsageCase{"IPv6WithoutBrackets",
                  {"--connect", "::1:7373", "tx"},
                  "an IPv6 address goes in brackets"}),
    RowName<UsageCase>);

// ---- A stop request ends every wait, and the run closes the connection.

struct StopCase {
    const char *name;
    int signal;
    const char *reason;
};

class ConnectStopped : public testing::TestWithParam<StopCase> {};

// The server reads "tx" and never answers. WaitForLines(1) makes sure the client is already
// waiting for that reply when the signal arrives, and ClientClosed then shows that the client
// closed the connection.
TEST_P(ConnectStopped, WhileWaitingForAReply) {
    const StopCase &row = GetParam();
    // The server reads "tx" and never answers.
    ScriptedServer server({Reply{}});
    RadiohostProcess client({"--connect", server.Address(), "tx", "rx"});
    server.WaitForLines(1);
    client.Signal(row.signal);
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Err(), std::string("radiohost: stopped by ") + row.reason + "\n");
    server.WaitForEnd();
    EXPECT_TRUE(server.ClientClosed());
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"tx"});
}

// Standard input is left open, so once "ok\n" has been printed the client is blocked waiting for
// its next input line when the signal comes.
TEST_P(ConnectStopped, WhileWaitingForInput) {
    const StopCase &row = GetParam();
    ScriptedServer server({Answer("ok\n")});
    RadiohostProcess client({"--connect", server.Address()});
    client.Write("tx\n");
    // Once the reply is printed, the client waits for its next line.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.Out().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    client.Signal(row.signal);
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Out(), "ok\n");
    EXPECT_EQ(client.Err(), std::string("radiohost: stopped by ") + row.reason + "\n");
    server.WaitForEnd();
    EXPECT_TRUE(server.ClientClosed());
}

// Each signal's name appears in the "stopped by" message.
INSTANTIATE_TEST_SUITE_P(Table, ConnectStopped,
                         testing::Values(StopCase{"Interrupt", SIGINT, "SIGINT"},
                                         StopCase{"Terminate", SIGTERM, "SIGTERM"},
                                         StopCase{"HangUp", SIGHUP, "SIGHUP"}),
                         RowName<StopCase>);

}  // namespace
