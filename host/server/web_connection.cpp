// SPDX-License-Identifier: MIT
// One connection to the front panel's port. It reads one request head (at
// most 8 KiB, within 30 s), answers it and closes, unless it is the
// WebSocket upgrade at /ws: then it stays, as a client of the server like
// any on the line port, until the browser closes it, reloads, or stops
// answering pings.
#include "server/web_connection.h"

#include <boost/asio/steady_timer.hpp>
// The WebSocket library's inflate tables point 257 entries before an array's
// start and index up to it, which GCC's 32-bit x86 build flags as out of
// bounds, though it is in a system header: not this file's code to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/note.h"
#include "net/listen_address.h"
#include "net/network_error_text.h"
#include "net/requests.h"
#include "server/panel_page.h"
#include "server/radio_server.h"

namespace radiohost {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t HeaderLimit = size_t{8} * 1024;
// How long a connection may take to send its request head; also how long
// an idle one is kept.
constexpr auto HttpIdleLimit = std::chrono::seconds(30);
// A ping after this long without a word from the browser, and the end if
// this long again passes without one.
constexpr auto PingAfter = std::chrono::seconds(10);
// How long the last replies and the close may take once the server ends it.
constexpr auto CloseBound = std::chrono::seconds(2);
// Messages longer than a request line get an error reply; this much is read
// to give it, and a longer one ends the connection at once.
constexpr size_t LargestMessage = 4096;

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Whether "HOST[:PORT]" names this server as the connection reached it: its
// address, or localhost, with its port (none only for port 80).
bool NamesThisServer(std::string_view host, const tcp::endpoint &local) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) {
            return false;
        }
        port = port.empty() ? port : port.substr(1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port.empty() ? local.port() != 80 : port != std::to_string(local.port())) {
        return false;
    }
    const std::string lower = Lower(name);
    const std::string address = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                        : local.address().to_string();
    return lower == "localhost" || lower == address;
}

bool OriginAllowed(std::string_view origin, const tcp::endpoint &local,
                   const std::vector<std::string> &allowed) {
    const std::string lower = Lower(origin);
    constexpr std::string_view Scheme = "http://";
    if (lower.starts_with(Scheme) &&
        NamesThisServer(std::string_view(lower).substr(Scheme.size()), local)) {
        return true;
    }
    return std::ranges::any_of(
        allowed, [&](const std::string &allowedOrigin) { return Lower(allowedOrigin) == lower; });
}

template <class Fields>
void AddSecurityHeaders(Fields &fields) {
    fields.set("Content-Security-Policy", PanelContentSecurityPolicy());
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Referrer-Policy", "no-referrer");
    // A page of another origin that opens the panel in a window of its own
    // gets no hold on it: it cannot watch, move or time the window.
    fields.set("Cross-Origin-Opener-Policy", "same-origin");
    fields.set("Cache-Control", "no-store");
}

bool IsReset(const beast::error_code &error) {
    return error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::connection_aborted;
}

// How a WebSocket that failed ended, for ClientGone.
std::string FailureHow(const beast::error_code &error) {
    if (error == websocket::error::closed || error == asio::error::eof ||
        error == http::error::end_of_stream) {
        return "closed its connection";
    }
    if (IsReset(error)) {
        return "reset its connection";
    }
    if (error == beast::error::timeout) {
        return "went silent: no answer to a ping within " + std::to_string(PingAfter.count()) +
               " s";
    }
    if (error == websocket::error::message_too_big) {
        return "sent a message longer than " + std::to_string(LargestMessage) + " bytes";
    }
    return "was dropped: its connection failed: " + NetworkErrorText(error);
}

class WebConnection final : public ClientLink, public std::enable_shared_from_this<WebConnection> {
public:
    WebConnection(ClientHub &hub, ClientId id, tcp::socket socket, std::string name)
        : hub_(hub),
          id_(id),
          name_(std::move(name)),
          stream_(std::move(socket)),
          closeTimer_(hub.Io()) {}

    // It took a slot: it is a client until it ends.
    void Start() {
        joined_ = true;
        ReadRequest();
    }
    void RefuseForNow();

    [[nodiscard]] const std::string &Name() const override { return name_; }
    [[nodiscard]] Clock::time_point LastHeard() const override { return lastHeard_; }
    void Disconnect(std::string_view line, std::string_view how) override;
    void SendEvent(std::string_view line) override;

private:
    enum class Phase {
        Http,       // reading its one request and answering it
        Serving,    // a WebSocket client
        Finishing,  // not a client any more: the last messages, then the close
        Closed,
    };

