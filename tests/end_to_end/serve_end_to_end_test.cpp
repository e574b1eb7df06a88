// SPDX-License-Identifier: MIT
// radiohost serve as its clients see it: the real program listening on
// loopback, with a pseudo-terminal as the radio's port, and clients on plain
// sockets. Who may drive the radio while another holds the key, every way a
// holder can go, bad input, the limits, the stop signals, and many clients
// at once, with every byte on the line checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/driver_model.h"
#include "end_to_end/loopback_clients.h"
#include "end_to_end/radio_line.h"
#include "end_to_end/radiohost_process.h"
#include "net/protocol_text.h"
#include "row_name.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using radiohost::RequestUsages;
using radiohost::testing::PrintTo;
using radiohost::testing::RadiohostProcess;
using radiohost::testing::RadioPort;
using Clock = std::chrono::steady_clock;

using radiohost::testing::Closed;
using radiohost::testing::NoReply;
using radiohost::testing::ReplyLimit;

const std::string Refused = "error the transmitter is keyed by another client; nothing was sent";
const std::string NothingTuned = "ok frequency=none mode=none transmitting=no";
const std::string SettingsReply = "ok settings=4800,N,8,2 terminator=59";
// The frames of "tune 14250000 1" and "tx" on a fresh server.
const std::string Keyed = "FA00014250000;MD2;TX0;";

const std::string StartNote =
    "radiohost: the transmitter was put back to receive before serving, in case the last server "
    "ended with it keyed\n";

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Whether the condition comes to hold within the limit.
bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A client of the line port whose every read has a time limit, so that a
// server that does not answer fails the test instead of hanging it.
using Client = radiohost::testing::LineClient;

// How the server names a client in its messages.
std::string ClientName(int number, uint16_t port) {
    return "client " + std::to_string(number) + " (127.0.0.1:" + std::to_string(port) + ")";
}

// A client in a process of its own, to be killed with SIGKILL as a program
// can be: it connects, sends its requests, hands its local port and the
// replies it read to the test through a pipe, and waits.
class ClientProcess {
public:
    ClientProcess(uint16_t port, std::string_view requests, size_t replies) {
        const sockaddr_in address = Loopback(port);
        int report[2] = {-1, -1};
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            RunChild(address, requests, replies, report[1]);
        }
        EXPECT_GT(pid_, 0) << std::strerror(errno);
        close(report[1]);
        report_ = report[0];
    }
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;
    ~ClientProcess() {
        Kill();
        close(report_);
    }

    // The child's local port and the replies it read, once it has read
    // them all (or at the limit).
    std::pair<uint16_t, std::string> Report(size_t replies,
                                            std::chrono::milliseconds limit = ReplyLimit) const {
        const auto deadline = Clock::now() + limit;
        std::string bytes;
        while (bytes.size() < 2 ||
               static_cast<size_t>(std::ranges::count(bytes.substr(2), '\n')) < replies) {
            pollfd ready{report_, POLLIN, 0};
            if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) {
                break;
            }
            char buffer[256];
            const ssize_t got = read(report_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
        if (bytes.size() < 2) {
            return {0, "<the client process reported nothing>"};
        }
        uint16_t port = 0;
        std::memcpy(&port, bytes.data(), sizeof port);
        return {ntohs(port), bytes.substr(2)};
    }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    // In the forked child of a process with threads: system calls only.
    [[noreturn]] static void RunChild(const sockaddr_in &address, std::string_view requests,
                                      size_t replies, int report) {
        constexpr int LastInherited = 1024;
        for (int descriptor = 3; descriptor < LastInherited; ++descriptor) {
            if (descriptor != report) {
                close(descriptor);
            }
        }
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        if (server < 0 ||
            connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            _exit(1);
        }
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(server, reinterpret_cast<sockaddr *>(&local), &size);
        if (write(report, &local.sin_port, sizeof local.sin_port) != sizeof local.sin_port ||
            write(server, requests.data(), requests.size()) !=
                static_cast<ssize_t>(requests.size())) {
            _exit(1);
        }
        char buffer[256];
        while (replies > 0) {
            const ssize_t got = read(server, buffer, sizeof buffer);
            if (got <= 0 || write(report, buffer, static_cast<size_t>(got)) != got) {
                _exit(1);
            }
            replies -= static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
        }
        while (true) {
            pause();
        }
    }

    pid_t pid_ = -1;
    int report_ = -1;
};

// The port of the "Listening on ADDRESS:PORT" line a server starts with;
// 0, and a failure, if it starts with none.
uint16_t ListeningPort(RadiohostProcess &server, const std::string &address = "127.0.0.1") {
    std::string out;
    Eventually(
        [&] {
            out = server.Out();
            return out.find('\n') != std::string::npos || !server.Running();
        },
        // A sanitized server among every lane's tests can take seconds.
        30s);
    const std::string prefix = "Listening on " + address + ":";
    if (out.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "standard output: " << out << "\nstandard error: " << server.Err();
        return 0;
    }
    return static_cast<uint16_t>(std::stoi(out.substr(prefix.size())));
}

