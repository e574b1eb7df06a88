// SPDX-License-Identifier: MIT
// The server runs on one thread with one io_context: accepting, reading,
// every request and every reply take turns there, so each request runs whole
// on the radio before the next one starts, whichever client sent it, and
// each command's frames reach the line unmixed with another's.
#include "radio_server.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "listen_address.h"
#include "network_error_text.h"
#include "output_check.h"
#include "server_platform.h"

namespace radiohost {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How much of one client's requests runs before the others get their turn:
// up to so many lines, or so much time. On a real line each command waits
// for the wire, and a turn is then one command; on a line that takes its
// bytes at once, a client that sends many requests before reading gets
// them answered in few reads and writes.
constexpr int LinesPerTurn = 64;
constexpr auto TimePerTurn = std::chrono::milliseconds(2);
// One read from a client; the lines in it are run before the next read, so
// a client that sends faster than the radio answers waits in its own socket.
constexpr size_t ReadSize = 4096;
// The kernel's send buffer for each client. Small, so that the replies a
// client leaves unread soon show in the server's own count of unsent bytes.
constexpr int ClientSendBuffer = 16 * 1024;
// How long a connection that is being closed may take to receive its last
// replies.
constexpr auto CloseBound = std::chrono::seconds(2);
// The pause after a failed accept (out of descriptors, say), so that the
// failure does not spin.
constexpr auto AcceptRetry = std::chrono::milliseconds(500);
// How long putting the transmitter back to receive and draining the line
// may take once the server stops.
constexpr auto StopPatience = std::chrono::seconds(5);

bool IsReset(const std::error_code &error) {
    return error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::connection_aborted;
}

// How a connection that failed ended, for ClientGone.
std::string FailureHow(const std::error_code &error) {
    if (error == asio::error::eof) {
        return "closed its connection";
    }
    if (IsReset(error)) {
        return "reset its connection";
    }
    return "was dropped: its connection failed: " + NetworkErrorText(error);
}

std::string LineTooLongMessage() {
    return "the line is longer than " + std::to_string(MaxRequestLength) + " bytes";
}

class Server;

// One listening socket, and its pause after a failed accept: each address
// keeps accepting whatever happens on the other.
struct Listener {
    explicit Listener(asio::io_context &io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
};

// One connection, from its accept to its close. Serving: its lines are run
// and answered. Closing: it has ended as a client (ClientGone was called);
// its last replies go out, what it still sends is read and dropped, and the
// connection closes once the client closes its end or CloseBound passes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server &server, ClientId id, tcp::socket socket, std::string name);

    void Serve() { Read(); }
    // Not a client: the line, then the close.
    void Refuse(std::string_view line);
    // The server ends it: the line, then ClientGone with how, then the close.
    void Disconnect(std::string_view line, std::string_view how);

    [[nodiscard]] const std::string &Name() const { return name_; }

private:
    enum class State { Serving, Closing, Closed };

    void Read();
    void OnRead(const std::error_code &error, size_t length);
    void OnReadWhileClosing(const std::error_code &error);
    void RunTurn();
    bool Collect(std::string_view bytes);
    bool RunLine();
    bool Reply(std::string_view line);
    void LineTooLong();
    void Drop();
    void End(std::string_view how);
    void Flush();
    void OnWritten(const std::error_code &error);
    [[nodiscard]] bool AllSent() const { return !writing_ && queued_.empty(); }
    void CloseGracefully();
    void ShutDownSending();
    bool NothingUnread();
    void CloseNow();

    Server &server_;
    ClientId id_;
    tcp::socket socket_;
    std::string name_;
    State state_ = State::Serving;
    bool gone_ = false;  // ClientGone was called, or it never was a client

    std::array<char, ReadSize> input_{};
    size_t inputBegin_ = 0;
    size_t inputEnd_ = 0;
    std::string partial_;  // the line so far, without its LF
    bool readPending_ = false;
    bool turnPosted_ = false;