    void ReadRequest();
    void OnRequest(const beast::error_code &error);
    void Route(const http::request<http::empty_body> &request);
    void Respond(http::status status, std::string_view type, std::string body);
    void Refuse(http::status status, std::string_view reason, std::string_view note);
    void AfterResponse();
    void Upgrade(const http::request<http::empty_body> &request);

    void ReadMessage();
    void OnCloseFrame();
    void OnMessage(const beast::error_code &error);
    void RunMessage(std::string line);
    bool Queue(std::string_view line);
    void Flush();
    void OnWritten(const beast::error_code &error);
    void End(std::string_view how, bool noteworthy);
    void Finish();
    void Shut();

    [[nodiscard]] const tcp::endpoint &Local() const { return local_; }

    ClientHub &hub_;
    ClientId id_;
    std::string name_;
    Clock::time_point lastHeard_ = Clock::now();
    Phase phase_ = Phase::Http;
    bool joined_ = false;
    tcp::endpoint local_;

    beast::tcp_stream stream_;
    std::optional<websocket::stream<beast::tcp_stream>> socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;

    std::deque<std::string> outgoing_;  // whole messages; the front one is being written
    size_t unsentBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;  // the close handshake has begun
    asio::steady_timer closeTimer_;
};

void WebConnection::ReadRequest() {
    ErrorCode ignored;
    local_ = stream_.socket().local_endpoint(ignored);
    parser_.emplace();
    parser_->header_limit(HeaderLimit);
    stream_.expires_after(HttpIdleLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code &error, size_t) {
                                self->OnRequest(error);
                            });
}

void WebConnection::OnRequest(const beast::error_code &error) {
    if (phase_ != Phase::Http) {
        return;
    }
    if (error == http::error::header_limit) {
        Refuse(http::status::request_header_fields_too_large,
               "the request's header is longer than " + std::to_string(HeaderLimit) + " bytes",
               "sent an HTTP request head longer than " + std::to_string(HeaderLimit) +
                   " bytes; refused");
        return;
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout || IsReset(error) ||
        error == asio::error::operation_aborted) {
        End(error == beast::error::timeout ? "sent no request for 30 s" : "closed its connection",
            false);
        Shut();
        return;
    }
    if (error) {
        Refuse(http::status::bad_request, "this is not an HTTP request radiohost can read",
               "sent a request that is not HTTP radiohost can read (" + error.message() +
                   "); refused");
        return;
    }
    lastHeard_ = Clock::now();
    Route(parser_->get());
}

// Every check before anything is served: the Host first, since a page of
// another site may reach this port through a name of its own.
void WebConnection::Route(const http::request<http::empty_body> &request) {
    const std::string_view host = request[http::field::host];
    const std::string line =
        std::string(request.method_string()) + " " + std::string(request.target());
    if (!NamesThisServer(host, Local())) {
        Refuse(http::status::forbidden, "the Host header does not name this server",
               "sent " + QuotedForNote(line) + " for another host (Host: " + QuotedForNote(host) +
                   "): a web page may be trying to reach the radio through a name of its "
                   "own; refused");
        return;
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/" && path != "/ws" && path != PanelIconPath) {
        Respond(http::status::not_found, "text/plain",
                "404 Not Found: only /, " + std::string(PanelIconPath) + " and /ws are here\n");
        return;
    }
    if (request.method() != http::verb::get) {
        response_.set(http::field::allow, "GET");
        Refuse(http::status::method_not_allowed, "only GET is served here",
               "sent " + QuotedForNote(line) + ": only GET is served; refused");
        return;
    }
    if (path == "/") {
        Respond(http::status::ok, "text/html; charset=utf-8", std::string(PanelPage()));
        return;
    }
    if (path == PanelIconPath) {
        Respond(http::status::ok, PanelIconType, std::string(PanelIcon()));
        return;
    }
    Upgrade(request);
}

void WebConnection::Upgrade(const http::request<http::empty_body> &request) {
    if (!websocket::is_upgrade(request)) {
        response_.set(http::field::upgrade, "websocket");
        Respond(http::status::upgrade_required, "text/plain",
                "426 Upgrade Required: /ws speaks WebSocket\n");
        return;
    }
    // A program sends no Origin; a browser always does, and says whose page
    // asks.
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
        if (!OriginAllowed(origin->value(), Local(), hub_.Options().allowedOrigins)) {
            Refuse(http::status::forbidden, "this origin may not open the panel's WebSocket",
                   "was refused a WebSocket for a page of origin " +
                       QuotedForNote(origin->value()) +
                       ": only the panel's own origin and --allow-origin may reach the radio");
            return;
        }
    }
    stream_.expires_never();
    socket_.emplace(std::move(stream_));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = HttpIdleLimit;
    timeout.idle_timeout = 2 * PingAfter;
    timeout.keep_alive_pings = true;
    socket_->set_option(timeout);
    socket_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type &response) { AddSecurityHeaders(response); }));
    socket_->read_message_max(LargestMessage);
    socket_->text(true);
    // Called within a read of the socket, which the connection outlives.
    socket_->control_callback([this](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::close) {
            OnCloseFrame();
        }
    });
    socket_->async_accept(request, [self = shared_from_this()](const beast::error_code &error) {
        if (self->phase_ != Phase::Http) {
            return;
        }
        if (error) {
            self->End(FailureHow(error), false);
            self->Shut();
            return;
        }
        self->phase_ = Phase::Serving;
        self->ReadMessage();
    });
}