// A server on a free loopback port, driving a pseudo-terminal; stopped and
// reaped whatever becomes of the test.
class Serve : public testing::Test {
protected:
    void StartServer(const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments{"serve", "--listen", "127.0.0.1:0", "--http",
                                           "off",   "--port",   port_.Path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        server_.emplace(arguments);
        listenPort_ = ListeningPort(*server_);
        ASSERT_NE(listenPort_, 0);
        // Before anyone is served, the transmitter goes back to receive: the
        // last server may have ended keyed.
        ASSERT_EQ(port_.WaitFor("RX0;"), "RX0;");
        ASSERT_TRUE(Eventually([&] { return server_->Err().find(StartNote) != std::string::npos; }))
            << server_->Err();
        port_.Forget();
        server_->ForgetErr();
    }

    void TearDown() override {
        if (server_ && server_->Running()) {
            server_->Signal(SIGTERM);
            server_->Wait(5s);
        }
    }

    // Whether standard error comes to hold this text.
    bool ErrShows(const std::string &text, std::chrono::milliseconds limit = 5s) {
        return Eventually([&] { return server_->Err().find(text) != std::string::npos; }, limit);
    }

    // Whether standard error comes to have a line that starts with start
    // and holds part.
    bool ErrHasLine(const std::string &start, const std::string &part) {
        return Eventually([&] {
            const std::string err = server_->Err();
            for (size_t line = 0; line < err.size(); line = err.find('\n', line) + 1) {
                const std::string text = err.substr(line, err.find('\n', line) - line);
                if (text.starts_with(start) && text.find(part) != std::string::npos) {
                    return true;
                }
                if (err.find('\n', line) == std::string::npos) {
                    break;
                }
            }
            return false;
        });
    }

    RadioPort port_;
    std::optional<RadiohostProcess> server_;
    uint16_t listenPort_ = 0;
};

// ---- The transmitter's one holder.

enum class Who { A, B };

struct Step {
    Who who;
    const char *request;
};

struct HolderCase {
    const char *name;
    std::vector<Step> setup;  // each answered "ok"
    Step ask;
    std::string reply;
    std::string frames;  // all the line carries by then
};

class HolderRule : public Serve, public testing::WithParamInterface<HolderCase> {};

TEST_P(HolderRule, DecidesWhoMayDriveTheRadio) {
    const HolderCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client a(listenPort_);
    Client b(listenPort_);
    const auto client = [&](Who who) -> Client & { return who == Who::A ? a : b; };
    for (const Step &step : row.setup) {
        ASSERT_EQ(client(step.who).Ask(step.request), "ok") << step.request;
    }
    EXPECT_EQ(client(row.ask.who).Ask(row.ask.request), row.reply);
    EXPECT_EQ(port_.WaitFor(row.frames, ReplyLimit), row.frames);
    EXPECT_EQ(port_.AfterQuiet(100ms), row.frames);
    EXPECT_EQ(server_->Err(), "");
}

const std::vector<Step> AKeyed = {{Who::A, "tune 14250000 1"}, {Who::A, "tx"}};
const std::vector<Step> AKeyedAndUnkeyed = {
    {Who::A, "tune 14250000 1"}, {Who::A, "tx"}, {Who::A, "rx"}};

INSTANTIATE_TEST_SUITE_P(
    Table, HolderRule,
    testing::Values(
        HolderCase{"OtherTuneRefused", AKeyed, {Who::B, "tune 7074000 3"}, Refused, Keyed},
        HolderCase{"OtherTxRefused", AKeyed, {Who::B, "tx"}, Refused, Keyed},
        HolderCase{"OtherRxRefused", AKeyed, {Who::B, "rx"}, Refused, Keyed},
        HolderCase{"OtherStatusAnswered",
                   AKeyed,
                   {Who::B, "status"},
                   "ok frequency=14250000 mode=1 transmitting=yes",
                   Keyed},
        HolderCase{"OtherSettingsAnswered", AKeyed, {Who::B, "settings"}, SettingsReply, Keyed},
        HolderCase{"OtherSignalAnswered", AKeyed, {Who::B, "signal"}, "ok signal=1", Keyed},
        HolderCase{
            "HolderTunes", AKeyed, {Who::A, "tune 7074000 3"}, "ok", Keyed + "FA00007074000;MD4;"},
        HolderCase{"HolderKeysAgain", AKeyed, {Who::A, "tx"}, "ok", Keyed + "TX0;"},
        HolderCase{"HolderUnkeys", AKeyed, {Who::A, "rx"}, "ok", Keyed + "RX0;"},
        HolderCase{"OtherTunesOnceUnkeyed",
                   AKeyedAndUnkeyed,
                   {Who::B, "tune 7074000 1"},
                   "ok",
                   Keyed + "RX0;FA00007074000;"},
        HolderCase{
            "OtherKeysOnceUnkeyed", AKeyedAndUnkeyed, {Who::B, "tx"}, "ok", Keyed + "RX0;TX0;"},
        HolderCase{"RxFromAnyoneWhenNobodyHolds", {}, {Who::B, "rx"}, "ok", "RX0;"},
        HolderCase{"RxFromAnyoneAfterTheHolderUnkeyed",
                   AKeyedAndUnkeyed,
                   {Who::B, "rx"},
                   "ok",
                   Keyed + "RX0;RX0;"},
        HolderCase{"StatusBeforeAnyTune", {}, {Who::A, "status"}, NothingTuned, ""},
        HolderCase{"ModeMemoryIsTheServers",
                   {{Who::A, "tune 14250000 1"}},
                   {Who::B, "tune 7074000 1"},
                   "ok",
                   "FA00014250000;MD2;FA00007074000;"}),
    RowName<HolderCase>);

// ---- However a holder goes, the transmitter goes back to receive.

enum class Ending { Quit, Close, CloseUnanswered, Shutdown, Reset, Killed, ClientKilled, Dropped };

struct EndingCase {
    const char *name;
    Ending ending;
    // Part of the server's note, a line that starts with "radiohost: " and
    // the holder's name.
    const char *note;
};

class HolderGoes : public Serve, public testing::WithParamInterface<EndingCase> {
protected:
    // The holder keys the transmitter and goes as the row says; its local
    // port, where the test knows it.
    std::optional<uint16_t> KeyAndGo(Ending ending) {
        if (ending == Ending::ClientKilled) {
            // radiohost --connect, reading requests from a pipe kept open.
            RadiohostProcess client({"--connect", std::to_string(listenPort_)});
            client.Write("tune 14250000 1\ntx\n");
            EXPECT_TRUE(Eventually([&] { return client.Out() == "ok\nok\n"; }))
                << client.Out() << client.Err();
            EXPECT_EQ(port_.WaitFor(Keyed, ReplyLimit), Keyed);
            client.Signal(SIGKILL);
            EXPECT_EQ(client.Wait(), 128 + SIGKILL);
            return std::nullopt;
        }
        if (ending == Ending::Killed) {
            ClientProcess process(listenPort_, "tune 14250000 1\ntx\n", 2);
            const auto [port, replies] = process.Report(2);
            EXPECT_EQ(replies, "ok\nok\n");
            EXPECT_EQ(port_.WaitFor(Keyed, ReplyLimit), Keyed);
            process.Kill();
            return port;
        }
        constexpr int SmallBuffer = 4096;
        holder_.emplace(listenPort_, ending == Ending::Dropped ? SmallBuffer : 0);
        if (ending == Ending::CloseUnanswered) {
            // Lines sent whole before the close still run, in order.
            const uint16_t port = holder_->LocalPort();
            holder_->Send("tune 14250000 1\ntx\n");
            holder_->Close();
            return port;
        }
        EXPECT_EQ(holder_->Ask("tune 14250000 1"), "ok");
        EXPECT_EQ(holder_->Ask("tx"), "ok");
        EXPECT_EQ(port_.WaitFor(Keyed, ReplyLimit), Keyed);
        const uint16_t port = holder_->LocalPort();
        switch (ending) {
            case Ending::Quit:
                EXPECT_EQ(holder_->Ask("quit"), "ok");
                EXPECT_EQ(holder_->ReadLine(), Closed);
                holder_->Close();
                break;
            case Ending::Close: holder_->Close(); break;
            case Ending::Shutdown: holder_->Shutdown(); break;
            case Ending::Reset: holder_->Reset(); break;
            case Ending::Dropped:
                EXPECT_TRUE(holder_->FloodUntilDropped()) << server_->Err();
                break;
            case Ending::CloseUnanswered:
            case Ending::Killed:
            case Ending::ClientKilled: break;
        }
        return port;
    }

    std::optional<Client> holder_;  // kept open until the test ends
};

TEST_P(HolderGoes, AndReceiveIsTheLastFrameBeforeAnyOtherCommand) {
    const EndingCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client other(listenPort_);
    ASSERT_EQ(other.Ask("status"), NothingTuned);                     // client 1
    const std::optional<uint16_t> holderPort = KeyAndGo(row.ending);  // client 2
    EXPECT_EQ(port_.WaitFor(Keyed + "RX0;", ReplyLimit), Keyed + "RX0;");
    const std::string holder =
        "radiohost: " + (holderPort ? ClientName(2, *holderPort) + " " : "client 2 (127.0.0.1:");
    EXPECT_TRUE(ErrHasLine(holder, row.note)) << server_->Err();
    EXPECT_TRUE(ErrHasLine(holder, "while holding the transmitter; it was put back to receive"))
        << server_->Err();
    // The key is nobody's: the other client drives the radio, and the mode
    // memory of the driver is still the server's.
    EXPECT_EQ(other.Ask("tune 7074000 1"), "ok");
    const std::string after = Keyed + "RX0;FA00007074000;";
    EXPECT_EQ(port_.WaitFor(after, ReplyLimit), after);
    EXPECT_EQ(port_.AfterQuiet(100ms), after);
    EXPECT_EQ(other.Ask("status"), "ok frequency=7074000 mode=1 transmitting=no");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HolderGoes,
    testing::Values(
        EndingCase{"Quit", Ending::Quit, "sent quit while holding the transmitter"},
        EndingCase{"Close", Ending::Close,
                   "closed its connection while holding the transmitter; it was put back to "
                   "receive"},
        // Closed, or reset if a reply came back after the close.
        EndingCase{"CloseBeforeTheReplies", Ending::CloseUnanswered,
                   "its connection while holding"},
        EndingCase{"Shutdown", Ending::Shutdown,
                   "closed its connection while holding the transmitter; it was put back to "
                   "receive"},
        EndingCase{"Reset", Ending::Reset, "reset its connection while holding the transmitter"},
        EndingCase{"KilledWithSigkill", Ending::Killed,
                   "closed its connection while holding the transmitter"},
        EndingCase{"ConnectClientKilledWithSigkill", Ending::ClientKilled,
                   "closed its connection while holding the transmitter"},
        EndingCase{"DroppedForNotReading", Ending::Dropped,
                   "was dropped: it left more than 65536 bytes of replies unread"}),
    RowName<EndingCase>);

TEST_F(Serve, HolderKeyedPastTheTimeoutLosesTheKey) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--tx-timeout", "1"}));
    Client holder(listenPort_);
    Client other(listenPort_);
    ASSERT_EQ(holder.Ask("tune 14250000 1"), "ok");
    ASSERT_EQ(holder.Ask("tx"), "ok");
    const auto keyed = Clock::now();
    EXPECT_EQ(other.Ask("tune 7074000 1"), Refused);
    EXPECT_EQ(port_.WaitFor(Keyed + "RX0;", ReplyLimit), Keyed + "RX0;");
    EXPECT_GE(Clock::now() - keyed, 900ms) << "the key was taken back before its time";
    EXPECT_TRUE(ErrShows("radiohost: " + ClientName(1, holder.LocalPort()) +
                         " kept the transmitter keyed for more than 1 s (--tx-timeout); it was "
                         "put back to receive\n"))
        << server_->Err();
    // The holder learns of it from its next reply, whatever it asks; that
    // request does not run.
    EXPECT_EQ(holder.Ask("tx"),
              "error you no longer hold the transmitter: you kept the transmitter keyed for more "
              "than 1 s (--tx-timeout), and it was put back to receive; this request was not run");
    EXPECT_EQ(holder.Ask("status"), "ok frequency=14250000 mode=1 transmitting=no");
    EXPECT_EQ(other.Ask("tune 7074000 1"), "ok");
    const std::string after = Keyed + "RX0;FA00007074000;";
    EXPECT_EQ(port_.WaitFor(after, ReplyLimit), after);
    EXPECT_EQ(port_.AfterQuiet(100ms), after);
}

