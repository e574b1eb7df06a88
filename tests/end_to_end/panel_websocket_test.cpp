// SPDX-License-Identifier: MIT
// The line protocol over the front panel's WebSocket, beside the line port:
// one reply a message and in order, the one holder of the key whichever
// port it came by, the stop, and watch with its events on both ports,
// down to the watcher that never reads.
#include <array>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "end_to_end/loopback_clients.h"
#include "end_to_end/panel_server.h"
#include "net/protocol_text.h"
#include "row_name.h"

namespace {

using namespace std::chrono_literals;
using radiohost::testing::Closed;
using radiohost::testing::CloseMessage;
using radiohost::testing::Eventually;
using radiohost::testing::LineClient;
using radiohost::testing::NoReply;
using radiohost::testing::Opcode;
using radiohost::testing::PanelServe;
using radiohost::testing::PrintTo;
using radiohost::testing::WebSocketClient;

const std::string NothingTuned = "ok frequency=none mode=none transmitting=no";
const std::string Refused = "error the transmitter is keyed by another client; nothing was sent";
const std::string Keyed = "FA00014250000;MD2;TX0;";
const std::string TooLong = "error the line is longer than 256 bytes";

// ---- One client of either port, as the tests drive it.

enum class Port { Line, Web };

std::string PortName(Port port) {
    return port == Port::Line ? "Line" : "Web";
}

void PrintTo(Port port, std::ostream *out) {
    *out << PortName(port);
}

class Peer {
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    virtual ~Peer() = default;

    virtual void Send(const std::string &request) = 0;
    // The next reply or event; NoReply or Closed instead.
    virtual std::string Next(std::chrono::milliseconds limit = 5s) = 0;
    // The end a client makes of its own accord: quit on the line, the close
    // handshake on the WebSocket; the server's answer to it.
    virtual std::string EndPolitely() = 0;
    virtual radiohost::testing::LoopbackSocket &Socket() = 0;