    std::string sending_;  // being written
    std::string queued_;   // to write next
    bool writing_ = false;
    bool sendingShutDown_ = false;
    bool peerFinished_ = false;
    asio::steady_timer closeTimer_;
};

class Server {
public:
    Server(RequestHandler &radio, const ServerOptions &options, const StopRequest &stop,
           Patience &patience, std::FILE *output, std::FILE *errors)
        : radio_(radio),
          options_(options),
          stop_(stop),
          patience_(patience),
          output_(output),
          errors_(errors),
          txTimer_(io_),
          stopWatch_(io_, stop) {}

    int Run();

    [[nodiscard]] asio::io_context &Io() { return io_; }
    [[nodiscard]] const ServerOptions &Options() const { return options_; }
    // Once stopping, a connection closes as soon as its last replies are
    // sent, without waiting for the client to close its end.
    [[nodiscard]] bool Stopping() const { return stopping_; }

    std::string Handle(ClientId client, std::string_view name, const Request &request);
    void Gone(ClientId client, std::string_view name, std::string_view how);
    void Note(const std::string &text);

private:
    void Listen();
    std::optional<tcp::endpoint> ListenOn(const ListenAddress &listen);
    void Accept(Listener &listener);
    void Admit(tcp::socket socket);
    void ArmTxTimer();
    void OnTxTimer();
    void StopServing();

    RequestHandler &radio_;
    const ServerOptions &options_;
    const StopRequest &stop_;
    Patience &patience_;
    std::FILE *output_;
    std::FILE *errors_;

