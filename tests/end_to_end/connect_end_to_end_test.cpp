// SPDX-License-Identifier: MIT
// radiohost --connect as a user runs it, against a scripted server on
// loopback: what it sends, what it prints, how each run ends, and that a
// stop ends its waits and closes the connection (which is what makes the
// real server unkey a transmitter this client keyed).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/radiohost_process.h"
#include "host/scripted_server.h"
#include "net/protocol_text.h"
#include "row_name.h"

namespace {

using namespace std::chrono_literals;
using radiohost::testing::Answer;
using radiohost::testing::CloseWithout;
using radiohost::testing::FreePort;
using radiohost::testing::PrintTo;
using radiohost::testing::RadiohostProcess;
using radiohost::testing::Reply;
using radiohost::testing::ScriptedServer;
using radiohost::testing::Unasked;
using radiohost::testing::UnaskedThenClose;

std::string Replaced(std::string text, const std::string &placeholder, const std::string &value) {
    // The next search starts at at + value.size(), which skips the value just inserted rather than
    // the placeholder it replaced.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// Counts '\n' bytes, so a last line without a newline is not counted. The tests use it to require
// exactly one line on standard error: "radiohost: x\n" gives 1.
size_t LineCount(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- One run against a scripted server: what the server read, what the
// client printed, its message and its exit status.

struct ClientCase {
    // The row's name; RowName turns it into the test's name.
    const char *name;
    // Appended after "--connect" and the server's address. When the list is empty, the requests
    // come from input instead, and the rows expect a numbered "line N:" message for a bad input
    // line.
    std::vector<std::string> requests;  // after --connect ADDRESS:PORT; none: from input
    // Written to the client's standard input, which is then closed before the test waits for the
    // exit.
    std::string input;
    // The replies the ScriptedServer plays, in order, to the lines it reads.
    std::vector<Reply> script;
    // The exit status the client must end with: 0 for a run that went as asked, 1 for any failure
    // in these rows.
    int status;
    // The whole of standard output, compared exactly. The first row shows a reply ending in "\r\n"
    // printed with "\n" alone, and a reply split over two writes printed as one line.
    std::string out;
    std::string message;            // part of the one line of standard error; {address} for
                                    // the server's; "" for no message
    std::vector<std::string> sent;  // every line the server read
};

// A parameterized fixture with no state of its own. Each row of ClientCase is one run.
class ConnectRun : public testing::TestWithParam<ClientCase> {};

// The order matters. Input is written and closed, the client's exit is awaited, and then the
// server's end. Only after that is server.Lines() complete enough to compare.
TEST_P(ConnectRun, SendsPrintsAndEndsAsScripted) {
    const ClientCase &row = GetParam();
    // The server is created first so that its address can go on the client's command line.
    ScriptedServer server(row.script);
    std::vector<std::string> arguments{"--connect", server.Address()};
    arguments.insert(arguments.end(), row.requests.begin(), row.requests.end());
    RadiohostProcess client(arguments);
    client.Write(row.input);
    client.CloseInput();
    // Standard error is printed alongside a wrong status so that the client's own message explains
    // it.
    EXPECT_EQ(client.Wait(), row.status) << client.Err();
    // Waits until the server has finished its script, so no line the client sent is still unread
    // when Lines() is compared.
    server.WaitForEnd();

    EXPECT_EQ(server.Lines(), row.sent);
    EXPECT_EQ(client.Out(), row.out);
    // An empty message means standard error must be empty. Otherwise the expected text only has to
    // appear inside its single line.
    if (row.message.empty()) {
        EXPECT_EQ(client.Err(), "");
    } else {
        // The "{address}" placeholder becomes the scripted server's actual address before the
        // search.
        const std::string message = Replaced(row.message, "{address}", server.Address());
        EXPECT_NE(client.Err().find(message), std::string::npos) << client.Err();
        // Exactly one newline is required, so the client reports its failure once and prints
        // nothing else to standard error.
        EXPECT_EQ(LineCount(client.Err()), 1U) << client.Err();
    }
}

// 5000 bytes, which is more than the 4096-byte limit the messages name. In
// EndlessLineWithoutAnEnd, forty of these, 200000 bytes, arrive with no newline at all, so the
// client must give up before any line ends.
const std::string TooLong(5000, 'x');

// The rows cover normal runs, error replies, early closes, lines that are too long or malformed,
// input lines, surplus lines and the stopping line. In the first row, "014250000" is sent as "tune
// 14250000 1", so requests are normalised before they are sent. In every failing row, sent stops
// at the request whose reply failed.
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
            {"tx", "rx"}},
        // Replies are matched to requests by order alone: a line more is
        // never the next request's reply.
        ClientCase{"SurplusLinesAreNotTakenAsLaterReplies",
                   {"tx", "rx", "status"},
                   "",
                   {Answer("ok\nok\nerror the transmitter is keyed by another client; nothing "
                           "was sent\n"),
                    Answer("ok\n"), Answer("ok\n")},
                   1,
                   "ok\n",
                   "the server at {address} sent a line before it was asked: \"ok\"",
                   {"tx"}},
        ClientCase{"SurplusLineAfterTheLastReply",
                   {"tx"},
                   "",
                   {Answer("ok\nok\n")},
                   1,
                   "ok\n",
                   "the server at {address} sent a line before it was asked: \"ok\"",
                   {"tx"}},
        ClientCase{"SurplusLineWithoutItsEndAfterTheLastReply",
                   {"tx"},
                   "",
                   {Answer("ok\nok frequency=7074")},
                   1,
                   "ok\n",
                   "sent a line before it was asked: \"ok frequency=7074\"",
                   {"tx"}},
        ClientCase{"SurplusLineThatIsNoReplyShownInHex",
                   {"tx", "rx"},
                   "",
                   {Answer("ok\n\x01\xFF\n")},
                   1,
                   "ok\n",
                   "sent a line before it was asked: ..  [01 FF]",
                   {"tx"}},
        // The stopping line stands in for every reply still owed: after
        // the last reply none is, so the run went as asked.
        ClientCase{"StoppingLineAfterTheLastReply",
                   {"tx"},
                   "",
                   {Reply{{"ok\nerror the server is stopping (stopped by SIGTERM)\n"}, true}},
                   0,
                   "ok\n",
                   "",
                   {"tx"}},
        ClientCase{"StoppingLineWithoutItsEndAfterTheLastReply",
                   {"tx"},
                   "",
                   {Reply{{"ok\nerror the server is stop"}, true}},
                   0,
                   "ok\n",
                   "",
                   {"tx"}},
        ClientCase{
            "StoppingLineAsTheReplyOwed",
            {"tx", "rx"},
            "",
            {Answer("ok\n"), Reply{{"error the server is stopping (stopped by SIGTERM)\n"}, true}},
            1,
            "ok\nerror the server is stopping (stopped by SIGTERM)\n",
            "the server at {address} answered \"rx\" with an error: the server is "
            "stopping (stopped by SIGTERM)",
            {"tx", "rx"}},
        ClientCase{"StoppingLineBeforeTheNextRequestWasSent",
                   {"tx", "rx"},
                   "",
                   {Reply{{"ok\nerror the server is stopping (stopped by SIGHUP)\n"}, true}},
                   1,
                   "ok\nerror the server is stopping (stopped by SIGHUP)\n",
                   "the server at {address} answered with an error before \"rx\" was sent: the "
                   "server is stopping (stopped by SIGHUP)",
                   {"tx"}},
        // A reply is "ok" alone, "ok " and words, or "error " and a message.
        ClientCase{"OkayIsNotAReply",
                   {"status", "rx"},
                   "",
                   {Answer("okay\n")},
                   1,
                   "",
                   "the server at {address} sent a line that is not a reply: okay",
                   {"status"}},
        ClientCase{"OkWithAnEmptyWordIsNotAReply",
                   {"signal"},
                   "",
                   {Answer("ok  signal=1\n")},
                   1,
                   "",
                   "sent a line that is not a reply: ok  signal=1",
                   {"signal"}}),
    RowName<ClientCase>);