void WebConnection::Respond(http::status status, std::string_view type, std::string body) {
    response_.result(status);
    response_.version(11);
    response_.set(http::field::content_type, type);
    response_.set(http::field::connection, "close");
    AddSecurityHeaders(response_);
    response_.body() = std::move(body);
    response_.prepare_payload();
    response_.keep_alive(false);
    stream_.expires_after(HttpIdleLimit);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](const beast::error_code &, size_t) { self->AfterResponse(); });
}

void WebConnection::Refuse(http::status status, std::string_view reason, std::string_view note) {
    hub_.Note(name_ + " " + std::string(note));
    Respond(status, "text/plain",
            std::to_string(static_cast<unsigned>(status)) + " " +
                std::string(http::obsolete_reason(status)) + ": " + std::string(reason) + "\n");
}

// One request per connection: the browser opens another for the next. What
// it may still send is read and dropped for a moment, since closing with
// bytes unread would reset the connection and could lose the response.
void WebConnection::AfterResponse() {
    if (phase_ != Phase::Http) {
        return;
    }
    End("closed its connection", false);
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(CloseBound);
    buffer_.clear();
    auto drain = std::make_shared<std::function<void()>>();
    *drain = [self = shared_from_this(), drain] {
        self->stream_.async_read_some(self->buffer_.prepare(1024),
                                      [self, drain](const beast::error_code &error, size_t) {
                                          self->buffer_.clear();
                                          if (error) {
                                              self->Shut();
                                              *drain = nullptr;
                                              return;
                                          }
                                          (*drain)();
                                      });
    };
    (*drain)();
}

void WebConnection::RefuseForNow() {
    // Never a client: the response is all (the hub noted the refusal).
    Respond(http::status::service_unavailable, "text/plain",
            "503 Service Unavailable: " + hub_.TooManyClients() + "\n");
}

void WebConnection::ReadMessage() {
    buffer_.clear();
    socket_->async_read(buffer_, [self = shared_from_this()](const beast::error_code &error,
                                                             size_t) { self->OnMessage(error); });
}

// The browser's close ends the client at once: the read that got it answers
// it and then waits for the browser to close the connection, which it may
// leave open until the idle limit, and a holder would keep the key
// meanwhile. The close bound ends the wait.
void WebConnection::OnCloseFrame() {
    if (phase_ != Phase::Serving) {
        return;
    }
    closing_ = true;  // the read makes the close handshake: nothing more is written
    End("closed its connection", false);
}

void WebConnection::OnMessage(const beast::error_code &error) {
    if (phase_ != Phase::Serving) {
        // No longer a client: what it sent is dropped. The read ends with
        // the close handshake; the close bound need not run out.
        if (error && closing_) {
            Shut();
        }
        return;
    }
    if (error) {
        const std::string how = FailureHow(error);
        End(how, error == beast::error::timeout || error == websocket::error::message_too_big);
        Shut();
        return;
    }
    lastHeard_ = Clock::now();
    if (!socket_->got_text()) {
        if (Queue(ErrorReply("a request is a text message, not binary"))) {
            Flush();
            ReadMessage();
        }
        return;
    }
    RunMessage(beast::buffers_to_string(buffer_.data()));
}

