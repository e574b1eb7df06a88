// SPDX-License-Identifier: MIT
// One connection to the front panel's port, in two halves as the HTTP and
// WebSocket library's own servers are: an HTTP exchange reads one request
// head (at most 8 KiB, within 30 s), checks it, answers it and closes,
// unless it is the WebSocket upgrade at /ws: then it hands the connection
// to a WebSocket session, a client of the server like any on the line port
// (server/client_session.h), until the browser closes it, reloads, or stops
// answering pings. The connection keeps the one slot it took at its accept
// through both halves.
#include "server/web_connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
// The WebSocket library's inflate tables point 257 entries before an array's
// start and index up to it, which GCC's 32-bit x86 build flags as out of
// bounds, though it is in a system header: not this file's code to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/note.h"
#include "net/host_and_origin.h"
#include "net/protocol_text.h"
#include "net/requests.h"
#include "server/client_admission.h"
#include "server/client_ending.h"
#include "server/client_session.h"
#include "server/failure_ending.h"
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
constexpr auto HttpIdleLimit = std::chrono::seconds(RequestHeadSeconds);
// A ping after this long without a word from the browser, and the end if
// this long again passes without one.
constexpr auto PingAfter = std::chrono::seconds(PingSeconds);
// A message is read in pieces of this size, and no further than a request
// line and its CR LF: a longer one gets the line port's error reply and
// the close, however long it is.
constexpr size_t MessagePiece = 512;
constexpr size_t LongestMessage = MaxRequestLength + 2;
// A frame that says it is longer than this fails the connection at its
// header, before the piece that would get the error reply is read.
constexpr size_t LongestFrame = size_t{1} << 30;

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

// How a WebSocket that failed ended: the library's own ends first.
ClientEnding WebFailureEnding(const beast::error_code &error) {
    if (error == websocket::error::closed || error == http::error::end_of_stream) {
        return {ClientEnd::Closed, {}, {}};
    }
    if (error == beast::error::timeout) {
        return {ClientEnd::WentSilent, {}, {}};
    }
    if (error == websocket::error::message_too_big) {
        return {ClientEnd::MessageTooBig, std::to_string(LongestFrame), {}};
    }
    return FailureEnding(error);
}

// The WebSocket half: a client of the server from the handshake on.
class WebSocketSession final : public ClientLink,
                               public SessionTransport,
                               public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(ClientHub &hub, ClientId id, const std::string &name, beast::tcp_stream stream)
        : socket_(std::move(stream)),
          session_(hub, *this, id, name, ClientSession::Framing::Messages,
                   hub.Options().maxUnsentReplyBytes),
          closeTimer_(hub.Io()) {
        session_.Heard();  // its request head came
    }

    // The handshake's response to the upgrade request, which came with
    // early: the bytes read after its head, which may hold its first frames.
    void Accept(http::request<http::empty_body> request, std::string_view early);

    // ClientLink
    [[nodiscard]] const std::string &Name() const override { return session_.Name(); }
    [[nodiscard]] Clock::time_point LastHeard() const override { return session_.LastHeard(); }
    [[nodiscard]] bool HasSpoken() const override { return session_.HasSpoken(); }
    void Disconnect(const ClientEnding &ending) override { session_.End(ending); }
    void SendEvent(std::string_view line) override { SendEvents(std::span(&line, 1)); }
    void SendEvents(std::span<const std::string_view> lines) override;

    // SessionTransport
    void Queue(std::string_view line) override;
    [[nodiscard]] size_t Unsent() const override { return unsentBytes_; }
    void Ended(ClientEnd end) override;

private:
    enum class Phase {
        Handshake,  // its handshake's response is being made
        Serving,    // a client
        Finishing,  // not a client any more: the last messages, then the close
        Closed,
    };

    void ReadMessage();
    void ReadMessagePiece();
    void OnMessagePiece(const beast::error_code &error);
    void OnCloseFrame();
    void FailWithProtocolError();
    void OnMessage(const beast::error_code &error);
    void Flush();
    void OnWritten(const beast::error_code &error);
    void Finish();
    void Shut();

    websocket::stream<beast::tcp_stream> socket_;
    ClientSession session_;
    Phase phase_ = Phase::Handshake;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    std::string handshake_;  // the head again, with frames that came with it

    std::deque<std::string> outgoing_;  // whole messages; the front one is being written
    size_t unsentBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;  // the close handshake has begun
    asio::steady_timer closeTimer_;
};