// ---- A line the server sent while the client waited for its next
// request: the line is judged before that request would be sent.

struct UnaskedCase {
    // The row's name, passed to RowName for the test name.
    const char *name;
    // Every step must have been played, including the unasked line, before "rx" is written. This
    // ensures the line is already waiting when the client reads its next input.
    std::vector<Reply> script;  // played in full before the second request is written
    // May be empty. In that case the test goes straight on to waiting for the server, and the
    // unasked line arrives before any request.
    std::string first;          // standard input written first, answered before the wait
    // The output the test waits for before going on: the replies to first, printed in full.
    std::string firstOut;
    int status;
    std::string out;
    // Compared exactly, unlike ClientCase's message, so the "radiohost: " prefix and the trailing
    // newline are part of every row.
    std::string message;  // the whole of standard error; {address} for the server's
    std::vector<std::string> sent;
};

// A parameterized fixture with no state. Each row is one unasked line with the outcome the client
// must reach.
class ConnectUnasked : public testing::TestWithParam<UnaskedCase> {};

// The sequence is: write first, wait for its replies to be printed, wait for the server to play
// every step, then write "rx". The client must judge the pending line before it sends "rx", which
// is why no row's sent contains "rx".
TEST_P(ConnectUnasked, IsJudgedBeforeTheNextRequestIsSent) {
    const UnaskedCase &row = GetParam();
    ScriptedServer server(row.script);
    RadiohostProcess client({"--connect", server.Address()});
    client.Write(row.first);
    // A 10-second bound. If the expected output never appears, the loop ends and the checks below
    // fail rather than hanging.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 5 ms until the output matches firstOut.
    while (client.Out() != row.firstOut && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // By now the unasked line has been written to the socket, so it is already there when the
    // client next reads.
    server.WaitForSteps(row.script.size());
    // This write is the request that must never be sent. Writing it proves the client judged the
    // earlier line first rather than simply having no more input.
    client.Write("rx\n");
    client.CloseInput();
    EXPECT_EQ(client.Wait(), row.status) << client.Err();
    server.WaitForEnd();

    EXPECT_EQ(server.Lines(), row.sent);
    EXPECT_EQ(client.Out(), row.out);
    // An exact match, with the placeholder filled in per run, because the server's port differs
    // each time.
    EXPECT_EQ(client.Err(), Replaced(row.message, "{address}", server.Address()));
}

// In ErrorWhileWaitingForInput, the quoted line is cut after 40 characters, at "by anothe", and
// followed by " ...". Every row exits 1, so a line the client did not ask for is always a failure,
// including a stopping line before any request was sent.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectUnasked,
    testing::Values(
        UnaskedCase{"RefusalBeforeAnyRequest",
                    {UnaskedThenClose("error too many clients (16 connected); try again later\n")},
                    "",
                    "",
                    1,
                    "error too many clients (16 connected); try again later\n",
                    "radiohost: the server at {address} answered with an error before \"rx\" "
                    "was sent: too many clients (16 connected); try again later\n",
                    {}},
        UnaskedCase{"StoppingLineWhileWaitingForInput",
                    {Answer("ok\n"),
                     UnaskedThenClose("error the server is stopping (stopped by SIGINT)\n")},
                    "tx\n",
                    "ok\n",
                    1,
                    "ok\nerror the server is stopping (stopped by SIGINT)\n",
                    "radiohost: the server at {address} answered with an error before \"rx\" "
                    "was sent: the server is stopping (stopped by SIGINT)\n",
                    {"tx"}},
        UnaskedCase{"OkWhileWaitingForInput",
                    {Answer("ok\n"), Unasked("ok\n")},
                    "tx\n",
                    "ok\n",
                    1,
                    "ok\n",
                    "radiohost: the server at {address} sent a line before it was asked: "
                    "\"ok\"\n",
                    {"tx"}},
        UnaskedCase{"ErrorWhileWaitingForInput",
                    {Answer("ok\n"), Unasked("error the transmitter is keyed by another client; "
                                             "nothing was sent\n")},
                    "tx\n",
                    "ok\n",
                    1,
                    "ok\n",
                    "radiohost: the server at {address} sent a line before it was asked: \"error "
                    "the transmitter is keyed by anothe\" ...\n",
                    {"tx"}}),
    RowName<UnaskedCase>);