// One message is one request line; an LF at its end, as a line would have,
// is allowed.
void WebConnection::RunMessage(std::string line) {
    if (hub_.StopArrived()) {
        return;
    }
    if (line.ends_with('\n')) {
        line.pop_back();
    }
    if ((line.ends_with('\r') ? line.size() - 1 : line.size()) > MaxRequestLength) {
        const std::string limit = std::to_string(MaxRequestLength) + " bytes";
        Queue(ErrorReply("the line is longer than " + limit));
        End("sent a line longer than " + limit, true);
        return;
    }
    std::optional<Request> request;
    try {
        request = ParseRequest(line);
    } catch (const std::invalid_argument &error) {
        if (Queue(ErrorReply(error.what()))) {
            Flush();
            ReadMessage();
        }
        return;
    }
    if (!request) {
        ReadMessage();  // blank or a comment
        return;
    }
    const std::string reply = hub_.Handle(id_, name_, *request);
    // A stop during the command: the stopping message stands for its reply.
    if (hub_.StopArrived() || !Queue(reply)) {
        return;
    }
    hub_.Settle();
    if (phase_ != Phase::Serving) {
        return;
    }
    if (request->kind == Request::Kind::Quit) {
        End("sent quit", false);
        return;
    }
    Flush();
    ReadMessage();
}

// Queues a message; false if it was one too many and the client was dropped.
bool WebConnection::Queue(std::string_view line) {
    outgoing_.emplace_back(line);
    unsentBytes_ += line.size();
    const size_t most = hub_.Options().maxUnsentReplyBytes;
    if (phase_ == Phase::Serving && unsentBytes_ > most) {
        End("was dropped: it left more than " + std::to_string(most) + " bytes of replies unread",
            true);
        Shut();
        return false;
    }
    return true;
}

void WebConnection::Flush() {
    if (writing_ || outgoing_.empty() || phase_ == Phase::Closed || closing_) {
        return;
    }
    writing_ = true;
    socket_->async_write(asio::buffer(outgoing_.front()),
                         [self = shared_from_this()](const beast::error_code &error, size_t) {
                             self->writing_ = false;
                             self->OnWritten(error);
                         });
}

void WebConnection::OnWritten(const beast::error_code &error) {
    if (phase_ == Phase::Closed) {
        return;
    }
    if (error) {
        End(FailureHow(error), false);
        Shut();
        return;
    }
    unsentBytes_ -= outgoing_.front().size();
    outgoing_.pop_front();
    Flush();
    if (phase_ == Phase::Finishing && outgoing_.empty()) {
        Finish();
    }
}

void WebConnection::SendEvent(std::string_view line) {
    if (phase_ == Phase::Serving && Queue(line)) {
        Flush();
    }
}

void WebConnection::Disconnect(std::string_view line, std::string_view how) {
    if (phase_ == Phase::Http) {
        End(how, false);
        Shut();
        return;
    }
    if (phase_ != Phase::Serving) {
        return;
    }
    // The stopping line stands for every reply still owed.
    outgoing_.emplace_back(line);
    End(how, false);
}

// The end of this client, whatever ended it: no request of it runs after.
void WebConnection::End(std::string_view how, bool noteworthy) {
    if (phase_ == Phase::Finishing || phase_ == Phase::Closed) {
        return;
    }
    const bool wasServing = phase_ == Phase::Serving;
    phase_ = Phase::Finishing;
    if (joined_) {
        joined_ = false;
        hub_.Gone(id_, name_, how, noteworthy);
    }
    if (!wasServing) {
        return;
    }
    closeTimer_.expires_after(CloseBound);
    closeTimer_.async_wait([self = shared_from_this()](const ErrorCode &error) {
        if (!error) {
            self->Shut();
        }
    });
    Flush();
    if (!writing_ && outgoing_.empty()) {
        Finish();
    }
}

// The last messages are out: the close handshake, within the close bound.
void WebConnection::Finish() {
    if (closing_ || phase_ == Phase::Closed || !socket_) {
        return;
    }
    closing_ = true;
    socket_->async_close(websocket::close_code::normal,
                         [self = shared_from_this()](const beast::error_code &) { self->Shut(); });
}

void WebConnection::Shut() {
    if (phase_ == Phase::Closed) {
        return;
    }
    phase_ = Phase::Closed;
    closeTimer_.cancel();
    ErrorCode ignored;
    if (socket_) {
        beast::get_lowest_layer(*socket_).socket().close(ignored);
    } else {
        stream_.socket().close(ignored);
    }
}

}  // namespace

void ServeWebConnection(ClientHub &hub, asio::ip::tcp::socket socket) {
    const ClientId id = hub.NewId();
    ErrorCode error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    const std::string address =
        error ? "unknown address" : ListenAddressText(peer.address().to_string(), peer.port());
    socket.set_option(tcp::no_delay(true), error);
    socket.set_option(asio::socket_base::send_buffer_size(ClientSendBuffer), error);
    auto connection = std::make_shared<WebConnection>(
        hub, id, std::move(socket), "web client " + std::to_string(id) + " (" + address + ")");
    if (!hub.Join(id, connection)) {
        connection->RefuseForNow();
        return;
    }
    connection->Start();
}

}  // namespace radiohost