// A holder that watches is told at once, by an event before the state
// that shows the key gone; told once, its next request runs.
TEST_F(Serve, AWatchingHolderIsToldOfTheTimeOutAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--tx-timeout", "1"}));
    Client holder(listenPort_);
    ASSERT_EQ(holder.Ask("watch"), "ok");
    EXPECT_EQ(holder.ReadLine(), "event line " + port_.Path());
    EXPECT_EQ(holder.ReadLine(),
              "event state frequency=none mode=none transmitting=no holder=none");
    ASSERT_EQ(holder.Ask("tx"), "ok");
    EXPECT_EQ(holder.ReadLine(), "event frame TX0;");
    EXPECT_EQ(holder.ReadLine(),
              "event state frequency=none mode=none transmitting=yes holder=you");
    // Nothing asked: the events come by themselves.
    EXPECT_EQ(holder.ReadLine(), "event frame RX0;");
    EXPECT_EQ(holder.ReadLine(),
              "event lost you kept the transmitter keyed for more than 1 s (--tx-timeout), and "
              "it was put back to receive");
    EXPECT_EQ(holder.ReadLine(),
              "event state frequency=none mode=none transmitting=no holder=none");
    EXPECT_EQ(holder.Ask("tx"), "ok");
    EXPECT_EQ(port_.WaitFor("TX0;RX0;TX0;", ReplyLimit), "TX0;RX0;TX0;");
}

// The station's transmit ranges from a range file, held for every client.
TEST_F(Serve, TxAllowFromAFileHoldsEveryClient) {
    const std::string path =
        testing::TempDir() + "radiohost-tx-allow-" + std::to_string(::getpid()) + ".txt";
    {
        std::FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("# the licence's bands\n7.0-7.2 MHz  # forty\n14000000-14350000\n", file);
        std::fclose(file);
    }
    ASSERT_NO_FATAL_FAILURE(StartServer({"--tx-allow", "@" + path}));
    std::remove(path.c_str());
    Client client(listenPort_);
    const std::string allowed =
        "the transmit ranges this station allows: 7.000-7.200 MHz, 14.000-14.350 MHz";
    EXPECT_EQ(client.Ask("tune 14400000 1"), "ok");
    EXPECT_EQ(client.Ask("tx"), "error 14.400 MHz is outside " + allowed + "; nothing was sent");
    EXPECT_EQ(
        client.Ask("status"),
        "ok frequency=14400000 mode=1 transmitting=no tx-allow=7000000-7200000,14000000-14350000");
    EXPECT_EQ(client.Ask("tune 7074000 1"), "ok");
    EXPECT_EQ(client.Ask("tx"), "ok");
    EXPECT_EQ(client.Ask("tune 10136000 1"),
              "error 10.136 MHz is outside " + allowed +
                  "; the transmitter is keyed and stays on 7.074 MHz; nothing was sent");
    const std::string frames = "FA00014400000;MD2;FA00007074000;TX0;";
    EXPECT_EQ(port_.WaitFor(frames, ReplyLimit), frames);
    EXPECT_EQ(port_.AfterQuiet(100ms), frames);
}

// ---- Bad input: one error reply, nothing sent.
// ---- Bad input: one error reply, nothing sent; a byte no request line holds
// also ends the connection.

// Follows each row's line: its frames show that nothing of the row's line
// reached the radio after all. A first tune in mode 0 sends no mode frame.
const std::string Witness = "tune 3573000 0\n";
const std::string WitnessFrames = "FA00003573000;";

struct InputCase {
    const char *name;
    std::string bytes;
    std::string reply;
    std::string frames;   // all the line carries, the witness's frames last
    bool closed = false;  // the server then closes the connection
    size_t piece = 0;     // sent in pieces of this many bytes, not at once
};

class RequestLines : public Serve, public testing::WithParamInterface<InputCase> {};

TEST_P(RequestLines, GetOneReplyEach) {
    const InputCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client client(listenPort_);
    // Not the first line: a first line that is no request ends the
    // connection, whatever it is (other tests hold that).
    ASSERT_EQ(client.Ask("status"), NothingTuned);
    const size_t piece = row.piece == 0 ? row.bytes.size() : row.piece;
    for (size_t sent = 0; sent < row.bytes.size(); sent += piece) {
        if (!client.TrySend(std::string_view(row.bytes).substr(sent, piece))) {
            EXPECT_TRUE(row.closed) << "cannot send to the server: " << std::strerror(errno);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.ReadLine(), row.reply);
    if (row.closed) {
        EXPECT_EQ(client.ReadLine(), Closed);
        Client next(listenPort_);
        EXPECT_EQ(next.Ask(Witness), "ok");
    } else {
        EXPECT_EQ(client.Ask(Witness), "ok");
    }
    EXPECT_EQ(port_.WaitFor(row.frames, ReplyLimit), row.frames);
}

const std::string LongestLine = "tune 7074000 1" + std::string(256 - 14, ' ');

INSTANTIATE_TEST_SUITE_P(
    Bad, RequestLines,
    testing::Values(
        InputCase{"Unknown", "foo\n",
                  "error unknown request \"foo\"; requests: " + std::string(RequestUsages),
                  WitnessFrames},
        InputCase{"UnknownCapitals", "TX\n",
                  "error unknown request \"TX\"; requests: " + std::string(RequestUsages),
                  WitnessFrames},
        InputCase{"FrequencyNotANumber", "tune abc 1\n",
                  "error frequency \"abc\" is not a whole number of hertz", WitnessFrames},
        InputCase{"FrequencyNegative", "tune -5 1\n",
                  "error frequency \"-5\" is negative; expected 0 to 999999999 Hz", WitnessFrames},
        InputCase{"FrequencyTooHigh", "tune 1000000000 1\n",
                  "error frequency \"1000000000\" is 1000000000 Hz or more; expected 0 to "
                  "999999999 Hz",
                  WitnessFrames},
        InputCase{"ModeNotANumber", "tune 7074000 x\n", "error mode \"x\" is not a whole number",
                  WitnessFrames},
        InputCase{"MissingArgument", "tune 7074000\n",
                  "error tune: missing argument; usage: tune HZ MODE", WitnessFrames},
        InputCase{"ExtraArgument", "status now\n",
                  "error status: extra argument \"now\"; usage: status", WitnessFrames},
        InputCase{"NulByte", "tx\0\n"s, "error the line holds a NUL byte", WitnessFrames, true},
        InputCase{"NotAscii", "tune 7074000 1 \xC3\xA9\n",
                  "error the line holds a byte that is not ASCII (0xC3)", WitnessFrames, true},
        InputCase{"ControlByte", "tx\x01\n", "error the line holds a control byte (0x01)",
                  WitnessFrames, true},
        InputCase{"Escape", "\x1B[Atx\n", "error the line holds a control byte (0x1B)",
                  WitnessFrames, true},
        InputCase{"Delete", "tx\x7F\n", "error the line holds a control byte (0x7F)", WitnessFrames,
                  true},
        InputCase{"TwoRequests", "tune 7074000 1 tx\n",
                  "error one request per line: \"tune 7074000 1\" and \"tx\" were given together",
                  WitnessFrames},
        InputCase{"OverLongWithoutItsEnd", "tx" + std::string(300, ' '),
                  "error the line is longer than 256 bytes", WitnessFrames, true},
        InputCase{"OverLong", LongestLine + " \n", "error the line is longer than 256 bytes",
                  WitnessFrames, true},
        InputCase{"OverLongInPieces", "tx" + std::string(300, ' '),
                  "error the line is longer than 256 bytes", WitnessFrames, true, 20}),
    RowName<InputCase>);

INSTANTIATE_TEST_SUITE_P(
    Good, RequestLines,
    testing::Values(InputCase{"CarriageReturnLineFeed", "tune 7074000 1\r\n", "ok",
                              "FA00007074000;MD2;FA00003573000;MD1;"},
                    InputCase{"LongestLine", LongestLine + "\r\n", "ok",
                              "FA00007074000;MD2;FA00003573000;MD1;"},
                    InputCase{"BlankLinesAndCommentsUnanswered", "\n\r\n   \n# tx\nstatus # now\n",
                              NothingTuned, WitnessFrames},
                    InputCase{"CommentIsCheckedToo", "status # caf\xC3\xA9\n",
                              "error the line holds a byte that is not ASCII (0xC3)", WitnessFrames,
                              true},
                    InputCase{"QuitEndsTheConnectionAndWhatFollowsIt", "quit\ntune 7074000 1\n",
                              "ok", WitnessFrames, true},
                    // 256 bytes and a CR, then the LF: not over the limit, however late the LF.
                    InputCase{"LongestLineWithItsEndLate", LongestLine + "\r\n", "ok",
                              "FA00007074000;MD2;FA00003573000;MD1;", false,
                              LongestLine.size() + 1},
                    InputCase{"LineInPieces", "tune 7074000 1\n", "ok",
                              "FA00007074000;MD2;FA00003573000;MD1;", false, 1},
                    InputCase{"TabsBetweenWords", "tune\t7074000 \t1\n", "ok",
                              "FA00007074000;MD2;FA00003573000;MD1;"}),
    RowName<InputCase>);

TEST_F(Serve, HalfALineBeforeTheCloseIsNotRun) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    {
        Client client(listenPort_);
        ASSERT_EQ(client.Ask("status"), NothingTuned);
        client.Send("tune 7074000 1");
    }
    Client next(listenPort_);
    EXPECT_EQ(next.Ask(Witness), "ok");
    EXPECT_EQ(port_.WaitFor(WitnessFrames, ReplyLimit), WitnessFrames);
    EXPECT_EQ(port_.AfterQuiet(100ms), WitnessFrames);
}