// Standard output goes to /dev/full, so printing the first reply fails with "No space left on
// device". The run must exit 1 and never send "rx", even though the server has scripted a second
// answer.
TEST(ConnectRunOutput, LostIsAFailureAndNothingMoreIsSent) {
    ScriptedServer server({Answer("ok\n"), Answer("ok\n")});
    // Streams selects an output file in place of the captured standard output.
    RadiohostProcess client({"--connect", server.Address(), "tx", "rx"},
                            radiohost::testing::Streams{.outputFile = "/dev/full"});
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Err(), "radiohost: cannot write standard output: No space left on device\n");
    server.WaitForEnd();
    // Only "tx" was read, so the failed write stopped the run before the next request.
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"tx"});
}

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
    // The test expects nothing to be listening on the port FreePort() gives, so the connect fails
    // with "Connection refused".
    const std::string address = "127.0.0.1:" + std::to_string(FreePort());
    RadiohostProcess client({"--connect", address, "tx"});
    EXPECT_EQ(client.Wait(), 1);
    // The message names the exact address given and the system's reason, on one line.
    EXPECT_EQ(client.Err(), "radiohost: cannot connect to " + address + ": Connection refused\n");
    EXPECT_EQ(client.Out(), "");
}

// One command line the client must reject before it makes any connection.
struct UsageCase {
    const char *name;
    std::vector<std::string> arguments;  // {address} for the scripted server's
    // A part of standard error's single line. Rows that include "radiohost: " and "\n" pin down
    // the whole line.
    std::string message;
};