    std::string Ask(const std::string &request) {
        Send(request);
        return Next();
    }
    // The next messages, as many as expected.
    std::vector<std::string> Take(size_t count) {
        std::vector<std::string> messages;
        while (messages.size() < count) {
            messages.push_back(Next());
            if (messages.back() == NoReply || messages.back() == Closed) {
                break;
            }
        }
        return messages;
    }
};

class LinePeer final : public Peer {
public:
    explicit LinePeer(uint16_t port, int receiveBuffer) : client_(port, receiveBuffer) {}
    void Send(const std::string &request) override { client_.Send(request + "\n"); }
    std::string Next(std::chrono::milliseconds limit) override { return client_.ReadLine(limit); }
    std::string EndPolitely() override { return Ask("quit"); }
    radiohost::testing::LoopbackSocket &Socket() override { return client_.Socket(); }

private:
    LineClient client_;
};

class WebPeer final : public Peer {
public:
    explicit WebPeer(uint16_t port, int receiveBuffer) : client_(port, receiveBuffer) {}
    void Send(const std::string &request) override { client_.SendText(request); }
    std::string Next(std::chrono::milliseconds limit) override {
        return client_.ReadMessage(limit);
    }
    std::string EndPolitely() override {
        client_.SendClose();
        std::string answer = client_.ReadMessage();
        EXPECT_EQ(client_.ReadMessage(), Closed);
        return answer;
    }
    radiohost::testing::LoopbackSocket &Socket() override { return client_.Socket(); }

private:
    WebSocketClient client_;
};

class BothPorts : public PanelServe {
protected:
    // receiveBuffer: a small one makes a client that does not read back up
    // what the server sends it soon.
    std::unique_ptr<Peer> Connect(Port port, int receiveBuffer = 0) const {
        if (port == Port::Line) {
            return std::make_unique<LinePeer>(linePort_, receiveBuffer);
        }
        return std::make_unique<WebPeer>(panelPort_, receiveBuffer);
    }
};

// ---- Requests over the WebSocket, one message each.

struct Message {
    Opcode opcode;
    std::string payload;
};

Message Text(std::string payload) {
    return {Opcode::Text, std::move(payload)};
}

struct MessagesCase {
    const char *name;
    std::vector<Message> messages;  // sent at once, before any reply is read
    std::vector<std::string> replies;
    std::string line;  // all the radio's line carries
};

const std::string Longest = "#" + std::string(255, 'x');

const std::vector<MessagesCase> MessagesCases = {
    {"TuneTransmitReceive",
     {Text("status"), Text("tune 14250000 1"), Text("tx"), Text("rx"), Text("status")},
     {NothingTuned, "ok", "ok", "ok", "ok frequency=14250000 mode=1 transmitting=no"},
     "FA00014250000;MD2;TX0;RX0;"},
    {"LineEndsAllowed", {Text("status\n"), Text("status\r\n")}, {NothingTuned, NothingTuned}, ""},
    {"UnknownRequest",
     {Text("key"), Text("status")},
     {"error unknown request \"key\"; requests: " + std::string(radiohost::RequestUsages),
      NothingTuned},
     ""},
    {"BadArgumentSendsNothing",
     {Text("tune 14.25 1"), Text("status")},
     {"error frequency \"14.25\" is not a whole number of hertz", NothingTuned},
     ""},
    {"TwoLinesInOneMessage",
     {Text("tune 14250000 1\ntx"), Text("status")},
     {"error the line holds a control byte (0x0A)", NothingTuned},
     ""},
    {"CommentsAndBlanksGetNoReply",
     {Text("# tune 14250000 1"), Text(""), Text("\n"), Text("status")},
     {NothingTuned},
     ""},
    {"LongestLineIsALine",
     {Text(Longest), Text(Longest + "\n"), Text(Longest + "\r\n"), Text("status")},
     {NothingTuned},
     ""},
    {"LineOneByteTooLongEndsTheClient",
     {Text(Longest + "x"), Text("tune 14250000 1")},
     {TooLong, CloseMessage(1000), Closed},
     ""},
    // However long, the same reply as any line too long, then the close.
    {"MessageFarTooLongEndsTheClient",
     {Text(std::string(5000, '#')), Text("tune 14250000 1")},
     {TooLong, CloseMessage(1000), Closed},
     ""},
    {"BinaryMessage",
     {{Opcode::Binary, "tune 14250000 1"}, Text("status")},
     {"error a request is a text message, not binary", NothingTuned},
     ""},
    {"Quit", {Text("quit"), Text("tune 14250000 1")}, {"ok", CloseMessage(1000), Closed}, ""},
};

class WebSocketMessages : public PanelServe, public testing::WithParamInterface<MessagesCase> {};

TEST_P(WebSocketMessages, GetOneReplyEachInOrder) {
    const MessagesCase &row = GetParam();
    StartServer();
    WebSocketClient client(panelPort_);
    for (const Message &message : row.messages) {
        // A server that has closed may not take them all.
        (void)client.Socket().TrySend(
            radiohost::testing::ClientFrame(message.opcode, message.payload));
    }
    std::vector<std::string> replies;
    while (replies.size() < row.replies.size()) {
        replies.push_back(client.ReadMessage());
        if (replies.back() == Closed || replies.back() == NoReply) {
            break;
        }
    }
    EXPECT_EQ(replies, row.replies);
    EXPECT_EQ(port_.AfterQuiet(200ms), row.line);
}

INSTANTIATE_TEST_SUITE_P(Table, WebSocketMessages, testing::ValuesIn(MessagesCases),
                         RowName<MessagesCase>);

// ---- One holder of the key, whichever port keyed it.

enum class Ending { Quit, Politely, Close, Reset };

struct HolderCase {
    const char *name;
    Port holder;  // the other client is on the other port
    Ending ending;
};

class HolderAcrossPorts : public BothPorts, public testing::WithParamInterface<HolderCase> {};

TEST_P(HolderAcrossPorts, IsTheOnlyOneToDriveAndReceiveFollowsItsEnd) {
    const HolderCase &row = GetParam();
    StartServer();
    std::unique_ptr<Peer> holder = Connect(row.holder);
    std::unique_ptr<Peer> other = Connect(row.holder == Port::Line ? Port::Web : Port::Line);
    ASSERT_EQ(holder->Ask("tune 14250000 1"), "ok");
    ASSERT_EQ(holder->Ask("tx"), "ok");
    EXPECT_EQ(port_.WaitFor(Keyed), Keyed);

    EXPECT_EQ(other->Ask("tx"), Refused);
    EXPECT_EQ(other->Ask("tune 7074000 1"), Refused);
    EXPECT_EQ(other->Ask("rx"), Refused);
    EXPECT_EQ(other->Ask("status"), "ok frequency=14250000 mode=1 transmitting=yes");
    EXPECT_EQ(port_.AfterQuiet(100ms), Keyed);
    port_.Forget();

    switch (row.ending) {
        // Once the server has answered the goodbye, the holder is gone: the
        // other's next request finds the key free.
        case Ending::Quit: EXPECT_EQ(holder->Ask("quit"), "ok"); break;
        case Ending::Politely:
            EXPECT_EQ(holder->EndPolitely(), row.holder == Port::Web ? CloseMessage(1000) : "ok");
            break;
        // The other's request may come first: it waits for Receive.
        case Ending::Close:
            holder->Socket().Close();
            EXPECT_EQ(port_.WaitFor("RX0;"), "RX0;");
            break;
        case Ending::Reset:
            holder->Socket().Reset();
            EXPECT_EQ(port_.WaitFor("RX0;"), "RX0;");
            break;
    }
    EXPECT_EQ(other->Ask("tune 7074000 1"), "ok");
    EXPECT_EQ(other->Ask("status"), "ok frequency=7074000 mode=1 transmitting=no");
    EXPECT_EQ(port_.WaitFor("RX0;FA00007074000;"), "RX0;FA00007074000;");
    EXPECT_TRUE(ErrShows("while holding the transmitter; it was put back to receive"))
        << server_->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HolderAcrossPorts,
    testing::Values(HolderCase{"WebSocketSendsQuit", Port::Web, Ending::Quit},
                    HolderCase{"WebSocketClosesPolitely", Port::Web, Ending::Politely},
                    HolderCase{"WebSocketsConnectionCloses", Port::Web, Ending::Close},
                    HolderCase{"WebSocketsConnectionResets", Port::Web, Ending::Reset},
                    HolderCase{"LineClientQuits", Port::Line, Ending::Quit},
                    HolderCase{"LineClientCloses", Port::Line, Ending::Close},
                    HolderCase{"LineClientResets", Port::Line, Ending::Reset}),
    RowName<HolderCase>);

// ---- The stop.

struct StopCase {
    const char *name;
    int signal;
    const char *reason;
};

class PanelStopped : public BothPorts, public testing::WithParamInterface<StopCase> {};

TEST_P(PanelStopped, TellsEveryClientOnBothPortsLastAndUnkeys) {
    const StopCase &row = GetParam();
    StartServer();
    std::unique_ptr<Peer> holder = Connect(Port::Web);
    std::unique_ptr<Peer> lineWatcher = Connect(Port::Line);
    std::unique_ptr<Peer> webWatcher = Connect(Port::Web);
    ASSERT_EQ(holder->Ask("tune 14250000 1"), "ok");
    ASSERT_EQ(holder->Ask("tx"), "ok");
    for (Peer *watcher : {lineWatcher.get(), webWatcher.get()}) {
        ASSERT_EQ(watcher->Ask("watch"), "ok");
        ASSERT_EQ(watcher->Take(2).back(),
                  "event state frequency=14250000 mode=1 transmitting=yes holder=other");
    }
    ASSERT_EQ(port_.WaitFor(Keyed), Keyed);
    port_.Forget();

    server_->Signal(row.signal);
    const std::string stopping =
        std::string("error the server is stopping (stopped by ") + row.reason + ")";
    for (Peer *web : {holder.get(), webWatcher.get()}) {
        std::vector<std::string> messages;
        do {
            messages.push_back(web->Next());
        } while (messages.back() != Closed && messages.back() != NoReply);
        ASSERT_GE(messages.size(), 3U);
        EXPECT_EQ(std::vector(messages.end() - 3, messages.end()),
                  (std::vector<std::string>{stopping, CloseMessage(1000), Closed}));
    }
    std::vector<std::string> lines;
    do {
        lines.push_back(lineWatcher->Next());
    } while (lines.back() != Closed && lines.back() != NoReply);
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(std::vector(lines.end() - 2, lines.end()),
              (std::vector<std::string>{stopping, Closed}));
    EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    EXPECT_EQ(port_.AfterQuiet(100ms), "RX0;");
}

INSTANTIATE_TEST_SUITE_P(Table, PanelStopped,
                         testing::Values(StopCase{"Terminate", SIGTERM, "SIGTERM"},
                                         StopCase{"Interrupt", SIGINT, "SIGINT"},
                                         StopCase{"HangUp", SIGHUP, "SIGHUP"}),
                         RowName<StopCase>);

// ---- watch, on both ports, with the other client on either.

struct WatchCase {
    Port watcher;
    Port other;
    std::string name;
};

std::vector<WatchCase> EveryPairOfPorts() {
    std::vector<WatchCase> rows;
    for (const Port watcher : {Port::Line, Port::Web}) {
        for (const Port other : {Port::Line, Port::Web}) {
            rows.push_back(
                {watcher, other, "WatcherOn" + PortName(watcher) + "OtherOn" + PortName(other)});
        }
    }
    return rows;
}

std::string State(const std::string &words, const std::string &holder) {
    return "event state frequency=14250000 mode=1 " + words + " holder=" + holder;
}

class Watch : public BothPorts, public testing::WithParamInterface<WatchCase> {};

TEST_P(Watch, TellsTheLineEveryFrameAndEachChangeOfState) {
    const WatchCase &row = GetParam();
    StartServer();
    std::unique_ptr<Peer> watcher = Connect(row.watcher);
    std::unique_ptr<Peer> other = Connect(row.other);
    using Messages = std::vector<std::string>;

    watcher->Send("watch");
    EXPECT_EQ(watcher->Take(3),
              (Messages{"ok", "event line " + port_.Path(),
                        "event state frequency=none mode=none transmitting=no holder=none"}));

    ASSERT_EQ(other->Ask("tune 14250000 1"), "ok");
    EXPECT_EQ(watcher->Take(3), (Messages{"event frame FA00014250000;", "event frame MD2;",
                                          State("transmitting=no", "none")}));
    // Frames without a change of state: no state event.
    ASSERT_EQ(other->Ask("tune 14250000 1"), "ok");
    EXPECT_EQ(watcher->Next(), "event frame FA00014250000;");

    ASSERT_EQ(other->Ask("tx"), "ok");
    EXPECT_EQ(watcher->Take(2), (Messages{"event frame TX0;", State("transmitting=yes", "other")}));
    // A refused request sends nothing, and changes nothing.
    watcher->Send("tx");
    watcher->Send("status");
    EXPECT_EQ(watcher->Take(2),
              (Messages{Refused, "ok frequency=14250000 mode=1 transmitting=yes"}));

    ASSERT_EQ(other->Ask("rx"), "ok");
    EXPECT_EQ(watcher->Take(2), (Messages{"event frame RX0;", State("transmitting=no", "none")}));

    // The watcher's own request: its reply, then its events.
    watcher->Send("tx");
    EXPECT_EQ(watcher->Take(3),
              (Messages{"ok", "event frame TX0;", State("transmitting=yes", "you")}));
    ASSERT_EQ(other->Ask("status"), "ok frequency=14250000 mode=1 transmitting=yes");
    EXPECT_EQ(watcher->Ask("status"), "ok frequency=14250000 mode=1 transmitting=yes");
    watcher->Send("rx");
    EXPECT_EQ(watcher->Take(3),
              (Messages{"ok", "event frame RX0;", State("transmitting=no", "none")}));

    // The key goes back when its holder goes.
    ASSERT_EQ(other->Ask("tx"), "ok");
    EXPECT_EQ(watcher->Take(2), (Messages{"event frame TX0;", State("transmitting=yes", "other")}));
    other->Socket().Close();
    EXPECT_EQ(watcher->Take(2), (Messages{"event frame RX0;", State("transmitting=no", "none")}));
    EXPECT_EQ(watcher->Ask("status"), "ok frequency=14250000 mode=1 transmitting=no");
}

INSTANTIATE_TEST_SUITE_P(Table, Watch, testing::ValuesIn(EveryPairOfPorts()), RowName<WatchCase>);

// ---- A watcher that never reads.

class WatcherThatNeverReads : public BothPorts, public testing::WithParamInterface<Port> {};

std::string PortRowName(const testing::TestParamInfo<Port> &row) {
    return PortName(row.param);
}

// Many tunes from one client, with a watcher on each port that reads:
// the one that does not read is dropped once its events pass the bound on
// what is left unread, and the others go on as before.
TEST_P(WatcherThatNeverReads, IsDroppedAndTheOthersGoOn) {
    StartServer();
    std::unique_ptr<Peer> sleeper = Connect(GetParam(), 4096);
    ASSERT_EQ(sleeper->Ask("watch"), "ok");
    std::unique_ptr<Peer> lineWatcher = Connect(Port::Line);
    std::unique_ptr<Peer> webWatcher = Connect(Port::Web);
    for (Peer *watcher : {lineWatcher.get(), webWatcher.get()}) {
        ASSERT_EQ(watcher->Ask("watch"), "ok");
        ASSERT_EQ(watcher->Take(2).size(), 2U);
    }
    // The mode goes out once; from then on each tune is a frequency and a
    // new state.
    LineClient tuner(linePort_);
    ASSERT_EQ(tuner.Ask("tune 7074000 1"), "ok");
    for (Peer *watcher : {lineWatcher.get(), webWatcher.get()}) {
        ASSERT_EQ(watcher->Take(3).size(), 3U);
    }

    const std::string dropped = "(127.0.0.1:" + std::to_string(sleeper->Socket().LocalPort()) +
                                ") was dropped: it left more than 65536 bytes of replies unread";
    constexpr size_t Batch = 50;
    const std::array<std::string, 2> frequencies = {"14250000", "7074000"};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int batches = 0;
    size_t eventBytes = 0;  // what the one that does not read was sent meanwhile
    while (server_->Err().find(dropped) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::string requests;
        for (size_t tune = 0; tune < Batch; ++tune) {
            requests += "tune " + frequencies[tune % 2] + " 1\n";
        }
        tuner.Send(requests);
        for (size_t tune = 0; tune < Batch; ++tune) {
            ASSERT_EQ(tuner.ReadLine(), "ok");
        }
        for (Peer *watcher : {lineWatcher.get(), webWatcher.get()}) {
            const std::vector<std::string> events = watcher->Take(2 * Batch);
            ASSERT_EQ(events.size(), 2U * Batch);
            if (watcher == lineWatcher.get()) {
                for (const std::string &event : events) {
                    eventBytes += event.size() + 1;
                }
            }
            ASSERT_EQ(events.back(),
                      "event state frequency=7074000 mode=1 transmitting=no holder=none");
        }
        ++batches;
    }
    EXPECT_TRUE(ErrShows(dropped)) << "after " << batches << " batches of " << Batch << " tunes:\n"
                                   << server_->Err();
    // The bound, and what the kernel holds on both sides: not megabytes.
    EXPECT_LE(eventBytes, 4U * 65536U) << "events sent before the drop";

    // What was sent before the drop can still be read, then the end (in the
    // middle of an event, maybe: the server cut it off).
    std::string last;
    while (!(last = sleeper->Next()).starts_with(Closed) && last != NoReply) {
    }
    EXPECT_TRUE(last.starts_with(Closed)) << last;
    EXPECT_EQ(tuner.Ask("tune 14250000 1"), "ok");
    for (Peer *watcher : {lineWatcher.get(), webWatcher.get()}) {
        EXPECT_EQ(watcher->Take(2),
                  (std::vector<std::string>{
                      "event frame FA00014250000;",
                      "event state frequency=14250000 mode=1 transmitting=no holder=none"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WatcherThatNeverReads, testing::Values(Port::Line, Port::Web),
                         PortRowName);

// ---- The WebSocket's edges.

// A program may send its first frames in the same write as its handshake,
// before the server's answer.
TEST_F(PanelServe, FramesSentWithTheHandshakeAreRun) {
    StartServer();
    radiohost::testing::LoopbackSocket socket(panelPort_);
    socket.Send(radiohost::testing::UpgradeRequest(PanelHost(), std::nullopt) +
                radiohost::testing::ClientFrame(Opcode::Text, "tune 14250000 1") +
                radiohost::testing::ClientFrame(Opcode::Text, "status"));
    const radiohost::testing::HttpResponse response = radiohost::testing::ReadResponseHead(socket);
    ASSERT_EQ(response.status, 101);
    const std::string replies =
        std::string("\x81\x02ok") + "\x81\x2C" + "ok frequency=14250000 mode=1 transmitting=no";
    EXPECT_TRUE(Eventually([&] {
        socket.ReadMore(std::chrono::steady_clock::now() + 10ms);
        return socket.Unread().size() >= replies.size();
    }));
    EXPECT_EQ(socket.Unread(), replies);
    EXPECT_EQ(port_.WaitFor("FA00014250000;MD2;"), "FA00014250000;MD2;");
}

// RFC 6455, 7.4: no close code is 5000 or above; the connection is failed
// with 1002, and a holder's key given back.
TEST_F(PanelServe, CloseWithACodeThatIsNoneFailsTheConnectionWith1002) {
    StartServer();
    WebSocketClient client(panelPort_);
    client.SendText("tx");
    ASSERT_EQ(client.ReadMessage(), "ok");
    client.Send(Opcode::Close, std::string_view("\x13\x88", 2));
    EXPECT_EQ(client.ReadMessage(), CloseMessage(1002));
    EXPECT_EQ(client.ReadMessage(), Closed);
    EXPECT_EQ(port_.WaitFor("TX0;RX0;"), "TX0;RX0;");
}

// The close frame ends the client at once, though the browser may keep the
// connection open for long after: the key does not wait for it.
TEST_F(PanelServe, CloseFrameEndsTheHolderBeforeTheConnectionCloses) {
    StartServer();
    WebSocketClient client(panelPort_);
    client.SendText("tx");
    ASSERT_EQ(client.ReadMessage(), "ok");
    client.SendClose();
    // Neither read nor closed: the connection stays as the browser left it.
    EXPECT_EQ(port_.WaitFor("TX0;RX0;"), "TX0;RX0;");
    EXPECT_TRUE(ErrShows("closed its connection while holding the transmitter")) << server_->Err();
}

// A browser that vanished answers no ping: after twice the ping's 10 s its
// WebSocket ends, and it gives the key back. A connection of the panel's
// port that sends no request head is closed after 30 s. One test waits
// for both.
TEST_F(PanelServe, SilentWebSocketAndSilentRequestEndInTime) {
    StartServer();
    WebSocketClient silent(panelPort_);
    silent.SendText("tx");
    radiohost::testing::LoopbackSocket noHead(panelPort_);
    const auto began = std::chrono::steady_clock::now();
    // Nothing read from here on: no pong.
    EXPECT_EQ(port_.WaitFor("TX0;RX0;", 30s), "TX0;RX0;");
    const auto keyBack = std::chrono::steady_clock::now() - began;
    EXPECT_GE(keyBack, 15s);
    EXPECT_LE(keyBack, 27s);
    EXPECT_TRUE(ErrShows("went silent: no answer to a ping within 10 s")) << server_->Err();
    EXPECT_EQ(noHead.ReadToEnd(20s), "");
    const auto headEnd = std::chrono::steady_clock::now() - began;
    EXPECT_GE(headEnd, 25s);
    EXPECT_LE(headEnd, 40s);
}

}  // namespace