// ---- Limits.

TEST_F(Serve, RefusesAClientOverTheLimitAndTakesOneOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--max-clients", "2"}));
    Client first(listenPort_);
    Client second(listenPort_);
    ASSERT_EQ(first.Ask("status"), NothingTuned);
    ASSERT_EQ(second.Ask("status"), NothingTuned);
    Client third(listenPort_);
    EXPECT_EQ(third.ReadLine(), "error too many clients (2 connected); try again later");
    EXPECT_EQ(third.ReadLine(), Closed);
    EXPECT_EQ(second.Ask("settings"), SettingsReply);

    EXPECT_EQ(first.Ask("quit"), "ok");
    EXPECT_EQ(first.ReadLine(), Closed);
    Client fourth(listenPort_);
    EXPECT_EQ(fourth.Ask("status"), NothingTuned);
}

TEST_F(Serve, DropsAClientThatDoesNotReadAndKeepsAnsweringTheOthers) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client first(listenPort_);
    Client second(listenPort_);
    ASSERT_EQ(first.Ask("status"), NothingTuned);
    ASSERT_EQ(second.Ask("status"), NothingTuned);
    constexpr int SmallBuffer = 4096;
    Client deaf(listenPort_, SmallBuffer);
    const uint16_t deafPort = deaf.LocalPort();
    std::atomic<bool> flooding{true};
    bool dropped = false;
    std::thread flood([&] {
        dropped = deaf.FloodUntilDropped();
        flooding = false;
    });
    int answered = 0;
    while (flooding) {
        EXPECT_EQ(first.Ask("signal"), "ok signal=1");
        ++answered;
    }
    flood.join();
    EXPECT_TRUE(dropped) << server_->Err();
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(ErrShows("radiohost: " + ClientName(3, deafPort) +
                         " was dropped: it left more than 65536 bytes of replies unread\n"))
        << server_->Err();
    EXPECT_EQ(second.Ask("tune 7074000 1"), "ok");
    EXPECT_EQ(port_.WaitFor("FA00007074000;MD2;", ReplyLimit), "FA00007074000;MD2;");
}

// ---- Stopping.

struct StopCase {
    const char *name;
    int signal;
};

class ServerStopped : public Serve, public testing::WithParamInterface<StopCase> {};

TEST_P(ServerStopped, UnkeysTellsEveryClientAndExitsZero) {
    const StopCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client holder(listenPort_);
    Client other(listenPort_);
    ASSERT_EQ(other.Ask("status"), NothingTuned);
    ASSERT_EQ(holder.Ask("tune 14250000 1"), "ok");
    ASSERT_EQ(holder.Ask("tx"), "ok");
    ASSERT_EQ(port_.WaitFor(Keyed, ReplyLimit), Keyed);

    server_->Signal(row.signal);
    const std::string told = "error the server is stopping (stopped by "s + row.name + ")";
    for (Client *client : {&holder, &other}) {
        EXPECT_EQ(client->ReadLine(), told);
        EXPECT_EQ(client->ReadLine(), Closed);
    }
    EXPECT_EQ(server_->Wait(), 0);
    EXPECT_EQ(port_.WaitFor(Keyed + "RX0;", ReplyLimit), Keyed + "RX0;");
    EXPECT_EQ(port_.AfterQuiet(100ms), Keyed + "RX0;");
    EXPECT_EQ(server_->Err(),
              "radiohost: stopped by "s + row.name + "; the transmitter was put back to receive\n");
    EXPECT_FALSE(port_.Exclusive()) << "the server left the port exclusive";
}

INSTANTIATE_TEST_SUITE_P(Table, ServerStopped,
                         testing::Values(StopCase{"SIGINT", SIGINT}, StopCase{"SIGTERM", SIGTERM},
                                         StopCase{"SIGHUP", SIGHUP}),
                         RowName<StopCase>);

// ---- Many clients at once.

// Client c's tune number k is to (c + 1) * FrequencyStride + k hertz: each
// frequency frame on the line tells whose tune it is, and which.
constexpr uint32_t FrequencyStride = 10'000'000;
constexpr size_t ClientCount = 16;
constexpr size_t RequestsPerClient = 300;
// Only client 0 keys: every other client's tune is then refused exactly
// while client 0 holds the key, which the line shows.
constexpr size_t Keyer = 0;

struct PlannedRequest {
    std::string line;
    std::string frame;  // what it sends when answered "ok" (a tune: its frequency frame)
    int32_t mode = 0;   // a tune's
};

std::string FrequencyFrame(uint32_t hertz) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "FA%011u;", hertz);
    return frame;
}

std::vector<PlannedRequest> Plan(size_t client) {
    // A fixed start value per client: the same run every time.
    std::mt19937 random(static_cast<uint32_t>(20261215 + client));
    std::vector<PlannedRequest> plan;
    uint32_t tunes = 0;
    bool keyed = false;
    while (plan.size() < RequestsPerClient) {
        const auto pick = static_cast<uint32_t>(random() % 10);
        if (pick < 4) {
            const uint32_t hertz = static_cast<uint32_t>(client + 1) * FrequencyStride + tunes++;
            const auto mode = static_cast<int32_t>(random() % 7) - 1;
            plan.push_back({"tune " + std::to_string(hertz) + " " + std::to_string(mode),
                            FrequencyFrame(hertz), mode});
        } else if (pick < 6 && client == Keyer) {
            plan.push_back({keyed ? "rx" : "tx", keyed ? "RX0;" : "TX0;"});
            keyed = !keyed;
        } else {
            static const std::array<const char *, 3> Others = {"status", "settings", "signal"};
            plan.push_back({Others.at(random() % Others.size()), ""});
        }
    }
    if (keyed) {
        plan.back() = {"rx", "RX0;"};
    }
    return plan;
}

struct ClientRun {
    std::vector<PlannedRequest> plan;
    std::vector<std::string> replies;
};

// Each client's tunes' modes, by the tune's number.
using TuneModes = std::vector<std::vector<int32_t>>;