// The HTTP half: one request and its response, or the hand-over.
class HttpExchange final : public ClientLink, public std::enable_shared_from_this<HttpExchange> {
public:
    HttpExchange(ClientHub &hub, const Admission &admission, tcp::socket socket)
        : hub_(hub), id_(admission.id), name_(admission.name), stream_(std::move(socket)) {}

    // It took a slot: it is a client until it ends or hands the slot on.
    void Start() {
        joined_ = true;
        ReadRequest();
    }
    void RefuseForNow();

    [[nodiscard]] const std::string &Name() const override { return name_; }
    [[nodiscard]] Clock::time_point LastHeard() const override { return lastHeard_; }
    [[nodiscard]] bool HasSpoken() const override { return spoken_; }
    void Disconnect(const ClientEnding &ending) override;
    void SendEvent(std::string_view /*line*/) override {}

private:
    enum class Phase {
        Reading,   // its request head, and the response to it
        Answered,  // the response went out: what it still sends is dropped
        Closed,    // closed, or handed to a WebSocket session
    };

    void ReadRequest();
    void OnRequest(const beast::error_code &error);
    void Route(const http::request<http::empty_body> &request);
    void Respond(http::status status, std::string_view type, std::string body);
    void Refuse(http::status status, std::string_view reason, std::string_view note,
                Refusal kind = Refusal::WebRequest);
    void AfterResponse();
    void Upgrade(http::request<http::empty_body> request);
    void End(const ClientEnding &ending);
    void End(ClientEnd end) { End(ClientEnding{end, {}, {}}); }
    void Shut();

    [[nodiscard]] const tcp::endpoint &Local() const { return local_; }

    ClientHub &hub_;
    ClientId id_;
    std::string name_;
    Clock::time_point lastHeard_ = Clock::now();
    bool spoken_ = false;  // its request head came
    Phase phase_ = Phase::Reading;
    bool joined_ = false;
    tcp::endpoint local_;

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
};

// --- The HTTP exchange ---