    asio::io_context io_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    asio::steady_timer txTimer_;
    std::optional<Clock::time_point> txDeadline_;
    StopWatch stopWatch_;
    bool stopping_ = false;
    ClientId lastId_ = 0;
    // The connections still serving as clients.
    std::map<ClientId, std::shared_ptr<Connection>> clients_;
};

// --- Connection ---

Connection::Connection(Server &server, ClientId id, tcp::socket socket, std::string name)
    : server_(server),
      id_(id),
      socket_(std::move(socket)),
      name_(std::move(name)),
      closeTimer_(server.Io()) {}

void Connection::Refuse(std::string_view line) {
    gone_ = true;
    queued_.append(line).push_back('\n');
    CloseGracefully();
}

void Connection::Disconnect(std::string_view line, std::string_view how) {
    if (state_ != State::Serving) {
        return;
    }
    queued_.append(line).push_back('\n');
    End(how);
    CloseGracefully();
}

void Connection::Read() {
    readPending_ = true;
    socket_.async_read_some(asio::buffer(input_), [self = shared_from_this()](
                                                      const std::error_code &error, size_t length) {
        self->readPending_ = false;
        self->OnRead(error, length);
    });
}

void Connection::OnRead(const std::error_code &error, size_t length) {
    if (state_ == State::Closed) {
        return;
    }
    if (state_ == State::Closing) {
        OnReadWhileClosing(error);
        return;
    }
    if (error == asio::error::eof) {
        peerFinished_ = true;
        // A half line is not a request: the client did not finish it.
        End(partial_.empty() ? "closed its connection"
                             : "closed its connection in the middle of a line, which was not run");
        CloseGracefully();
        return;
    }
    if (error) {
        End(FailureHow(error));
        CloseNow();
        return;
    }
    inputBegin_ = 0;
    inputEnd_ = length;
    RunTurn();
}

void Connection::OnReadWhileClosing(const std::error_code &error) {
    if (error == asio::error::eof) {
        peerFinished_ = true;
        if (AllSent()) {
            CloseNow();
        }
        return;
    }
    if (error) {
        CloseNow();
        return;
    }
    // Dropped unread: this client has ended.
    if (sendingShutDown_ && server_.Stopping() && NothingUnread()) {
        CloseNow();
        return;
    }
    Read();
}

// Runs up to a turn's lines of what was read, then gives the other
// clients their turn; reads again once every byte read is used.
void Connection::RunTurn() {
    turnPosted_ = false;
    if (state_ == State::Closing && !readPending_ && !peerFinished_) {
        Read();
    }
    if (state_ != State::Serving) {
        return;
    }
    const Clock::time_point turnEnds = Clock::now() + TimePerTurn;
    for (int lines = 0; inputBegin_ < inputEnd_;) {
        const std::string_view unused(input_.data() + inputBegin_, inputEnd_ - inputBegin_);
        const size_t end = unused.find('\n');
        if (!Collect(unused.substr(0, end))) {
            return;
        }
        if (end == std::string_view::npos) {
            inputBegin_ = inputEnd_;
            break;
        }
        inputBegin_ += end + 1;
        if (!RunLine()) {
            return;
        }
        if ((++lines == LinesPerTurn || Clock::now() >= turnEnds) && inputBegin_ < inputEnd_) {
            Flush();
            turnPosted_ = true;
            asio::post(server_.Io(), [self = shared_from_this()] { self->RunTurn(); });
            return;
        }
    }
    Flush();
    Read();
}

// Adds bytes to the line so far; false (and the client ended) once the line
// cannot fit, even if a CR before the LF is still to come.
bool Connection::Collect(std::string_view bytes) {
    if (partial_.size() + bytes.size() > MaxRequestLength + 1) {
        LineTooLong();
        return false;
    }
    partial_.append(bytes);
    return true;
}

// Runs the line collected; false once the client has ended.
bool Connection::RunLine() {
    std::string line;
    line.swap(partial_);
    const size_t length = line.ends_with('\r') ? line.size() - 1 : line.size();
    if (length > MaxRequestLength) {
        LineTooLong();
        return false;
    }
    std::optional<Request> request;
    try {
        request = ParseRequest(line);
    } catch (const std::invalid_argument &error) {
        return Reply(ErrorReply(error.what()));
    }
    if (!request) {
        return true;  // blank or a comment
    }
    if (!Reply(server_.Handle(id_, name_, *request))) {
        return false;
    }
    if (request->kind == Request::Kind::Quit) {
        End("sent quit");
        CloseGracefully();
        return false;
    }
    return true;
}

// Queues a reply; false if it was one too many and the client was dropped.
bool Connection::Reply(std::string_view line) {
    queued_.append(line).push_back('\n');
    if (sending_.size() + queued_.size() > server_.Options().maxUnsentReplyBytes) {
        Drop();
        return false;
    }
    return true;
}

void Connection::LineTooLong() {
    queued_.append(ErrorReply(LineTooLongMessage())).push_back('\n');
    End("sent a line longer than " + std::to_string(MaxRequestLength) + " bytes");
    CloseGracefully();
}

void Connection::Drop() {
    const std::string how = "was dropped: it left more than " +
                            std::to_string(server_.Options().maxUnsentReplyBytes) +
                            " bytes of replies unread";
    server_.Note(name_ + " " + how);
    End(how);
    CloseNow();
}

// The end of this client, whatever ended it: no request of it runs after.
void Connection::End(std::string_view how) {
    if (state_ == State::Serving) {
        state_ = State::Closing;
    }
    if (!gone_) {
        gone_ = true;
        server_.Gone(id_, name_, how);
    }
}

void Connection::Flush() {
    if (writing_ || queued_.empty() || state_ == State::Closed) {
        return;
    }
    sending_.swap(queued_);
    queued_.clear();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = shared_from_this()](const std::error_code &error, size_t) {
                          self->writing_ = false;
                          self->OnWritten(error);
                      });
}

void Connection::OnWritten(const std::error_code &error) {
    if (state_ == State::Closed) {
        return;
    }
    if (error) {
        End(FailureHow(error));
        CloseNow();
        return;
    }
    sending_.clear();
    Flush();
    if (state_ == State::Closing && AllSent()) {
        ShutDownSending();
    }
}

void Connection::CloseGracefully() {
    state_ = State::Closing;
    closeTimer_.expires_after(CloseBound);
    closeTimer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (!error) {
            self->CloseNow();
        }
    });
    Flush();
    if (AllSent()) {
        ShutDownSending();
    }
    if (state_ == State::Closing && !readPending_ && !turnPosted_ && !peerFinished_) {
        Read();
    }
}