// Whether a status reply shows the radio as one of the tunes left it (or
// before any), keyed or not.
bool IsStatusOfATune(const std::string &reply, const TuneModes &modes) {
    const std::string start = "ok frequency=";
    if (reply.rfind(start, 0) != 0) {
        return false;
    }
    const std::string frequency =
        reply.substr(start.size(), reply.find(' ', start.size()) - start.size());
    std::string shown = "none";
    if (frequency != "none") {
        uint64_t hertz = 0;
        const char *end = frequency.data() + frequency.size();
        if (std::from_chars(frequency.data(), end, hertz).ptr != end) {
            return false;
        }
        const uint64_t client = hertz / FrequencyStride - 1;
        const uint64_t tune = hertz % FrequencyStride;
        if (client >= modes.size() || tune >= modes[client].size()) {
            return false;
        }
        shown = std::to_string(modes[client][tune]);
    }
    const std::string state = start + frequency + " mode=" + shown + " transmitting=";
    return reply == state + "yes" || reply == state + "no";
}

// Why a reply does not answer its request, or "".
std::string ReplyFault(size_t client, const PlannedRequest &request, const std::string &reply,
                       const TuneModes &modes) {
    bool right = false;
    if (request.line == "status") {
        right = IsStatusOfATune(reply, modes);
    } else if (request.line == "settings") {
        right = reply == SettingsReply;
    } else if (request.line == "signal") {
        right = reply == "ok signal=1";
    } else {
        right = reply == "ok" || (client != Keyer && reply == Refused);
    }
    return right ? "" : "\"" + request.line + "\" was answered \"" + reply + "\"";
}

TuneModes ModesOfTheTunes(const std::vector<ClientRun> &runs) {
    TuneModes modes(runs.size());
    for (size_t client = 0; client < runs.size(); ++client) {
        for (const PlannedRequest &request : runs[client].plan) {
            if (request.line.starts_with("tune")) {
                modes[client].push_back(request.mode);
            }
        }
    }
    return modes;
}

// The first fault in what the line carried, or "": every frame whole; each
// client's frames those of its commands answered "ok", in their order; a
// mode frame right after a frequency frame exactly when the driver's mode
// memory calls for one; no other client's tune while the key is held.
std::string LineFault(const std::string &bytes, const std::vector<ClientRun> &runs,
                      const TuneModes &tuneModes) {
    std::vector<std::vector<std::string>> expected(runs.size());
    for (size_t client = 0; client < runs.size(); ++client) {
        for (size_t index = 0; index < runs[client].plan.size(); ++index) {
            const PlannedRequest &request = runs[client].plan[index];
            if (!request.frame.empty() && runs[client].replies[index] == "ok") {
                expected[client].push_back(request.frame);
            }
        }
    }
    std::vector<std::vector<std::string>> seen(runs.size());
    int32_t lastMode = 0;
    bool modeDue = false;  // the mode frame of lastMode comes next
    bool keyed = false;
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find(';', at);
        const std::string frame = bytes.substr(at, end == std::string::npos ? 20 : end + 1 - at);
        const std::string where = "at byte " + std::to_string(at) + " (\"" + frame + "\"): ";
        at += frame.size();
        if (modeDue) {
            const std::string mode{'M', 'D', radiodriver::testing::ModelModeDigit(lastMode), ';'};
            if (frame != mode) {
                return where + std::string("expected the mode frame ").append(mode);
            }
            modeDue = false;
        } else if (frame == "TX0;" || frame == "RX0;") {
            keyed = frame == "TX0;";
            seen[Keyer].push_back(frame);
        } else if (frame.size() == 14 && frame.starts_with("FA") &&
                   std::all_of(frame.begin() + 2, frame.end() - 1,
                               [](char digit) { return digit >= '0' && digit <= '9'; })) {
            const auto hertz = static_cast<uint32_t>(std::stoul(frame.substr(2, 11)));
            const size_t client = hertz / FrequencyStride - 1;
            const size_t tune = hertz % FrequencyStride;
            if (client >= runs.size() || tune >= tuneModes[client].size()) {
                return where + "no client asked for this frequency";
            }
            if (keyed && client != Keyer) {
                return where + "client " + std::to_string(client) +
                       " tuned while another client held the key";
            }
            seen[client].push_back(frame);
            if (tuneModes[client][tune] != lastMode) {
                lastMode = tuneModes[client][tune];
                modeDue = true;
            }
        } else {
            return where + "not a whole frame, or one in the wrong place";
        }
    }
    if (modeDue) {
        return "the line ends without the last tune's mode frame";
    }
    for (size_t client = 0; client < runs.size(); ++client) {
        if (seen[client] != expected[client]) {
            const auto [frame, wanted] = std::ranges::mismatch(seen[client], expected[client]);
            return "client " + std::to_string(client) + "'s frame number " +
                   std::to_string(frame - seen[client].begin()) + " is \"" +
                   (frame == seen[client].end() ? "missing" : *frame) + "\", expected \"" +
                   (wanted == expected[client].end() ? "none" : *wanted) + "\"";
        }
    }
    return "";
}

