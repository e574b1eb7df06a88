// SPDX-License-Identifier: MIT
// One connection to the front panel's port. It reads one request head (at
// most 8 KiB, within 30 s), answers it and closes, unless it is the
// WebSocket upgrade at /ws: then it stays, as a client of the server like
// any on the line port, until the browser closes it, reloads, or stops
// answering pings.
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

#include <algorithm>
#include <array>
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
#include "net/host_and_origin.h"
#include "net/line_cutter.h"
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
        return "sent a message longer than " + std::to_string(LongestFrame) + " bytes";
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
    [[nodiscard]] bool HasSpoken() const override { return spoken_; }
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
    void Refuse(http::status status, std::string_view reason, std::string_view note,
                Refusal kind = Refusal::WebRequest);
    void AfterResponse();
    void Upgrade(const http::request<http::empty_body> &request);

    void ReadMessage();
    void ReadMessagePiece();
    void OnMessagePiece(const beast::error_code &error);
    void OnCloseFrame();
    void FailWithProtocolError();
    void OnMessage(const beast::error_code &error);
    void RunMessage(const std::string &line);
    bool Queue(std::string_view line);
    void Flush();
    void OnWritten(const beast::error_code &error);
    void End(std::string_view how, std::optional<Refusal> noted = std::nullopt);
    void Finish();
    void Shut();

    [[nodiscard]] const tcp::endpoint &Local() const { return local_; }

    ClientHub &hub_;
    ClientId id_;
    std::string name_;
    Clock::time_point lastHeard_ = Clock::now();
    bool spoken_ = false;  // its request head came
    Phase phase_ = Phase::Http;
    bool joined_ = false;
    tcp::endpoint local_;

    beast::tcp_stream stream_;
    std::optional<websocket::stream<beast::tcp_stream>> socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
    std::string handshake_;  // the head again, with frames that came with it

    std::deque<std::string> outgoing_;  // whole messages; the front one is being written
    size_t unsentBytes_ = 0;
    size_t badRequests_ = 0;
    std::string firstBadRequest_;  // its error message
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
        End(error == beast::error::timeout ? "sent no request for 30 s" : "closed its connection");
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
void WebConnection::Route(const http::request<http::empty_body> &request) {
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
    if (path != "/" && path != "/ws") {
        Respond(http::status::not_found, "text/plain", "404 Not Found: only / and /ws are here\n");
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
    socket_.emplace(std::move(stream_));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = HttpIdleLimit;
    timeout.idle_timeout = 2 * PingAfter;
    timeout.keep_alive_pings = true;
    socket_->set_option(timeout);
    socket_->set_option(websocket::stream_base::decorator([](websocket::response_type &response) {
        AddSecurityHeaders(response);
        // Not the library's name and version, which it puts there otherwise.
        response.set(http::field::server, "radiohost");
    }));
    socket_->read_message_max(LongestFrame);
    socket_->text(true);
    // Called within a read of the socket, which the connection outlives.
    socket_->control_callback([this](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::close) {
            OnCloseFrame();
        }
    });
    auto accepted = [self = shared_from_this()](const beast::error_code &error) {
        if (self->phase_ != Phase::Http) {
            return;
        }
        if (error) {
            self->End(FailureHow(error));
            self->Shut();
            return;
        }
        self->phase_ = Phase::Serving;
        self->ReadMessage();
    };
    if (buffer_.size() == 0) {
        socket_->async_accept(request, std::move(accepted));
        return;
    }
    // A program may send its first frames in the same write as its
    // handshake, and they were read with the head: the library takes them
    // only with the head, as bytes, so the handshake's fields go again with
    // them, all it reads of them.
    handshake_ = "GET " + std::string(request.target()) + " HTTP/1.1\r\n";
    for (const http::field field :
         {http::field::host, http::field::upgrade, http::field::connection,
          http::field::sec_websocket_key, http::field::sec_websocket_version}) {
        handshake_.append(http::to_string(field))
            .append(": ")
            .append(request[field])
            .append("\r\n");
    }
    handshake_.append("\r\n").append(beast::buffers_to_string(buffer_.data()));
    buffer_.clear();
    socket_->async_accept(asio::buffer(handshake_), std::move(accepted));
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

void WebConnection::Refuse(http::status status, std::string_view reason, std::string_view note,
                           Refusal kind) {
    hub_.NoteRefusal(kind, name_ + " " + std::string(note));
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
    End("closed its connection");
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
    ReadMessagePiece();
}

void WebConnection::ReadMessagePiece() {
    socket_->async_read_some(buffer_, MessagePiece,
                             [self = shared_from_this()](const beast::error_code &error, size_t) {
                                 self->OnMessagePiece(error);
                             });
}

// A message longer than a line ends the client as a line too long does on
// the line port, with the same reply; the rest of it is not read.
void WebConnection::OnMessagePiece(const beast::error_code &error) {
    if (error || phase_ != Phase::Serving) {
        OnMessage(error);
        return;
    }
    if (buffer_.size() > LongestMessage) {
        lastHeard_ = Clock::now();
        const std::string limit = std::to_string(MaxRequestLength) + " bytes";
        Queue(ErrorReply("the line is longer than " + limit));
        End("sent a line longer than " + limit, Refusal::LineTooLong);
        return;
    }
    if (!socket_->is_message_done()) {
        ReadMessagePiece();
        return;
    }
    OnMessage(error);
}

// The browser's close ends the client at once: the read that got it answers
// it and then waits for the browser to close the connection, which it may
// leave open until the idle limit, and a holder would keep the key
// meanwhile. The close bound ends the wait.
void WebConnection::OnCloseFrame() {
    if (phase_ != Phase::Serving) {
        return;
    }
    // The library echoes any code from 3000 up; 5000 and above are not
    // codes at all (RFC 6455, 7.4.2).
    if (socket_->reason().code >= 5000) {
        FailWithProtocolError();
        return;
    }
    closing_ = true;  // the read makes the close handshake: nothing more is written
    End("closed its connection");
}

// Fails the connection (RFC 6455, 7.1.7): a close frame with 1002, unless a
// message is being written, and the TCP close, with no close handshake.
void WebConnection::FailWithProtocolError() {
    closing_ = true;  // nothing more is written but the close frame below
    End("sent a close frame with a code that is not one; its connection was failed");
    if (!writing_) {
        constexpr std::array<unsigned char, 4> CloseProtocolError = {0x88, 0x02, 0x03, 0xEA};
        ErrorCode ignored;
        asio::write(beast::get_lowest_layer(*socket_).socket(), asio::buffer(CloseProtocolError),
                    ignored);
    }
    Shut();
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
        End(how, error == beast::error::timeout               ? std::optional(Refusal::WentSilent)
                 : error == websocket::error::message_too_big ? std::optional(Refusal::LineTooLong)
                                                              : std::nullopt);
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
void WebConnection::RunMessage(const std::string &line) {
    if (hub_.StopArrived()) {
        return;
    }
    const std::optional<std::string_view> carried = MessageLine(line);
    if (!carried) {
        const std::string limit = std::to_string(MaxRequestLength) + " bytes";
        Queue(ErrorReply("the line is longer than " + limit));
        End("sent a line longer than " + limit, Refusal::LineTooLong);
        return;
    }
    std::optional<Request> request;
    try {
        request = ParseRequest(*carried);
    } catch (const std::invalid_argument &error) {
        if (badRequests_++ == 0) {
            firstBadRequest_ = error.what();
        }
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
        End("sent quit");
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
            Refusal::NotReading);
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
        End(FailureHow(error));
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
        End(how);
        Shut();
        return;
    }
    if (phase_ != Phase::Serving) {
        return;
    }
    // The stopping line stands for every reply still owed; counted as any
    // message, since its write takes its size off the count.
    outgoing_.emplace_back(line);
    unsentBytes_ += line.size();
    End(how);
}

// The end of this client, whatever ended it: no request of it runs after.
void WebConnection::End(std::string_view how, std::optional<Refusal> noted) {
    if (phase_ == Phase::Finishing || phase_ == Phase::Closed) {
        return;
    }
    const bool wasServing = phase_ == Phase::Serving;
    phase_ = Phase::Finishing;
    if (joined_) {
        joined_ = false;
        hub_.Gone(id_, name_, how, noted);
    }
    if (badRequests_ > 0) {
        hub_.NoteRefusal(Refusal::BadRequests, name_ + " sent " + std::to_string(badRequests_) +
                                                   " bad request" + (badRequests_ == 1 ? "" : "s") +
                                                   " (the first: " + firstBadRequest_ + ")");
        badRequests_ = 0;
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