// Every reply has gone out: the client reads the end of the stream, and
// the connection closes once it closes its own end.
void Connection::ShutDownSending() {
    if (!sendingShutDown_) {
        sendingShutDown_ = true;
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    if (peerFinished_ || (server_.Stopping() && NothingUnread())) {
        CloseNow();
    }
}

// Closing with bytes unread would reset the connection, and a reset may
// discard replies the client has not read yet.
bool Connection::NothingUnread() {
    std::error_code error;
    return socket_.available(error) == 0 && !error;
}

void Connection::CloseNow() {
    if (state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
    std::error_code ignored;
    closeTimer_.cancel();
    socket_.close(ignored);
}

// --- Server ---

int Server::Run() {
    Listen();
    stopWatch_.OnStop([this] { StopServing(); });
    for (const std::unique_ptr<Listener> &listener : listeners_) {
        Accept(*listener);
    }
    io_.run();
    return 0;
}

void Server::Listen() {
    std::vector<std::string> listening;
    for (const ListenAddress &listen : options_.listen) {
        if (auto bound = ListenOn(listen)) {
            listening.push_back(ListenAddressText(bound->address().to_string(), bound->port()));
        }
    }
    std::string line;
    for (const std::string &where : listening) {
        line.append(line.empty() ? "" : " and ").append(where);
    }
    std::fprintf(output_, "Listening on %s\n", line.c_str());
    CheckStandardOutput(output_);
}

// The address bound, or nothing for an address of a kind this machine does
// not have (no IPv6 loopback) beside another one that it does have.
std::optional<tcp::endpoint> Server::ListenOn(const ListenAddress &listen) {
    const std::string where = ListenAddressText(listen.address, listen.port);
    const bool remote = CheckRemoteAllowed(listen, options_.allowRemote);
    const tcp::endpoint endpoint(asio::ip::make_address(listen.address), listen.port);
    auto listener = std::make_unique<Listener>(io_);
    tcp::acceptor *acceptor = &listener->acceptor;
    std::error_code error;
    acceptor->open(endpoint.protocol(), error);
    if (!error) {
        PrepareListeningSocket(*acceptor);
        if (endpoint.address().is_v6()) {
            acceptor->set_option(asio::ip::v6_only(true), error);
        }
    }
    if (!error) {
        acceptor->bind(endpoint, error);
    }
    if (!error) {
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        const bool missing = error == asio::error::address_family_not_supported ||
                             error == std::errc::address_not_available;
        if (missing && options_.listen.size() > 1) {
            Note("not listening on " + where + ": " + NetworkErrorText(error));
            return std::nullopt;
        }
        throw std::runtime_error("cannot listen on " + where + ": " + NetworkErrorText(error));
    }
    const tcp::endpoint bound = acceptor->local_endpoint();
    if (remote) {
        Note("warning: listening on " + ListenAddressText(bound.address().to_string(), bound.port()) +
             ": anyone who can reach this port can key the transmitter");
    }
    listeners_.push_back(std::move(listener));
    return bound;
}

void Server::Accept(Listener &listener) {
    listener.acceptor.async_accept([this, &listener](const std::error_code &error,
                                                     tcp::socket socket) {
        if (stopping_ || error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            Note("cannot accept a connection: " + NetworkErrorText(error));
            listener.retry.expires_after(AcceptRetry);
            listener.retry.async_wait([this, &listener](const std::error_code &waited) {
                if (!waited && !stopping_) {
                    Accept(listener);
                }
            });
            return;
        }
        Admit(std::move(socket));
        Accept(listener);
    });
}

void Server::Admit(tcp::socket socket) {
    const ClientId id = ++lastId_;
    std::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    const std::string address =
        error ? "unknown address" : ListenAddressText(peer.address().to_string(), peer.port());
    std::string name = "client " + std::to_string(id) + " (" + address + ")";
    // Replies go out as soon as they are made; options a socket refuses
    // change only how soon.
    socket.set_option(tcp::no_delay(true), error);
    socket.set_option(asio::socket_base::send_buffer_size(ClientSendBuffer), error);
    auto connection = std::make_shared<Connection>(*this, id, std::move(socket), std::move(name));
    if (clients_.size() >= options_.maxClients) {
        connection->Refuse(ErrorReply("too many clients (" + std::to_string(clients_.size()) +
                                      " connected); try again later"));
        return;
    }
    clients_.emplace(id, connection);
    connection->Serve();
}

std::string Server::Handle(ClientId client, std::string_view name, const Request &request) {
    std::string reply;
    try {
        reply = radio_.Handle(client, name, request);
    } catch (const std::exception &error) {
        reply = ErrorReply(error.what());
    }
    ArmTxTimer();
    return reply;
}

void Server::Gone(ClientId client, std::string_view name, std::string_view how) {
    clients_.erase(client);
    radio_.ClientGone(client, name, how);
    ArmTxTimer();
}

void Server::Note(const std::string &text) {
    std::fprintf(errors_, "radiohost: %s\n", text.c_str());
    std::fflush(errors_);
}

// The timer runs while a client holds the key, to the moment its time is up.
void Server::ArmTxTimer() {
    const std::optional<ClientId> holder = radio_.Holder();
    const std::optional<Clock::time_point> since = radio_.KeyedSince();
    if (stopping_ || options_.txTimeout.count() == 0 || !holder || !since) {
        if (txDeadline_) {
            txDeadline_.reset();
            txTimer_.cancel();
        }
        return;
    }
    const Clock::time_point deadline = *since + options_.txTimeout;
    if (txDeadline_ == deadline) {
        return;
    }
    txDeadline_ = deadline;
    txTimer_.expires_at(deadline);
    txTimer_.async_wait([this](const std::error_code &error) {
        if (!error) {
            OnTxTimer();
        }
    });
}

void Server::OnTxTimer() {
    txDeadline_.reset();
    const std::optional<ClientId> holder = radio_.Holder();
    const std::optional<Clock::time_point> since = radio_.KeyedSince();
    if (stopping_ || !holder || !since) {
        return;
    }
    // The key may have changed hands since the timer was set.
    if (Clock::now() < *since + options_.txTimeout) {
        ArmTxTimer();
        return;
    }
    const auto found = clients_.find(*holder);
    const std::string name =
        found != clients_.end() ? found->second->Name() : "client " + std::to_string(*holder);
    radio_.TakeKeyBack(name + " kept the transmitter keyed for more than " +
                       std::to_string(options_.txTimeout.count()) + " s (--tx-timeout)");
    ArmTxTimer();
}

void Server::StopServing() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    std::error_code ignored;
    for (const std::unique_ptr<Listener> &listener : listeners_) {
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    txTimer_.cancel();
    const std::string why = "stopped by " + stop_.Reason();
    // From here on the line's waits end at a deadline, not at the stop.
    patience_.EndAt(Clock::now() + StopPatience);
    const bool wasKeyed = radio_.KeyedSince().has_value();
    const bool unkeyed = radio_.Stop(why);
    Note(why + (!unkeyed   ? "; the transmitter may still be keyed"
                : wasKeyed ? "; the transmitter was put back to receive"
                           : ""));
    const std::string line = ErrorReply("the server is stopping (" + why + ")");
    const std::string how = "was disconnected: the server is stopping (" + why + ")";
    // Disconnecting takes each client out of the map.
    std::vector<std::shared_ptr<Connection>> serving;
    serving.reserve(clients_.size());
    for (const auto &[id, connection] : clients_) {
        serving.push_back(connection);
    }
    for (const std::shared_ptr<Connection> &connection : serving) {
        connection->Disconnect(line, how);
    }
}

}  // namespace

int Serve(RequestHandler &radio, const ServerOptions &options, const StopRequest &stop,
          Patience &patience, std::FILE *output, std::FILE *errors) {
    if (options.maxClients == 0) {
        throw std::invalid_argument("--max-clients must be at least 1");
    }
    Server server(radio, options, stop, patience, output, errors);
    return server.Run();
}

}  // namespace radiohost