void HttpExchange::ReadRequest() {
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

void HttpExchange::OnRequest(const beast::error_code &error) {
    if (phase_ != Phase::Reading) {
        return;
    }
    if (error == http::error::header_limit) {
        Refuse(http::status::request_header_fields_too_large,
               "the request's header is longer than " + std::to_string(HeaderLimit) + " bytes",
               "sent an HTTP request head longer than " + std::to_string(HeaderLimit) +
                   " bytes; refused");
        return;
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == asio::error::operation_aborted || FailureEnding(error).end == ClientEnd::Reset) {
        End(error == beast::error::timeout ? ClientEnd::NoRequestHead : ClientEnd::Closed);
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
    spoken_ = true;
    Route(parser_->get());
}

// Every check before anything is served: the Host first, since a page of
// another site may reach this port through a name of its own.
void HttpExchange::Route(const http::request<http::empty_body> &request) {
    const std::string_view host = request[http::field::host];
    const std::string line =
        std::string(request.method_string()) + " " + std::string(request.target());
    // Two of a header that decides who may ask are refused, not read one of
    // them: a proxy or a browser may have read the other (RFC 9112, 3.2).
    for (const http::field field : {http::field::host, http::field::origin}) {
        if (request.count(field) > 1) {
            const std::string name(http::to_string(field));
            Refuse(
                http::status::bad_request, "the request has more than one " + name + " header",
                "sent " + QuotedForNote(line) + " with more than one " + name + " header; refused");
            return;
        }
    }
    if (!NamesThisServer(host, Local().address().to_string(), Local().port())) {
        Refuse(http::status::forbidden, "the Host header does not name this server",
               "sent " + QuotedForNote(line) + " for another host (Host: " + QuotedForNote(host) +
                   "): a web page may be trying to reach the radio through a name of its "
                   "own; refused",
               Refusal::ForeignHost);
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

void HttpExchange::Upgrade(http::request<http::empty_body> request) {
    if (!websocket::is_upgrade(request)) {
        response_.set(http::field::upgrade, "websocket");
        Respond(http::status::upgrade_required, "text/plain",
                "426 Upgrade Required: /ws speaks WebSocket\n");
        return;
    }
    // A program sends no Origin; a browser always does, and says whose page
    // asks.
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
        if (!OriginAllowed(origin->value(), Local().address().to_string(), Local().port(),
                           hub_.Options().allowedOrigins)) {
            Refuse(http::status::forbidden, "this origin may not open the panel's WebSocket",
                   "was refused a WebSocket for a page of origin " +
                       QuotedForNote(origin->value()) +
                       ": only the panel's own origin and --allow-origin may reach the radio",
                   Refusal::ForeignOrigin);
            return;
        }
    }
    stream_.expires_never();
    joined_ = false;
    phase_ = Phase::Closed;
    auto session = std::make_shared<WebSocketSession>(hub_, id_, name_, std::move(stream_));
    hub_.Hand(id_, session);
    // A program may send its first frames in the same write as its
    // handshake, and they were read with the head.
    const std::string early = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    session->Accept(std::move(request), early);
}

void HttpExchange::Respond(http::status status, std::string_view type, std::string body) {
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

void HttpExchange::Refuse(http::status status, std::string_view reason, std::string_view note,
                          Refusal kind) {
    hub_.NoteRefusal(kind, name_ + " " + std::string(note));
    Respond(status, "text/plain",
            std::to_string(static_cast<unsigned>(status)) + " " +
                std::string(http::obsolete_reason(status)) + ": " + std::string(reason) + "\n");
}

// One request per connection: the browser opens another for the next. What
// it may still send is read and dropped for a moment, since closing with
// bytes unread would reset the connection and could lose the response.
void HttpExchange::AfterResponse() {
    if (phase_ != Phase::Reading) {
        return;
    }
    phase_ = Phase::Answered;
    End(ClientEnd::Closed);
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

void HttpExchange::RefuseForNow() {
    // Never a client: the response is all (the hub noted the refusal).
    Respond(http::status::service_unavailable, "text/plain",
            "503 Service Unavailable: " + hub_.TooManyClients() + "\n");
}

void HttpExchange::Disconnect(const ClientEnding &ending) {
    End(ending);
    Shut();
}

// The end of this client before it became a WebSocket, whatever ended it.
void HttpExchange::End(const ClientEnding &ending) {
    if (joined_) {
        joined_ = false;
        hub_.Gone(id_, name_, EndingHow(ending), EndingRefusal(ending.end));
    }
}

void HttpExchange::Shut() {
    if (phase_ == Phase::Closed) {
        return;  // closed already, or the socket is the WebSocket session's
    }
    phase_ = Phase::Closed;
    ErrorCode ignored;
    stream_.socket().close(ignored);
}

// --- The WebSocket session ---

void WebSocketSession::Accept(http::request<http::empty_body> request, std::string_view early) {
    request_ = std::move(request);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = HttpIdleLimit;
    timeout.idle_timeout = 2 * PingAfter;
    timeout.keep_alive_pings = true;
    socket_.set_option(timeout);
    socket_.set_option(websocket::stream_base::decorator([](websocket::response_type &response) {
        AddSecurityHeaders(response);
        // Not the library's name and version, which it puts there otherwise.
        response.set(http::field::server, "radiohost");
    }));
    socket_.read_message_max(LongestFrame);
    socket_.text(true);
    // Called within a read of the socket, which the session outlives.
    socket_.control_callback([this](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::close) {
            OnCloseFrame();
        }
    });
    auto accepted = [self = shared_from_this()](const beast::error_code &error) {
        if (self->phase_ != Phase::Handshake) {
            return;
        }
        if (error) {
            self->session_.End(WebFailureEnding(error));
            self->Shut();
            return;
        }
        self->phase_ = Phase::Serving;
        self->ReadMessage();
    };
    if (early.empty()) {
        socket_.async_accept(request_, std::move(accepted));
        return;
    }
    // The library takes early frames only with the head, as bytes, so the
    // handshake's fields go again with them, all it reads of them.
    handshake_ = "GET " + std::string(request_.target()) + " HTTP/1.1\r\n";
    for (const http::field field :
         {http::field::host, http::field::upgrade, http::field::connection,
          http::field::sec_websocket_key, http::field::sec_websocket_version}) {
        handshake_.append(http::to_string(field))
            .append(": ")
            .append(request_[field])
            .append("\r\n");
    }
    handshake_.append("\r\n").append(early);
    socket_.async_accept(asio::buffer(handshake_), std::move(accepted));
}

void WebSocketSession::ReadMessage() {
    buffer_.clear();
    ReadMessagePiece();
}

void WebSocketSession::ReadMessagePiece() {
    socket_.async_read_some(buffer_, MessagePiece,
                            [self = shared_from_this()](const beast::error_code &error, size_t) {
                                self->OnMessagePiece(error);
                            });
}

// A message longer than a line ends the client as a line too long does on
// the line port, with the same reply; the rest of it is not read.
void WebSocketSession::OnMessagePiece(const beast::error_code &error) {
    if (error || phase_ != Phase::Serving) {
        OnMessage(error);
        return;
    }
    if (buffer_.size() > LongestMessage) {
        session_.Heard();
        session_.End(ClientEnd::LineTooLong);
        return;
    }
    if (!socket_.is_message_done()) {
        ReadMessagePiece();
        return;
    }
    OnMessage(error);
}

// The browser's close ends the client at once: the read that got it answers
// it and then waits for the browser to close the connection, which it may
// leave open until the idle limit, and a holder would keep the key
// meanwhile. The close bound ends the wait.
void WebSocketSession::OnCloseFrame() {
    if (phase_ != Phase::Serving) {
        return;
    }
    // The library echoes any code from 3000 up; 5000 and above are not
    // codes at all (RFC 6455, 7.4.2).
    if (socket_.reason().code >= 5000) {
        FailWithProtocolError();
        return;
    }
    closing_ = true;  // the read makes the close handshake: nothing more is written
    session_.End(ClientEnd::Closed);
}

// Fails the connection (RFC 6455, 7.1.7): a close frame with 1002, unless a
// message is being written, and the TCP close, with no close handshake.
void WebSocketSession::FailWithProtocolError() {
    closing_ = true;  // nothing more is written but the close frame below
    session_.End(ClientEnd::BadCloseCode);
    if (!writing_) {
        constexpr std::array<unsigned char, 4> CloseProtocolError = {0x88, 0x02, 0x03, 0xEA};
        ErrorCode ignored;
        asio::write(beast::get_lowest_layer(socket_).socket(), asio::buffer(CloseProtocolError),
                    ignored);
    }
    Shut();
}

void WebSocketSession::OnMessage(const beast::error_code &error) {
    if (phase_ != Phase::Serving) {
        // No longer a client: what it sent is dropped. The read ends with
        // the close handshake; the close bound need not run out.
        if (error && closing_) {
            Shut();
        }
        return;
    }
    if (error) {
        session_.End(WebFailureEnding(error));
        Shut();
        return;
    }
    session_.Heard();
    const bool more = socket_.got_text() ? session_.Take(beast::buffers_to_string(buffer_.data()))
                                         : session_.Refuse(BinaryMessageText);
    if (more) {
        Flush();
        ReadMessage();
    }
}

void WebSocketSession::Queue(std::string_view line) {
    outgoing_.emplace_back(line);
    unsentBytes_ += line.size();
}

void WebSocketSession::SendEvents(std::span<const std::string_view> lines) {
    if (phase_ == Phase::Serving && session_.SendEvents(lines)) {
        Flush();
    }
}

void WebSocketSession::Flush() {
    if (writing_ || outgoing_.empty() || phase_ == Phase::Closed || closing_) {
        return;
    }
    writing_ = true;
    socket_.async_write(asio::buffer(outgoing_.front()),
                        [self = shared_from_this()](const beast::error_code &error, size_t) {
                            self->writing_ = false;
                            self->OnWritten(error);
                        });
}

void WebSocketSession::OnWritten(const beast::error_code &error) {
    if (phase_ == Phase::Closed) {
        return;
    }
    if (error) {
        session_.End(WebFailureEnding(error));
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

// The session has ended the client: its last messages, then the close
// handshake, within the close bound; at once if it never was a WebSocket
// or left too much unread.
void WebSocketSession::Ended(ClientEnd end) {
    if (phase_ == Phase::Finishing || phase_ == Phase::Closed) {
        return;
    }
    const bool wasServing = phase_ == Phase::Serving;
    phase_ = Phase::Finishing;
    if (!wasServing || EndingDropsReplies(end)) {
        Shut();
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
void WebSocketSession::Finish() {
    if (closing_ || phase_ == Phase::Closed) {
        return;
    }
    closing_ = true;
    socket_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](const beast::error_code &) { self->Shut(); });
}

void WebSocketSession::Shut() {
    if (phase_ == Phase::Closed) {
        return;
    }
    phase_ = Phase::Closed;
    closeTimer_.cancel();
    ErrorCode ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
}

}  // namespace

void ServeWebConnection(ClientHub &hub, asio::ip::tcp::socket socket) {
    const Admission admission = Admit(hub, socket, "web client");
    auto exchange = std::make_shared<HttpExchange>(hub, admission, std::move(socket));
    if (!hub.Join(admission.id, exchange)) {
        exchange->RefuseForNow();
        return;
    }
    exchange->Start();
}

}  // namespace radiohost