class ConnectUsage : public testing::TestWithParam<UsageCase> {};

// A server runs for every row, so a client that did connect despite the error would be detected by
// Accepted().
TEST_P(ConnectUsage, IsRefusedBeforeConnecting) {
    const UsageCase &row = GetParam();
    ScriptedServer server({Answer("ok\n")});
    std::vector<std::string> arguments;
    for (const std::string &argument : row.arguments) {
        arguments.push_back(Replaced(argument, "{address}", server.Address()));
    }
    RadiohostProcess client(arguments);
    client.CloseInput();
    // A usage error exits with status 2, unlike the status 1 of runs that fail after connecting.
    EXPECT_EQ(client.Wait(), 2);
    EXPECT_NE(client.Err().find(row.message), std::string::npos) << client.Err();
    EXPECT_EQ(LineCount(client.Err()), 1U) << client.Err();
    EXPECT_EQ(client.Out(), "");
    // Gives any connection attempt 100 ms to reach the server before Accepted() is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.Accepted());
}

// In BadRequestLateOnTheCommandLine, a valid "tx" comes before the bad "usb", so the whole command
// line is checked before anything is sent. PortOutOfRange and NoPort bound the port at 1 to 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectUsage,
    testing::Values(
        UsageCase{"BadRequestLateOnTheCommandLine",
                  {"--connect", "{address}", "tx", "tune", "7074000", "usb"},
                  "mode \"usb\""},
        UsageCase{"UnknownRequest",
                  {"--connect", "{address}", "key", "status"},
                  "unknown request \"key\"; requests: " + std::string(radiohost::RequestUsages)},
        UsageCase{"QuitWithAnArgument", {"--connect", "{address}", "quit", "now"}, "quit: extra"},
        UsageCase{"Watch",
                  {"--connect", "{address}", "status", "watch"},
                  "radiohost: watch is for programs that stay connected to read events; "
                  "radiohost --connect sends its requests and shows their replies\n"},
        UsageCase{"WithDriver",
                  {"--driver", "/nonexistent", "--connect", "{address}", "tx"},
                  "radiohost: --connect takes no --driver, --port, --trace, --leave-keyed or "
                  "--tx-allow: the "
                  "server drives the radio\n"},
        UsageCase{"WithSimulate", {"--connect", "{address}", "simulate"}, "simulate"},
        UsageCase{"PortOutOfRange", {"--connect", "127.0.0.1:65536", "tx"}, "65536"},
        UsageCase{"NoPort", {"--connect", "127.0.0.1:", "tx"}, "1 to 65535"},
        UsageCase{"IPv6WithoutBrackets",
                  {"--connect", "::1:7373", "tx"},
                  "an IPv6 address goes in brackets"},
        UsageCase{"IPv4InBrackets",
                  {"--connect", "[127.0.0.1]:7373", "tx"},
                  "radiohost: --connect \"[127.0.0.1]:7373\": brackets are for IPv6 addresses "
                  "only (without them: 127.0.0.1:7373)"}),
    RowName<UsageCase>);

