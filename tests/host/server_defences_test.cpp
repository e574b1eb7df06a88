// SPDX-License-Identifier: MIT
// What radiohost serve holds out against, with a recording radio behind it:
// a web page that posts to the line port, a client that sends half a line
// and nothing more, a crowd of refused connections, and a process out of
// descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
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
using radiohost::testing::RunningServer;
using radiohost::testing::TestClient;

// --- HTTP on the line port ---

// A browser's request carries the page's lines in its body: none may run.
struct HttpCase {
    const char *name;
    std::string sent;
};

const HttpCase HttpCases[] = {
    {"post_request_line", "POST / HTTP/1.1\r\nHost: x\r\n\r\ntune 7000000 1\ntx\n"},
    {"header_first", "Origin: x\r\n\r\ntune 7000000 1\ntx\n"},
    {"get_with_bare_lf", "GET /?tx HTTP/1.0\nHost: radio\n\ntx\n"},
};

class HttpOnTheLinePort : public testing::TestWithParam<HttpCase> {};

TEST_P(HttpOnTheLinePort, ClosesWithNothingRunAndOneNote) {
    const HttpCase &row = GetParam();
    RunningServer server;
    std::string name;
    {
        TestClient page(server.Port());
        name = page.Name(1);
        ASSERT_TRUE(page.Send(row.sent));
        const std::string replies = page.ReadToEnd();
        EXPECT_TRUE(replies.empty() ||
                    (replies.starts_with("error ") && std::ranges::count(replies, '\n') == 1 &&
                     replies.ends_with('\n')))
            << "more than one error line: " << replies;
    }
    ASSERT_TRUE(server.radio.WaitFor("1 gone"));
    TestClient other(server.Port());
    EXPECT_EQ(other.Ask("status"), "ok status\n");
    EXPECT_EQ(server.Stop(), 0);

    const std::vector<std::string> fromPage = server.radio.EventsOf("1 ");
    ASSERT_EQ(fromPage.size(), 1u) << "a request of the page reached the radio";
    EXPECT_TRUE(fromPage.front().starts_with("1 gone: sent an HTTP request")) << fromPage.front();
    const std::vector<std::string> notes = LinesWith(server.Errors(), "sent an HTTP request");
    ASSERT_EQ(notes.size(), 1u) << server.Errors();
    EXPECT_NE(notes.front().find(name), std::string::npos) << notes.front();
    EXPECT_NE(notes.front().find("a web page may be trying to reach the radio"), std::string::npos)
        << notes.front();
}

INSTANTIATE_TEST_SUITE_P(Table, HttpOnTheLinePort, testing::ValuesIn(HttpCases), RowName<HttpCase>);

// --- Half a line and nothing more ---

TEST(HalfLine, ClientSilentInTheMiddleOfALineIsDroppedAndAnIdleOneStays) {
    RunningServer server;
    TestClient halfway(server.Port());
    TestClient idle(server.Port());
    EXPECT_EQ(idle.Ask("status"), "ok status\n");
    const std::string halfwayName = halfway.Name(1);
    ASSERT_TRUE(halfway.Send("sta"));

    // Ten seconds of silence, within the client's own wait.
    EXPECT_EQ(halfway.ReadToEnd(), "error the line was not finished within 10 s\n");
    const std::string how = "was dropped: it sent part of a line and nothing more for 10 s";
    EXPECT_EQ(server.radio.EventsOf("1 "), std::vector<std::string>{"1 gone: " + how});
    EXPECT_EQ(idle.Ask("status"), "ok status\n");
    EXPECT_EQ(server.radio.EventsOf("2 gone"), std::vector<std::string>{});
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(LinesWith(server.Errors(), "sent part of a line"),
              std::vector<std::string>{"radiohost: " + halfwayName + " " + how});
}

// --- Refusals for too many clients ---

// Counts the refusals the notes account for: each note is one, and says how
// many more were refused since the one before.
size_t RefusalsNoted(const std::vector<std::string> &notes) {
    size_t refused = 0;
    for (const std::string &note : notes) {
        refused += 1;
        const size_t more = note.find(" more refused since the last note");
        if (more != std::string::npos) {
            const size_t number = note.rfind(' ', more - 1) + 1;
            refused += std::stoul(note.substr(number, more - number));
        }
    }
    return refused;
}

