// SPDX-License-Identifier: MIT
// The front panel's port as a browser, a web page of another site and a
// stray program meet it: what it serves, what it refuses and how, and that
// nothing a refused request carries reaches the radio.
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "end_to_end/loopback_clients.h"
#include "end_to_end/panel_server.h"
#include "end_to_end/sha256.h"
#include "row_name.h"

namespace {

using namespace std::chrono_literals;
using radiohost::testing::Eventually;
using radiohost::testing::ExchangeHttp;
using radiohost::testing::HttpResponse;
using radiohost::testing::LineClient;
using radiohost::testing::LoopbackSocket;
using radiohost::testing::PanelServe;
using radiohost::testing::PrintTo;

// The tune a WebSocket message carries, and what it puts on the line.
const std::string Tune = "tune 14250000 1";
const std::string TuneFrames = "FA00014250000;MD2;";
// The reply to it, as the server's frame: text, final, two bytes.
const std::string OkFrame = "\x81\x02ok";

// Origins the server is started with, besides its own.
const std::string Dashboard = "http://dashboard.example:8080";
const std::string OtherLoopback = "http://127.0.0.2:8000";

std::string Replaced(std::string text, std::string_view from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// The text between the first open and close tags of the page.
std::string Inline(const std::string &page, const std::string &open, const std::string &close) {
    const size_t start = page.find(open);
    const size_t end = page.find(close, start);
    if (start == std::string::npos || end == std::string::npos) {
        return "<no " + open + " in the page>";
    }
    return page.substr(start + open.size(), end - start - open.size());
}

// The policy that lets the page's own inline script and style run, and
// nothing else, computed here from the page as served.
std::string PolicyFor(const std::string &page) {
    using radiohost::testing::Base64;
    using radiohost::testing::Sha256;
    return "default-src 'self'; connect-src 'self'; frame-ancestors 'none'; script-src 'sha256-" +
           Base64(Sha256(Inline(page, "<script>", "</script>"))) + "'; style-src 'sha256-" +
           Base64(Sha256(Inline(page, "<style>", "</style>"))) + "'";
}

TEST(Sha256OfTheTests, IsTheStandardOne) {
    using radiohost::testing::Base64;
    using radiohost::testing::Sha256;
    EXPECT_EQ(Base64(Sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(Base64(Sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // Two blocks: the length no longer fits the first.
    EXPECT_EQ(Base64(Sha256(std::string(60, 'a'))), "Ee45EhHGJWRgtu03WVf63YBhyvuzHa+Wfbh1rr1aqtQ=");
}

// ---- One request on one connection, a table of them.

struct HttpCase {
    const char *name;
    // {panel}: the panel's 127.0.0.1:PORT; {line}: the line port's number.
    std::string request;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the security ones
    std::string body;                                          // how the body starts; "" for any
    // The note on standard error, after "radiohost: web client 1
    // (127.0.0.1:PORT) "; "" for none.
    std::string note;
};

std::string Get(const std::string &path, const std::string &host) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string Upgrade(const std::string &host, const std::string &origin) {
    return radiohost::testing::UpgradeRequest(
        host, origin.empty() ? std::nullopt : std::optional<std::string>(origin));
}

const std::string PanelHost = "{panel}";
const std::string PageStart = "<!DOCTYPE html>";
const std::vector<std::pair<std::string, std::string>> Page = {
    {"Content-Type", "text/html; charset=utf-8"}};
const std::vector<std::pair<std::string, std::string>> Text = {{"Content-Type", "text/plain"}};

const std::string ForeignHostNote =
    "a web page may be trying to reach the radio through a name of its own; refused";
const std::string OriginNote =
    ": only the panel's own origin and --allow-origin may reach the radio";

const std::vector<HttpCase> HttpCases = {
    {"LoopbackHost", Get("/", PanelHost), 200, Page, PageStart, ""},
    {"LocalhostHost", Get("/", "localhost:{port}"), 200, Page, PageStart, ""},
    {"HostNameInCapitals", Get("/", "LocalHost:{port}"), 200, Page, PageStart, ""},
    {"QueryOnThePage", Get("/?band=20m", PanelHost), 200, Page, PageStart, ""},
    {"ForeignHost", Get("/", "attacker.example:{port}"), 403, Text,
     "403 Forbidden: the Host header does not name this server",
     "sent \"GET /\" for another host (Host: \"attacker.example:{port}\"): " + ForeignHostNote},
    {"RebindingName", Get("/ws", "127.0.0.1.attacker.example:{port}"), 403, Text, "403 Forbidden",
     "sent \"GET /ws\" for another host"},
    {"HostOfTheLinePort", Get("/", "127.0.0.1:{line}"), 403, Text, "403 Forbidden",
     "sent \"GET /\" for another host (Host: \"127.0.0.1:{line}\")"},
    {"HostWithoutItsPort", Get("/", "localhost"), 403, Text, "403 Forbidden",
     "sent \"GET /\" for another host (Host: \"localhost\")"},
    {"HostMissing", "GET / HTTP/1.1\r\n\r\n", 403, Text, "403 Forbidden",
     "sent \"GET /\" for another host (Host: \"\")"},
    {"HostMissingFromHttp10", "GET / HTTP/1.0\r\n\r\n", 403, Text, "403 Forbidden",
     "sent \"GET /\" for another host (Host: \"\")"},
    {"Post",
     "POST / HTTP/1.1\r\nHost: {panel}\r\nContent-Length: 15\r\n\r\n" + Tune,
     405,
     {{"Allow", "GET"}, {"Content-Type", "text/plain"}},
     "405 Method Not Allowed: only GET is served here",
     "sent \"POST /\": only GET is served; refused"},
    {"PostToTheWebSocket",
     "POST /ws HTTP/1.1\r\nHost: {panel}\r\nContent-Length: 0\r\n\r\n",
     405,
     {{"Allow", "GET"}},
     "405",
     "sent \"POST /ws\": only GET is served; refused"},
    {"Head",
     "HEAD / HTTP/1.1\r\nHost: {panel}\r\n\r\n",
     405,
     {{"Allow", "GET"}},
     "",
     "sent \"HEAD /\": only GET is served; refused"},
    {"OtherPath", Get("/other", PanelHost), 404, Text, "404 Not Found: only / and /ws are here",
     ""},
    {"PathOutOfTheRoot", Get("/../etc/passwd", PanelHost), 404, Text, "404 Not Found", ""},
    {"WebSocketPathWithoutUpgrade",
     Get("/ws", PanelHost),
     426,
     {{"Upgrade", "websocket"}, {"Content-Type", "text/plain"}},
     "426 Upgrade Required",
     ""},
    {"HeadOver8KiB",
     "GET / HTTP/1.1\r\nHost: {panel}\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n", 431,
     Text, "431 Request Header Fields Too Large",
     "sent an HTTP request head longer than 8192 bytes; refused"},
    {"LineProtocol", Tune + "\r\n\r\n", 400, Text, "400 Bad Request",
     "sent a request that is not HTTP radiohost can read"},
    {"UpgradeFromAForeignOrigin", Upgrade(PanelHost, "http://attacker.example"), 403, Text,
     "403 Forbidden: this origin may not open the panel's WebSocket",
     "was refused a WebSocket for a page of origin \"http://attacker.example\"" + OriginNote},
    {"UpgradeFromTheLinePortsOrigin", Upgrade(PanelHost, "http://127.0.0.1:{line}"), 403, Text,
     "403 Forbidden", "was refused a WebSocket for a page of origin \"http://127.0.0.1:{line}\""},
    {"UpgradeFromHttpsOfThePanel", Upgrade(PanelHost, "https://127.0.0.1:{port}"), 403, Text,
     "403 Forbidden", "was refused a WebSocket for a page of origin \"https://127.0.0.1:{port}\""},
    {"UpgradeFromAnOpaqueOrigin", Upgrade(PanelHost, "null"), 403, Text, "403 Forbidden",
     "was refused a WebSocket for a page of origin \"null\""},
    {"UpgradeFromAnAllowedOriginsOtherPort", Upgrade(PanelHost, "http://dashboard.example:8081"),
     403, Text, "403 Forbidden",
     "was refused a WebSocket for a page of origin \"http://dashboard.example:8081\""},
    {"UpgradeForAForeignHost", Upgrade("attacker.example:{port}", ""), 403, Text,
     "403 Forbidden: the Host header does not name this server",
     "sent \"GET /ws\" for another host"},
    {"UpgradeFromThePanel", Upgrade(PanelHost, "http://127.0.0.1:{port}"), 101, {}, "", ""},
    {"UpgradeFromThePanelByName", Upgrade(PanelHost, "http://localhost:{port}"), 101, {}, "", ""},
    {"UpgradeFromAnAllowedOrigin", Upgrade(PanelHost, Dashboard), 101, {}, "", ""},
    {"UpgradeFromTheOtherAllowedOrigin", Upgrade(PanelHost, OtherLoopback), 101, {}, "", ""},
    {"UpgradeWithoutOrigin", Upgrade(PanelHost, ""), 101, {}, "", ""},
    // Two of a header that decides who may ask: neither is read.
    {"TwoHostHeaders", "GET / HTTP/1.1\r\nHost: {panel}\r\nHost: attacker.example\r\n\r\n", 400,
     Text, "400 Bad Request: the request has more than one Host header",
     "sent \"GET /\" with more than one Host header; refused"},
    {"TwoOriginHeaders",
     "GET /ws HTTP/1.1\r\nHost: {panel}\r\nOrigin: http://{panel}\r\nOrigin: "
     "http://attacker.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
     400, Text, "400 Bad Request", "sent \"GET /ws\" with more than one Origin header; refused"},
};

class PanelRequest : public PanelServe, public testing::WithParamInterface<HttpCase> {
protected:
    std::string Filled(const std::string &text) const {
        return Replaced(
            Replaced(Replaced(text, "{panel}", PanelHost()), "{port}", std::to_string(panelPort_)),
            "{line}", std::to_string(linePort_));
    }

    // The page as served, by a browser's request.
    std::string Page() {
        LoopbackSocket socket(panelPort_);
        return ExchangeHttp(socket, Get("/", PanelHost())).body;
    }
};

// Every request is followed by a WebSocket message that tunes the radio, at
// once for a refused one: only an upgrade the server accepts may run it.
TEST_P(PanelRequest, IsAnsweredAsAPanelMust) {
    const HttpCase &row = GetParam();
    StartServer({"--allow-origin", Dashboard, "--allow-origin", OtherLoopback});
    LoopbackSocket socket(panelPort_);
    const std::string request = Filled(row.request);
    HttpResponse response;
    if (row.status == 101) {
        // A client sends nothing more before the server's answer.
        socket.Send(request);
        response = radiohost::testing::ReadResponseHead(socket);
        ASSERT_EQ(response.status, 101);
        socket.Send(radiohost::testing::ClientFrame(radiohost::testing::Opcode::Text, Tune));
        EXPECT_TRUE(Eventually([&] {
            socket.ReadMore(std::chrono::steady_clock::now() + 10ms);
            return socket.Unread().size() >= OkFrame.size();
        }));
        EXPECT_EQ(socket.Unread(), OkFrame);
        EXPECT_EQ(port_.WaitFor(TuneFrames), TuneFrames);
    } else {
        // As a hostile page would, it does not wait for the answer; the
        // server, which reads the head alone, may close before it takes it.
        socket.Send(request);
        (void)socket.TrySend(
            radiohost::testing::ClientFrame(radiohost::testing::Opcode::Text, Tune));
        response = radiohost::testing::ReadResponseHead(socket);
        ASSERT_EQ(response.status, row.status);
        const std::string rest = socket.ReadToEnd();
        EXPECT_FALSE(rest.ends_with(radiohost::testing::NoReply))
            << "the connection stays open after the response";
        EXPECT_TRUE(rest.starts_with(row.body)) << rest;
        EXPECT_EQ(response.Header("Connection"), "close");
        EXPECT_EQ(port_.AfterQuiet(200ms), "");
    }
    for (const auto &[name, value] : row.headers) {
        EXPECT_EQ(response.Header(name), value) << name;
    }
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
    // Nothing says which library serves it, or which version.
    EXPECT_TRUE(response.Header("Server").empty() || response.Header("Server") == "radiohost")
        << response.Header("Server");
    EXPECT_EQ(response.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
    EXPECT_EQ(response.Header("Content-Security-Policy"), PolicyFor(Page()));

    const std::string client =
        "radiohost: web client 1 (127.0.0.1:" + std::to_string(socket.LocalPort()) + ") ";
    if (!row.note.empty()) {
        EXPECT_TRUE(ErrShows(client + Filled(row.note))) << server_->Err();
    } else {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server_->Err().find("web client"), std::string::npos) << server_->Err();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PanelRequest, testing::ValuesIn(HttpCases), RowName<HttpCase>);

// ---- --max-clients counts the panel's connections with the line's.

TEST_F(PanelServe, OverMaxClientsThePanelGets503UntilThereIsRoom) {
    StartServer({"--max-clients", "1"});
    std::optional<LineClient> line(linePort_);
    ASSERT_EQ(line->Ask("status"), "ok frequency=none mode=none transmitting=no");

    LoopbackSocket refused(panelPort_);
    const HttpResponse response = ExchangeHttp(refused, Get("/", PanelHost()));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body,
              "503 Service Unavailable: too many clients (1 connected); try again later\n");
    EXPECT_TRUE(response.closed);
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(ErrShows(
        "radiohost: refused web client 2 (127.0.0.1:" + std::to_string(refused.LocalPort()) +
        "): too many clients (1 connected; the longest idle, client 1"))
        << server_->Err();

    line.reset();
    HttpResponse page;
    EXPECT_TRUE(Eventually([&] {
        LoopbackSocket socket(panelPort_);
        page = ExchangeHttp(socket, Get("/", PanelHost()));
        return page.status == 200;
    })) << page.status;

    // A WebSocket holds its slot for as long as it is open.
    radiohost::testing::WebSocketClient web(panelPort_);
    ASSERT_EQ(web.Response().status, 101);
    web.SendText("status");
    ASSERT_EQ(web.ReadMessage(), "ok frequency=none mode=none transmitting=no");
    LineClient another(linePort_);
    EXPECT_EQ(another.ReadLine(), "error too many clients (1 connected); try again later");
    EXPECT_EQ(another.ReadLine(), radiohost::testing::Closed);
}

}  // namespace