// ---- A stop request ends every wait, and the run closes the connection.

struct StopCase {
    // The row's name, passed to RowName.
    const char *name;
    // The signal sent to the client process.
    int signal;
    // The signal's name as it must appear in "radiohost: stopped by NAME".
    const char *reason;
};

// The same three stop signals are run against both waits below.
class ConnectStopped : public testing::TestWithParam<StopCase> {};

// The client has sent "tx" and is blocked waiting for a reply that never comes. The signal must
// end that wait, exit 1, and close the connection.
TEST_P(ConnectStopped, WhileWaitingForAReply) {
    const StopCase &row = GetParam();
    // The server reads "tx" and never answers.
    ScriptedServer server({Reply{}});
    RadiohostProcess client({"--connect", server.Address(), "tx", "rx"});
    // The signal is sent only after the server has read "tx", so the client is surely waiting for
    // the reply and not still connecting.
    server.WaitForLines(1);
    client.Signal(row.signal);
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Err(), std::string("radiohost: stopped by ") + row.reason + "\n");
    server.WaitForEnd();
    // The server must see the client close its side, not merely see the process exit with the
    // socket left behind.
    EXPECT_TRUE(server.ClientClosed());
    // "rx" was never sent, so the stop also cancels the remaining requests.
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"tx"});
}

// Without requests on the command line and with input left open, the client waits for input after
// printing the reply. The signal must end that wait too.
TEST_P(ConnectStopped, WhileWaitingForInput) {
    const StopCase &row = GetParam();
    ScriptedServer server({Answer("ok\n")});
    RadiohostProcess client({"--connect", server.Address()});
    client.Write("tx\n");
    // Once the reply is printed, the client waits for its next line.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 5 ms, for up to 10 seconds, until the first reply appears on standard output.
    while (client.Out().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    client.Signal(row.signal);
    EXPECT_EQ(client.Wait(), 1);
    // The reply printed before the stop remains, and nothing more is added to standard output.
    EXPECT_EQ(client.Out(), "ok\n");
    EXPECT_EQ(client.Err(), std::string("radiohost: stopped by ") + row.reason + "\n");
    server.WaitForEnd();
    // Closing the connection here also covers a client that was idle, not only one blocked on a
    // reply.
    EXPECT_TRUE(server.ClientClosed());
}

// SIGINT, SIGTERM and SIGHUP, each named as it appears in the stop message.
INSTANTIATE_TEST_SUITE_P(Table, ConnectStopped,
                         testing::Values(StopCase{"Interrupt", SIGINT, "SIGINT"},
                                         StopCase{"Terminate", SIGTERM, "SIGTERM"},
                                         StopCase{"HangUp", SIGHUP, "SIGHUP"}),
                         RowName<StopCase>);

}  // namespace