TEST(RefusalNotes, AtMostOneASecondNamingTheCountAndTheLongestIdle) {
    constexpr size_t Refused = 10;
    ServerOptions options;
    options.maxClients = 2;
    RunningServer server(options);
    TestClient longestIdle(server.Port());
    TestClient busy(server.Port());
    EXPECT_EQ(busy.Ask("status"), "ok status\n");
    const std::string idleName = longestIdle.Name(1);

    const auto began = std::chrono::steady_clock::now();
    for (size_t index = 0; index < Refused; ++index) {
        TestClient refused(server.Port());
        EXPECT_EQ(refused.ReadToEnd(), "error too many clients (2 connected); try again later\n");
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // One more after a pause: its note accounts for those not noted.
    std::this_thread::sleep_for(1100ms);
    {
        TestClient last(server.Port());
        EXPECT_EQ(last.ReadToEnd(), "error too many clients (2 connected); try again later\n");
    }
    EXPECT_EQ(server.Stop(), 0);

    const std::vector<std::string> notes = LinesWith(server.Errors(), "refused");
    ASSERT_FALSE(notes.empty());
    // However busy the machine, no more than one note per second began.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_LE(notes.size(), static_cast<size_t>(seconds) + 2) << server.Errors();
    EXPECT_EQ(RefusalsNoted(notes), Refused + 1) << server.Errors();
    const std::string names = ": too many clients (2 connected; the longest idle, " + idleName +
                              ", has sent nothing for ";
    for (const std::string &note : notes) {
        EXPECT_NE(note.find(names), std::string::npos) << note;
    }
}

// --- Slots that a page cannot hold ---

// A page's preconnects open connections that send nothing: when the server
// is full, the oldest of them gives its slot to a new connection; a client
// that has spoken keeps its own.
TEST(Slots, ASilentConnectionGivesItsSlotToANewOneAndASpeakerKeepsIts) {
    ServerOptions options;
    options.maxClients = 2;
    RunningServer server(options);
    TestClient silent(server.Port());
    TestClient speaker(server.Port());
    EXPECT_EQ(speaker.Ask("status"), "ok status\n");
    const std::string silentName = silent.Name(1);
    // Younger than the bound, the silent one keeps its slot.
    {
        TestClient early(server.Port());
        EXPECT_EQ(early.ReadToEnd(), "error too many clients (2 connected); try again later\n");
    }
    std::this_thread::sleep_for(2100ms);
    TestClient newcomer(server.Port());
    EXPECT_EQ(newcomer.Ask("status"), "ok status\n");
    EXPECT_EQ(silent.ReadToEnd(),
              "error the server is full, and this connection sent nothing for 2 s: its slot went "
              "to a new one\n");
    EXPECT_EQ(speaker.Ask("status"), "ok status\n");
    // Both that remain have spoken: the next is refused.
    {
        TestClient refused(server.Port());
        EXPECT_EQ(refused.ReadToEnd(), "error too many clients (2 connected); try again later\n");
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(LinesWith(server.Errors(), "a new connection needed its slot"),
              std::vector<std::string>{"radiohost: " + silentName +
                                       " was dropped: it had sent nothing for 2 s or more, and a "
                                       "new connection needed its slot"});
}

// --- A flood of refusals ---

// The notes of one kind account for every refusal of that kind: each note
// is one, and adds those left out since the one before; the stop notes the
// rest.
size_t AccountedFor(const std::vector<std::string> &notes) {
    constexpr std::string_view Prefix = "radiohost: ";
    size_t refused = 0;
    for (const std::string &note : notes) {
        const std::string text = note.substr(Prefix.size());
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) != 0) {
            refused += std::stoul(text);  // the stop's note: the count alone
            continue;
        }
        refused += 1;
        const size_t more = text.find(" more refused since the last note");
        if (more != std::string::npos) {
            const size_t number = text.rfind(' ', more - 1) + 1;
            refused += std::stoul(text.substr(number, more - number));
        }
    }
    return refused;
}

TEST(Flood, BytesThatAreNotTheProtocolAreNotedAtMostOnceASecondAndAllCounted) {
    constexpr size_t Connections = 60;
    RunningServer server;
    const std::string handshake("\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03\ntx\n", 14);
    const auto began = std::chrono::steady_clock::now();
    for (size_t index = 0; index < Connections; ++index) {
        TestClient page(server.Port());
        ASSERT_TRUE(page.Send(handshake));
        EXPECT_EQ(page.ReadToEnd(), "error the line holds a control byte (0x16)\n");
    }
    const auto took = std::chrono::steady_clock::now() - began;
    TestClient other(server.Port());
    EXPECT_EQ(other.Ask("status"), "ok status\n");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(server.radio.EventsOf(std::to_string(Connections + 1) + " status").size() == 1);
    for (const std::string &event : server.radio.Events()) {
        EXPECT_EQ(event.find(" tx"), std::string::npos) << "a TLS handshake ran a request";
    }
    const std::vector<std::string> notes =
        LinesWith(server.Errors(), "bytes that are not the line protocol");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_LE(notes.size(), static_cast<size_t>(seconds) + 3) << server.Errors();
    EXPECT_EQ(AccountedFor(notes), Connections) << server.Errors();
}

// --- Out of descriptors ---

// The lowest descriptor number free now: with the limit set to it, the
// process can open nothing more.
int LowestFreeDescriptor() {
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
    }
    return probe;
}

// Lowers the process's limit of open descriptors, and puts it back whatever
// happens.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    ~DescriptorLimit() { Restore(); }

    [[nodiscard]] bool Lowered() const { return lowered_; }

    void Restore() {
        if (lowered_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
            lowered_ = false;
        }
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

TEST(FailedAccept, IsNotedAndAcceptingGoesOnOnceDescriptorsAreFree) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe to test memory), and "
                    "fail for want of one; the build without them runs this test";
#endif
    RunningServer server;
    // The server is serving before descriptors run out.
    ASSERT_TRUE(server.radio.WaitFor("start"));
    {
        TestClient first(server.Port());
        EXPECT_EQ(first.Ask("status"), "ok status\n");
    }
    // The client's own socket is made while there are descriptors to spare.
    const int socket = TestClient::OpenSocket();
    const int lowest = LowestFreeDescriptor();
    ASSERT_GE(lowest, 0);
    DescriptorLimit limit(static_cast<rlim_t>(lowest));
    ASSERT_TRUE(limit.Lowered());
    TestClient client(socket, server.Port());
    const bool noted = server.WaitForNote("radiohost: cannot accept a connection: ");
    limit.Restore();
    ASSERT_TRUE(noted) << server.ErrorsSoFar();

    EXPECT_EQ(client.Ask("status"), "ok status\n");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.radio.EventsOf("2 status"), std::vector<std::string>{"2 status"});
}

}  // namespace