TEST_F(Serve, SixteenClientsPipeliningMixedRequestsLoseAndMixNothing) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<ClientRun> runs(ClientCount);
    std::vector<std::thread> threads;
    threads.reserve(ClientCount);
    for (size_t client = 0; client < ClientCount; ++client) {
        runs[client].plan = Plan(client);
        threads.emplace_back([this, &run = runs[client]] {
            Client connection(listenPort_);
            std::string requests;
            for (const PlannedRequest &request : run.plan) {
                requests += request.line + "\n";
            }
            connection.Send(requests);
            for (size_t reply = 0; reply < run.plan.size(); ++reply) {
                run.replies.push_back(connection.ReadLine(10s));
                if (run.replies.back().starts_with("<")) {
                    break;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const TuneModes modes = ModesOfTheTunes(runs);
    size_t refused = 0;
    for (size_t client = 0; client < ClientCount; ++client) {
        const ClientRun &run = runs[client];
        ASSERT_EQ(run.replies.size(), run.plan.size())
            << "client " << client << ": " << run.replies.back() << "\n"
            << server_->Err();
        for (size_t index = 0; index < run.plan.size(); ++index) {
            const std::string fault =
                ReplyFault(client, run.plan[index], run.replies[index], modes);
            ASSERT_EQ(fault, "") << "client " << client << ", request " << index;
            if (run.replies[index] == Refused) {
                ++refused;
            }
        }
    }
    const std::string bytes = port_.AfterQuiet(200ms);
    EXPECT_EQ(LineFault(bytes, runs, modes), "");
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    EXPECT_EQ(server_->Err(), "radiohost: stopped by SIGTERM\n");
    RecordProperty("tunes_refused_while_client_0_held_the_key", static_cast<int>(refused));
}

// ---- Listening beyond loopback.

// --allow-remote reaches the server: it listens on every address, warns
// once on standard error, serves (here through loopback, which the wildcard
// address takes in too) and stops on SIGTERM.
TEST(ServeRemote, AllowedListensOnEveryAddressWithAWarningAndStops) {
    RadioPort port;
    RadiohostProcess server({"serve", "--listen", "0.0.0.0:0", "--allow-remote", "--http", "off",
                             "--port", port.Path()});
    const uint16_t listenPort = ListeningPort(server, "0.0.0.0");
    ASSERT_NE(listenPort, 0);
    const std::string warning =
        "radiohost: warning: listening on 0.0.0.0:" + std::to_string(listenPort) +
        ": anyone who can reach this port can key the transmitter\n";
    ASSERT_EQ(port.WaitFor("RX0;"), "RX0;");
    EXPECT_TRUE(Eventually([&] { return server.Err() == warning + StartNote; })) << server.Err();

    {
        Client client(listenPort);
        client.Send("status\n");
        EXPECT_EQ(client.ReadLine(), NothingTuned);
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Err(), warning + StartNote + "radiohost: stopped by SIGTERM\n");
    EXPECT_EQ(port.AfterQuiet(100ms), "RX0;") << "only the start's Receive";
}

// ---- The radio's own line: its pace, a line that takes nothing, and every
// way the server must leave the transmitter in receive.

using radiohost::testing::ProcessState;
using radiohost::testing::RadioLine;
using Frames = std::vector<std::string>;

// For replies that may wait on a line that takes nothing, 2 s at a time.
constexpr auto HangLimit = 10s;

const std::string Receive = "RX0;";

std::string Joined(const Frames &frames) {
    std::string text;
    for (const std::string &frame : frames) {
        text += frame;
    }
    return text.empty() ? "<none>" : text;
}

std::string Stopping(const std::string &signal) {
    return "error the server is stopping (stopped by " + signal + ")";
}

// One line of text for each line, a run of equal lines once with its count:
// 300 replies stay readable in a failure message.
std::string Collapsed(const std::vector<std::string> &lines) {
    std::string text;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = static_cast<size_t>(
            std::find_if(lines.begin() + static_cast<ptrdiff_t>(at), lines.end(),
                         [&](const std::string &line) { return line != lines[at]; }) -
            lines.begin());
        text += lines[at];
        text += end - at > 1 ? " (" + std::to_string(end - at) + " times)\n" : "\n";
        at = end;
    }
    return text;
}

// Every line a client reads until the server ends the connection, or until
// nothing comes for the limit: that last mark included.
std::vector<std::string> LinesUntilTheEnd(Client &client, std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    do {
        lines.push_back(client.ReadLine(limit));
    } while (!lines.back().starts_with("<"));
    return lines;
}

// A server whose port is a RadioLine: the radio reads at its own pace and
// can stop taking data.
class ServeOnRadioLine : public testing::Test {
protected:
    void StartServer(const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments{"serve", "--listen", "127.0.0.1:0", "--http",
                                           "off",   "--port",   line_.Path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        server_.emplace(arguments, radiohost::testing::Streams{.ownProcessGroup = true});
        errMark_ = 0;
        listenPort_ = ListeningPort(*server_);
        ASSERT_NE(listenPort_, 0);
    }

    void TearDown() override {
        line_.Resume();
        if (server_ && server_->Running()) {
            server_->Signal(SIGCONT);
            server_->Signal(SIGTERM);
            server_->Wait(HangLimit);
        }
    }

    // The holder tunes and keys, and the radio has read it all. The server's
    // own receive at its start may be read late, among these.
    void Key(Client &holder) {
        const auto before = Clock::now();
        ASSERT_EQ(holder.Ask("tune 14250000 1"), "ok");
        ASSERT_EQ(holder.Ask("tx"), "ok");
        Frames keyed = line_.WaitForFrameAfter(before, "TX0;", ReplyLimit);
        if (!keyed.empty() && keyed.front() == Receive) {
            keyed.erase(keyed.begin());
        }
        ASSERT_EQ(Joined(keyed), Keyed);
    }

    // Whether standard error comes to have a line after errMark_ that starts
    // with start and holds part.
    bool NewErrLine(const std::string &start, const std::string &part,
                    std::chrono::milliseconds limit = ReplyLimit) {
        return Eventually(
            [&] {
                const std::string err = server_->Err();
                std::istringstream lines(err.substr(std::min(errMark_, err.size())));
                for (std::string line; std::getline(lines, line);) {
                    if (line.starts_with(start) && line.find(part) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    RadioLine line_;
    std::optional<RadiohostProcess> server_;
    uint16_t listenPort_ = 0;
    size_t errMark_ = 0;  // what standard error held before the event under test
};

// The holder's pipelined tunes, in mode 1 as its first: one frame each.
constexpr size_t OwedTunes = 300;
constexpr uint32_t FirstOwedHertz = 7'000'000;

std::string OwedTuneRequests() {
    std::string requests;
    for (uint32_t tune = 0; tune < OwedTunes; ++tune) {
        requests += "tune " + std::to_string(FirstOwedHertz + tune) + " 1\n";
    }
    return requests;
}

class StopWithCommandsOwed : public ServeOnRadioLine,
                             public testing::WithParamInterface<StopCase> {};

// The line takes nothing while the holder's 300 tunes wait, and the stop
// comes well inside the line's 2 s deadline: the first tune is still under
// way, and no other may run after the signal.
TEST_P(StopWithCommandsOwed, RunsNoMoreOfThemAndLeavesReceiveLast) {
    const StopCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client holder(listenPort_);
    Client other(listenPort_);
    ASSERT_EQ(other.Ask("status"), NothingTuned);
    ASSERT_NO_FATAL_FAILURE(Key(holder));
    const auto stalled = Clock::now();
    line_.Stall();
    holder.Send(OwedTuneRequests());
    std::this_thread::sleep_for(300ms);
    server_->Signal(row.signal);
    std::this_thread::sleep_for(300ms);
    line_.Resume();

    const std::vector<std::string> replies = LinesUntilTheEnd(holder, HangLimit);
    const auto ran = static_cast<size_t>(
        std::ranges::find_if(replies, [](const std::string &reply) { return reply != "ok"; }) -
        replies.begin());
    EXPECT_LE(ran, 1U) << ran << " tunes were answered \"ok\": more than the one under way at the "
                       << row.name << " ran after it";
    std::vector<std::string> expected(ran, "ok");
    expected.insert(expected.end(), {Stopping(row.name), Closed});
    EXPECT_EQ(Collapsed(replies), Collapsed(expected))
        << "the holder's replies: the tunes that ran, then one line for every reply still "
           "owed, then the end";
    EXPECT_EQ(LinesUntilTheEnd(other, HangLimit),
              (std::vector<std::string>{Stopping(row.name), Closed}));
    EXPECT_EQ(server_->Wait(), 0) << server_->Err();

    line_.WaitForFrameAfter(stalled, Receive, ReplyLimit);
    const Frames after = line_.FramesAfterQuiet(stalled, 300ms);
    const Frames withTheTuneUnderWay = {"FA0000" + std::to_string(FirstOwedHertz) + ";", Receive};
    EXPECT_TRUE(after == withTheTuneUnderWay || (ran == 0 && after == Frames{Receive}))
        << "the radio read after the line stalled: " << Joined(after) << "; expected at most "
        << Joined({withTheTuneUnderWay.front()}) << " (the tune under way), then " << Receive
        << " last";
    EXPECT_EQ(line_.LastFrame(), Receive);
    EXPECT_NE(server_->Err().find("radiohost: stopped by "s + row.name +
                                  "; the transmitter was put back to receive\n"),
              std::string::npos)
        << server_->Err();
}

INSTANTIATE_TEST_SUITE_P(Table, StopWithCommandsOwed,
                         testing::Values(StopCase{"SIGINT", SIGINT}, StopCase{"SIGTERM", SIGTERM},
                                         StopCase{"SIGHUP", SIGHUP}),
                         RowName<StopCase>);

TEST_F(ServeOnRadioLine, LineThatTakesNothingFailsCommandsInTimeAndTheStopSaysKeyedMaybe) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--tx-timeout", "3"}));
    Client holder(listenPort_);
    ASSERT_EQ(holder.Ask("status"), NothingTuned);  // client 1
    Client other(listenPort_);
    ASSERT_EQ(other.Ask("status"), NothingTuned);  // client 2
    ASSERT_NO_FATAL_FAILURE(Key(holder));
    const auto stalled = Clock::now();
    line_.Stall();

    // The holder's tunes until one fails; the other client's status is asked
    // while the first waits for the line.
    std::string failure;
    for (uint32_t tune = 0; tune < 3 && failure.empty(); ++tune) {
        holder.Send("tune " + std::to_string(7'074'000 + tune) + " 1\n");
        if (tune == 0) {
            std::this_thread::sleep_for(200ms);
            other.Send("status\n");
        }
        const std::string reply = holder.ReadLine(HangLimit);
        ASSERT_NE(reply, NoReply) << "a tune on a line that takes nothing got no reply in 10 s: "
                                     "the server waits for the line for good";
        if (reply != "ok") {
            failure = reply;
        }
    }
    EXPECT_TRUE(failure.starts_with("error cannot write to " + line_.Path() + ": "))
        << "the failed tune's reply: " << failure;
    const std::string heldUp = other.ReadLine(HangLimit);
    EXPECT_TRUE(heldUp.starts_with("ok frequency=")) << "the other client's status, asked while "
                                                        "a tune waited for the line: "
                                                     << heldUp;
    other.Send("status\n");
    const std::string afterFailure = other.ReadLine(HangLimit);
    EXPECT_TRUE(afterFailure.starts_with("ok frequency=unknown mode=unknown "))
        << "status after a command failed on the line: " << afterFailure;

    // --tx-timeout takes the key back, though the line takes no receive either.
    EXPECT_TRUE(NewErrLine("radiohost: " + ClientName(1, holder.LocalPort()) +
                               " kept the transmitter keyed for more than 3 s (--tx-timeout)",
                           "", 15s))
        << server_->Err();
    other.Send("rx\n");
    const std::string unkeyed = other.ReadLine(HangLimit);
    EXPECT_NE(unkeyed, Refused) << "the holder kept the key past --tx-timeout";
    EXPECT_NE(unkeyed, NoReply);

    server_->Signal(SIGTERM);
    for (Client *client : {&holder, &other}) {
        EXPECT_EQ(LinesUntilTheEnd(*client, HangLimit),
                  (std::vector<std::string>{Stopping("SIGTERM"), Closed}));
    }
    EXPECT_EQ(server_->Wait(), 1) << "the line took nothing, so the transmitter may still be "
                                     "keyed, and the exit status must say so\n"
                                  << server_->Err();
    EXPECT_NE(server_->Err().find("may still be keyed"), std::string::npos) << server_->Err();

    // Nothing stale follows the last receive once the radio reads again.
    line_.Resume();
    const Frames after = line_.FramesAfterQuiet(stalled, 500ms);
    const auto lastReceive = std::ranges::find(after.rbegin(), after.rend(), Receive);
    EXPECT_TRUE(lastReceive == after.rend() || lastReceive == after.rbegin())
        << "the radio read after the line stalled: " << Joined(after);
}

// ---- The key taken back: receive goes out, and whoever comes next finds
// the transmitter unkeyed.

enum class KeyedServer { KilledAndStartedAgain, Suspended, HoldsAHalfLine };

struct KeyBackCase {
    const char *name;
    KeyedServer event;
    Frames frames;     // what the radio reads from the event on: receive, then the next tune
    const char *note;  // part of a line the server writes on standard error after the event
};

class KeyTakenBack : public ServeOnRadioLine, public testing::WithParamInterface<KeyBackCase> {
protected:
    void Happen(KeyedServer event, Client &holder) {
        switch (event) {
            case KeyedServer::KilledAndStartedAgain: KillAndStartAgain(holder); break;
            case KeyedServer::Suspended: SuspendAndContinue(holder); break;
            case KeyedServer::HoldsAHalfLine: SendHalfALine(holder); break;
        }
    }

    // The new server must put the transmitter back to receive before it
    // takes anyone: the client that comes next connects at once.
    void KillAndStartAgain(Client &holder) {
        server_->Signal(SIGKILL);
        ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
        EXPECT_TRUE(holder.ReadLine().starts_with(Closed));
        line_.EndExclusiveUse();
        ASSERT_NO_FATAL_FAILURE(StartServer());
    }

    // Ctrl-Z: receive, then stopped; once continued, nobody holds the key.
    void SuspendAndContinue(Client &holder) {
        const pid_t pid = server_->Pid();
        server_->Signal(SIGTSTP);
        ASSERT_TRUE(Eventually([&] { return ProcessState(pid) == 'T'; }, HangLimit))
            << "SIGTSTP did not stop radiohost; its state: " << ProcessState(pid) << "\n"
            << server_->Err();
        // A stopped server writes nothing: receive was on the line before.
        EXPECT_EQ(Joined(line_.WaitForFrameAfter(eventAt_, Receive, ReplyLimit)), Receive)
            << "the transmitter was not put back to receive before the server stopped";
        EXPECT_EQ(ProcessState(pid), 'T');
        server_->Signal(SIGCONT);
        holder.Send("tune 7074000 3\n");
        const std::string reply = holder.ReadLine(HangLimit);
        EXPECT_TRUE(reply.starts_with("error ") && reply.find("transmitter") != std::string::npos)
            << "the former holder's request after the suspension was answered: " << reply;
    }

    // Part of a line and nothing more: dropped after 10 s, not before.
    void SendHalfALine(Client &holder) {
        holder.Send("tune 70");
        const auto sent = Clock::now();
        const std::vector<std::string> lines = LinesUntilTheEnd(holder, 25s);
        EXPECT_TRUE(lines.back().starts_with(Closed))
            << "a connection holding half a line was not dropped within 25 s: " << lines.back();
        line_.WaitForFrameAfter(eventAt_, Receive, ReplyLimit);
        const std::vector<RadioLine::Frame> frames = line_.Frames();
        const auto receive = std::ranges::find_if(frames, [&](const RadioLine::Frame &frame) {
            return frame.readAt > eventAt_ && frame.text == Receive;
        });
        ASSERT_NE(receive, frames.end()) << "no receive after the holder was dropped";
        EXPECT_GE(receive->readAt - sent, 9s) << "the holder was dropped before its 10 s";
    }

    Clock::time_point eventAt_{};
};

TEST_P(KeyTakenBack, ReceiveGoesOutAndTheNextClientFindsItUnkeyed) {
    const KeyBackCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client holder(listenPort_);
    ASSERT_EQ(holder.Ask("status"), NothingTuned);  // client 1
    ASSERT_NO_FATAL_FAILURE(Key(holder));
    eventAt_ = Clock::now();
    errMark_ = server_->Err().size();
    ASSERT_NO_FATAL_FAILURE(Happen(row.event, holder));

    Client next(listenPort_);
    next.Send("tune 7074000 1\nstatus\n");
    EXPECT_EQ(next.ReadLine(HangLimit), "ok");
    EXPECT_EQ(next.ReadLine(HangLimit), "ok frequency=7074000 mode=1 transmitting=no");
    line_.WaitForFrameAfter(eventAt_, row.frames.back(), ReplyLimit);
    EXPECT_EQ(Joined(line_.FramesAfterQuiet(eventAt_, 300ms)), Joined(row.frames));
    EXPECT_TRUE(NewErrLine("radiohost: ", row.note)) << server_->Err();
}

// A fresh server's mode memory is empty: its first tune sends the mode too.
INSTANTIATE_TEST_SUITE_P(Table, KeyTakenBack,
                         testing::Values(KeyBackCase{"KilledWithSigkillAndStartedAgain",
                                                     KeyedServer::KilledAndStartedAgain,
                                                     {Receive, "FA00007074000;", "MD2;"},
                                                     "put back to receive"},
                                         KeyBackCase{"SuspendedWithSigtstpAndContinued",
                                                     KeyedServer::Suspended,
                                                     {Receive, "FA00007074000;"},
                                                     "put back to receive"},
                                         KeyBackCase{"HolderSendsHalfALineAndNothingMore",
                                                     KeyedServer::HoldsAHalfLine,
                                                     {Receive, "FA00007074000;"},
                                                     "client 1 (127.0.0.1:"}),
                         RowName<KeyBackCase>);

// ---- A line that vanishes or fails: the server puts the transmitter back
// to receive by itself, with no client asking, and says "unknown" until then.

// A radio's device reached through a link, as /dev/serial/by-id/ names a USB
// adapter: the link is pointed at each new device in one step.
class DeviceLink {
public:
    DeviceLink() {
        char folder[] = "/tmp/radiohost-link-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr) << std::strerror(errno);
        folder_ = folder;
        path_ = folder_ + "/radio";
    }
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;
    ~DeviceLink() {
        unlink(path_.c_str());
        unlink((path_ + ".new").c_str());
        rmdir(folder_.c_str());
    }
    [[nodiscard]] const std::string &Path() const { return path_; }
    void PointAt(const std::string &device) const {
        const std::string fresh = path_ + ".new";
        unlink(fresh.c_str());
        ASSERT_EQ(symlink(device.c_str(), fresh.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(rename(fresh.c_str(), path_.c_str()), 0) << std::strerror(errno);
    }
    // The device's name goes with it, as a USB adapter's does when it resets.
    // A pseudo-terminal's number is free for any program once it closes, so
    // a link left pointing at it could lead the server to a stranger's.
    void Remove() const { EXPECT_EQ(unlink(path_.c_str()), 0) << std::strerror(errno); }

private:
    std::string folder_;
    std::string path_;
};

// A radio that reads only when the test says, as fast as it can: its line's
// queue fills while it does not.
class SlowReader {
public:
    SlowReader() {
        controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        EXPECT_GE(controller_, 0) << std::strerror(errno);
        EXPECT_EQ(grantpt(controller_), 0);
        EXPECT_EQ(unlockpt(controller_), 0);
        path_ = ptsname(controller_);
        device_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(device_, 0) << std::strerror(errno);
    }
    SlowReader(const SlowReader &) = delete;
    SlowReader &operator=(const SlowReader &) = delete;
    ~SlowReader() {
        close(device_);
        close(controller_);
    }
    [[nodiscard]] const std::string &Path() const { return path_; }
    // Every byte that has reached this end so far, added to what was read.
    const std::string &ReadAll() {
        char buffer[4096];
        while (true) {
            const ssize_t got = read(controller_, buffer, sizeof buffer);
            if (got <= 0) {
                return read_;
            }
            read_.append(buffer, static_cast<size_t>(got));
        }
    }
    // The last whole frame read.
    std::string LastFrame() {
        const std::string &all = ReadAll();
        const size_t end = all.rfind(';');
        if (end == std::string::npos) {
            return "";
        }
        const size_t start = all.rfind(';', end - 1);
        return all.substr(start == std::string::npos ? 0 : start + 1, end - start);
    }

private:
    int controller_ = -1;
    int device_ = -1;
    std::string path_;
    std::string read_;
};

const std::string HungUpNote = "radiohost: the line hung up or reported an error; ";
const std::string NotYetNote =
    "the transmitter may be keyed, and cannot be put back to receive yet";
const std::string BackNote = "the transmitter is back to receive: ";

size_t Occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The whole status line, asked by a client of its own.
std::string StatusOf(uint16_t port) {
    Client asker(port);
    return asker.Ask("status");
}

// The device at the link's end closes while keyed and, a while later,
// another comes back at the same path: it gets Receive within a second,
// before any client's frame, and status says what the radio got throughout.
TEST(ServeLineVanishes, ADeviceThatComesBackAtItsPathGetsReceiveAtOnce) {
    DeviceLink link;
    std::optional<RadioLine> first(std::in_place);
    link.PointAt(first->Path());
    RadiohostProcess server(
        {"serve", "--listen", "127.0.0.1:0", "--http", "off", "--port", link.Path()});
    const uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0);
    Client holder(port);
    const auto before = Clock::now();
    ASSERT_EQ(holder.Ask("tune 14250000 1"), "ok");
    ASSERT_EQ(holder.Ask("tx"), "ok");
    first->WaitForFrameAfter(before, "TX0;", ReplyLimit);
    EXPECT_EQ(StatusOf(port), "ok frequency=14250000 mode=1 transmitting=yes");

    link.Remove();  // the adapter resets: its device is gone
    first.reset();
    EXPECT_TRUE(Eventually(
        [&] { return StatusOf(port) == "ok frequency=unknown mode=unknown transmitting=unknown"; },
        2s))
        << StatusOf(port);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(StatusOf(port), "ok frequency=unknown mode=unknown transmitting=unknown")
        << "while nothing is at the line's path";

    RadioLine second;
    const auto back = Clock::now();
    link.PointAt(second.Path());
    second.WaitForFrameAfter(back, Receive, 3s);
    const std::vector<RadioLine::Frame> frames = second.Frames();
    ASSERT_FALSE(frames.empty()) << "the device that came back got nothing\n" << server.Err();
    EXPECT_EQ(frames.front().text, Receive);
    EXPECT_LE(frames.front().readAt - back, 1s) << "Receive came late to the device that came back";
    EXPECT_EQ(StatusOf(port), "ok frequency=unknown mode=unknown transmitting=no");
    EXPECT_EQ(Joined(second.FramesAfterQuiet(back, 300ms)), Receive);

    const std::string lost = holder.Ask("tune 7074000 1");
    EXPECT_TRUE(
        lost.starts_with("error you no longer hold the transmitter: you held the "
                         "transmitter when the line failed"))
        << lost;
    const std::string err = server.Err();
    EXPECT_EQ(Occurrences(err, HungUpNote + NotYetNote), 1U)
        << "the first failure is noted, the tries after it not (for a minute)\n"
        << err;
    EXPECT_EQ(Occurrences(err, BackNote + "the line was opened again and Receive went out, after "),
              1U)
        << err;

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_EQ(second.LastFrame(), Receive);
}

// The device goes while keyed and is back before the server's stop: the
// stop finds it at its path (no write to the old descriptor), and exits 0.
TEST(ServeLineVanishes, TheStopReachesTheDeviceBackAtItsPath) {
    DeviceLink link;
    std::optional<RadioLine> first(std::in_place);
    link.PointAt(first->Path());
    RadiohostProcess server(
        {"serve", "--listen", "127.0.0.1:0", "--http", "off", "--port", link.Path()});
    const uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0);
    Client holder(port);
    ASSERT_EQ(holder.Ask("tx"), "ok");
    link.Remove();
    first.reset();
    RadioLine second;
    const auto back = Clock::now();
    link.PointAt(second.Path());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    second.WaitForFrameAfter(back, Receive, ReplyLimit);
    EXPECT_EQ(second.LastFrame(), Receive);
}

// The radio stops reading while tunes go out: the line's queue fills, a
// command fails there and the line is flushed, which takes back what was
// queued, a Receive too. Whatever a flush took back, the server sends
// Receive again, so that once the radio reads again Receive is the last
// frame it reads; and status says "unknown" until then.
TEST(ServeLineStalls, ReceiveIsLastOnceTheRadioReadsAgainAfterFlushes) {
    SlowReader radio;
    RadiohostProcess server(
        {"serve", "--listen", "127.0.0.1:0", "--http", "off", "--port", radio.Path()});
    const uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0);
    Client holder(port);
    ASSERT_EQ(holder.Ask("tune 14250000 1"), "ok");
    ASSERT_EQ(holder.Ask("tx"), "ok");

    // Tunes one at a time until one fails, from the holder and then from
    // another client: the second failure's flush takes back the Receive that
    // the server sent after the first. Nothing is sent after it.
    Client other(port);
    uint32_t hertz = 7'000'000;
    for (Client *client : {&holder, &other}) {
        std::string reply = "ok";
        for (int tune = 0;
             tune < 20'000 && (reply == "ok" || reply.find("no longer hold") != std::string::npos);
             ++tune) {
            reply = client->Ask("tune " + std::to_string(hertz++) + " 1");
        }
        ASSERT_TRUE(reply.starts_with("error cannot write to " + radio.Path()))
            << "the line never filled: " << reply;
        // The server puts the transmitter back to receive, which takes the
        // key from its holder.
        EXPECT_TRUE(
            Eventually([&] { return other.Ask("status").ends_with("transmitting=no"); }, 15s))
            << server.Err();
    }
    // The server's own tries end once one drains on the flushed line.
    EXPECT_TRUE(Eventually([&] { return other.Ask("status").ends_with("transmitting=no"); }, 15s))
        << server.Err();
    radio.ReadAll();
    EXPECT_EQ(radio.LastFrame(), Receive)
        << "the radio's last frames: "
        << radio.ReadAll().substr(radio.ReadAll().size() -
                                  std::min<size_t>(radio.ReadAll().size(), 60));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_EQ(radio.LastFrame(), Receive);
}

// A stop tells every watcher, the first connected as the last: the stop's
// frames and the final state, then the stopping line.
TEST(ServeStopWatchers, EachWatcherGetsTheStopsFramesAndTheFinalStateBeforeTheEnd) {
    RadioLine line;
    RadiohostProcess server(
        {"serve", "--listen", "127.0.0.1:0", "--http", "off", "--port", line.Path()});
    const uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<Client>> watchers;
    for (int watcher = 0; watcher < 3; ++watcher) {
        watchers.push_back(std::make_unique<Client>(port));
        ASSERT_EQ(watchers.back()->Ask("watch"), "ok");
    }
    Client holder(port);
    const auto keyed = Clock::now();
    ASSERT_EQ(holder.Ask("tx"), "ok");
    for (const std::unique_ptr<Client> &watcher : watchers) {
        EXPECT_TRUE(Eventually(
            [&] { return watcher->ReadLine(100ms).ends_with("transmitting=yes holder=other"); }));
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    for (size_t index = 0; index < watchers.size(); ++index) {
        const std::vector<std::string> lines = LinesUntilTheEnd(*watchers[index], HangLimit);
        const std::vector<std::string> expected = {
            "event frame RX0;", "event state frequency=none mode=none transmitting=no holder=none",
            Stopping("SIGTERM"), Closed};
        EXPECT_EQ(Collapsed(lines), Collapsed(expected)) << "watcher " << index + 1;
    }
    // The line drained into the pseudo-terminal; the radio reads it at its pace.
    line.WaitForFrameAfter(keyed, Receive, ReplyLimit);
    EXPECT_EQ(line.LastFrame(), Receive);
}

}  // namespace
