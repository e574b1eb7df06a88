// SPDX-License-Identifier: MIT
// A line port connection runs on the server's one thread, as everything
// does: a turn of its lines, then the other clients' turns.
#include "server/line_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/line_cutter.h"
#include "server/client_admission.h"
#include "server/client_ending.h"
#include "server/client_session.h"
#include "server/event_log.h"
#include "server/failure_ending.h"
#include "server/radio_server.h"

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
// How long a client may leave a line half sent while it holds a slot.
constexpr auto HalfLineLimit = std::chrono::seconds(HalfLineSeconds);

// A connection's life, from its accept to its close.
enum class Phase {
    Serving,             // a client: its lines run and are answered
    SendingLast,         // no longer a client: its last replies go out, and
                         // what it still sends is read and dropped
    SendingLastToEnded,  // the same, but it has closed its end: nothing to read
    AwaitingEnd,         // every reply sent and sending shut down: it closes its end
    Closed,
};

// What moves a connection on.
enum class Happening {
    ClientEnded,         // quit, a fault of its own, a drop or the stop: not a client any more
    PeerEnded,           // it closed its end (end of stream read)
    AllSent,             // nothing left to write
    QuietWhileStopping,  // the server is stopping and it has sent nothing unread
    Failed,              // the connection failed, or the close bound passed
};

struct Step {
    Phase from;
    Happening happening;
    Phase to;
};

// Every move; any other happening leaves the phase as it is. Entering a
// phase does its one job (Connection::Enter): SendingLast starts the close
// bound, AwaitingEnd shuts down sending, Closed closes the socket.
// clang-format off
constexpr Step Steps[] = {
    {Phase::Serving,            Happening::ClientEnded,        Phase::SendingLast},
    {Phase::Serving,            Happening::PeerEnded,          Phase::SendingLastToEnded},
    {Phase::SendingLast,        Happening::PeerEnded,          Phase::SendingLastToEnded},
    {Phase::SendingLast,        Happening::AllSent,            Phase::AwaitingEnd},
    {Phase::SendingLastToEnded, Happening::AllSent,            Phase::Closed},
    {Phase::AwaitingEnd,        Happening::PeerEnded,          Phase::Closed},
    {Phase::AwaitingEnd,        Happening::QuietWhileStopping, Phase::Closed},
    {Phase::Serving,            Happening::Failed,             Phase::Closed},
    {Phase::SendingLast,        Happening::Failed,             Phase::Closed},
    {Phase::SendingLastToEnded, Happening::Failed,             Phase::Closed},
    {Phase::AwaitingEnd,        Happening::Failed,             Phase::Closed},
};
// clang-format on

std::optional<Phase> NextPhase(Phase from, Happening happening) {
    for (const Step &step : Steps) {
        if (step.from == from && step.happening == happening) {
            return step.to;
        }
    }
    return std::nullopt;
}

class Connection final : public ClientLink,
                         public SessionTransport,
                         public std::enable_shared_from_this<Connection> {
public:
    Connection(ClientHub &server, const Admission &admission, tcp::socket socket);

    void Serve() { Read(); }
    // Not a client: the line, then the close.
    void Refuse(std::string_view line);

    // ClientLink
    [[nodiscard]] const std::string &Name() const override { return session_.Name(); }
    [[nodiscard]] Clock::time_point LastHeard() const override { return session_.LastHeard(); }
    [[nodiscard]] bool HasSpoken() const override { return session_.HasSpoken(); }
    void Disconnect(const ClientEnding &ending) override { session_.End(ending); }
    void SendEvent(std::string_view line) override;
    Outbox *EventOutbox() override { return &outbox_; }
    void EventsDue(size_t fresh) override;

    // SessionTransport
    void Queue(std::string_view line) override { outbox_.Queue(line); }
    [[nodiscard]] size_t Unsent() const override { return outbox_.Unsent(); }
    void Ended(ClientEnd end) override;

private:
    void Move(Happening happening);
    void Enter(Phase phase);

    void Read();
    void OnRead(const ErrorCode &error, size_t length);
    void OnReadWhileEnding(const ErrorCode &error);
    void WatchHalfLine();
    void RunTurn();
    void Flush(bool withEvents = true);
    void WriteSome();
    void OnWroteSome(const ErrorCode &error, size_t length);
    void OnWritten(const ErrorCode &error);
    [[nodiscard]] bool AllSent() const { return !writing_ && !outbox_.HasWaiting(false); }
    bool NothingUnread();

    ClientHub &server_;
    tcp::socket socket_;
    ClientSession session_;
    Phase phase_ = Phase::Serving;

    std::array<char, ReadSize> input_{};
    size_t inputBegin_ = 0;
    size_t inputEnd_ = 0;
    LineCutter cutter_;

    // Its replies, and once it watches, its place in the server's events.
    Outbox outbox_;
    std::vector<std::string_view> views_;  // of the write in flight
    std::vector<asio::const_buffer> buffers_;
    // The I/O in flight: one read, one write and one posted turn at most.
    bool readPending_ = false;
    bool writing_ = false;
    bool turnPosted_ = false;
    // Events came due while a write was in flight: they go when it ends.
    bool eventsDue_ = false;
    asio::steady_timer closeTimer_;
    asio::steady_timer halfLineTimer_;
};

Connection::Connection(ClientHub &server, const Admission &admission, tcp::socket socket)
    : server_(server),
      socket_(std::move(socket)),
      session_(server, *this, admission.id, admission.name, ClientSession::Framing::Lines,
               server.Options().maxUnsentReplyBytes),
      closeTimer_(server.Io()),
      halfLineTimer_(server.Io()) {}

void Connection::Move(Happening happening) {
    if (const std::optional<Phase> next = NextPhase(phase_, happening)) {
        Enter(*next);
    }
}

void Connection::Enter(Phase phase) {
    const Phase from = phase_;
    phase_ = phase;
    switch (phase) {
        case Phase::Serving: return;
        case Phase::SendingLast:
        case Phase::SendingLastToEnded:
            halfLineTimer_.cancel();
            if (from == Phase::Serving) {
                closeTimer_.expires_after(CloseBound);
                closeTimer_.async_wait([self = shared_from_this()](const ErrorCode &error) {
                    if (!error) {
                        self->Move(Happening::Failed);
                    }
                });
            }
            Flush();
            if (AllSent()) {
                Move(Happening::AllSent);
            } else if (phase_ == Phase::SendingLast && !readPending_ && !turnPosted_) {
                Read();  // to see its end
            }
            return;
        case Phase::AwaitingEnd: {
            ErrorCode ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            if (server_.Stopping() && NothingUnread()) {
                Move(Happening::QuietWhileStopping);
            } else if (!readPending_ && !turnPosted_) {
                Read();
            }
            return;
        }
        case Phase::Closed: {
            ErrorCode ignored;
            closeTimer_.cancel();
            halfLineTimer_.cancel();
            socket_.close(ignored);
            return;
        }
    }
}

void Connection::Refuse(std::string_view line) {
    Queue(line);
    // Never a client: nothing to report.
    Move(Happening::ClientEnded);
}

// The session has ended the client: its last lines go out, unless it left
// too many unread, and then the close.
void Connection::Ended(ClientEnd end) {
    // What the server's events say from here on is not for it.
    outbox_.Unfollow();
    Move(Happening::ClientEnded);
    if (EndingDropsReplies(end)) {
        Move(Happening::Failed);
    }
}

void Connection::SendEvent(std::string_view line) {
    if (session_.SendEvents(std::span(&line, 1))) {
        Flush();
    }
}

// The server's events grew, at most once a EventInterval: one write takes
// all of them since the last, and the reply before them. Each send costs
// the server's one thread about as much as a command, so a watcher of busy
// clients gets the events of all the commands since in one.
//
// The events waiting for this are the server's doing, not the client's: the
// fresh bytes the log gained in the interval do not count against the bound
// on what it leaves unread.
void Connection::EventsDue(size_t fresh) {
    if (phase_ != Phase::Serving) {
        return;
    }
    if (!writing_) {
        Flush();
        return;
    }
    eventsDue_ = true;
    session_.BoundUnsent(fresh);
}

void Connection::Read() {
    readPending_ = true;
    socket_.async_read_some(asio::buffer(input_),
                            [self = shared_from_this()](const ErrorCode &error, size_t length) {
                                self->readPending_ = false;
                                self->halfLineTimer_.cancel();
                                self->OnRead(error, length);
                            });
    WatchHalfLine();
}

// A client that sent part of a line and then nothing holds a slot for good;
// only a read that waits on the client counts, not a turn that waits on
// the radio.
void Connection::WatchHalfLine() {
    if (phase_ != Phase::Serving || !cutter_.InLine()) {
        return;
    }
    halfLineTimer_.expires_after(HalfLineLimit);
    halfLineTimer_.async_wait([self = shared_from_this()](const ErrorCode &error) {
        if (!error && self->readPending_ && self->phase_ == Phase::Serving) {
            self->session_.End(ClientEnd::HalfLine);
        }
    });
}

void Connection::OnRead(const ErrorCode &error, size_t length) {
    if (phase_ == Phase::Closed) {
        return;
    }
    if (phase_ != Phase::Serving) {
        OnReadWhileEnding(error);
        return;
    }
    if (error == asio::error::eof) {
        // A half line is not a request: the client did not finish it.
        session_.End(cutter_.InLine() ? ClientEnd::ClosedMidLine : ClientEnd::Closed);
        Move(Happening::PeerEnded);
        return;
    }
    if (error) {
        session_.End(FailureEnding(error));
        Move(Happening::Failed);
        return;
    }
    session_.Heard();
    inputBegin_ = 0;
    inputEnd_ = length;
    RunTurn();
}

void Connection::OnReadWhileEnding(const ErrorCode &error) {
    if (error == asio::error::eof) {
        Move(Happening::PeerEnded);
        return;
    }
    if (error) {
        Move(Happening::Failed);
        return;
    }
    // Dropped unread: this client has ended.
    if (phase_ == Phase::AwaitingEnd && server_.Stopping() && NothingUnread()) {
        Move(Happening::QuietWhileStopping);
        return;
    }
    Read();
}

// Runs up to a turn's lines of what was read, then gives the other
// clients their turn; reads again once every byte read is used.
void Connection::RunTurn() {
    turnPosted_ = false;
    if (phase_ != Phase::Serving) {
        if ((phase_ == Phase::SendingLast || phase_ == Phase::AwaitingEnd) && !readPending_) {
            Read();
        }
        return;
    }
    const Clock::time_point turnEnds = Clock::now() + TimePerTurn;
    for (int lines = 0; inputBegin_ < inputEnd_;) {
        std::string_view unused(input_.data() + inputBegin_, inputEnd_ - inputBegin_);
        const size_t before = unused.size();
        const LineCutter::Cut cut = cutter_.Next(unused);
        inputBegin_ += before - unused.size();
        if (cut == LineCutter::Cut::More) {
            break;
        }
        if (cut == LineCutter::Cut::Foreign) {
            // Nothing of the line it is in runs, nor anything after it.
            session_.End(ClientEnding{ClientEnd::ForeignBytes, cutter_.Refusal(), {}});
            return;
        }
        if (cut == LineCutter::Cut::TooLong) {
            session_.End(ClientEnd::LineTooLong);
            return;
        }
        if (!session_.Take(cutter_.TakeLine())) {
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

// withEvents: with the server's events since the last write, not only those
// before a reply queued since.
void Connection::Flush(bool withEvents) {
    if (writing_ || !outbox_.HasWaiting(withEvents) || phase_ == Phase::Closed) {
        return;
    }
    eventsDue_ = false;
    views_.clear();
    outbox_.StartWrite(withEvents, views_);
    buffers_.clear();
    for (const std::string_view view : views_) {
        buffers_.emplace_back(view.data(), view.size());
    }
    writing_ = true;
    WriteSome();
}

// A write goes out piece by piece, each as much as the kernel takes: what
// has gone no longer counts as unread, so that a watcher that reads keeps
// within the bound even while one long write of events is under way.
void Connection::WriteSome() {
    socket_.async_write_some(buffers_,
                             [self = shared_from_this()](const ErrorCode &error, size_t length) {
                                 self->OnWroteSome(error, length);
                             });
}

void Connection::OnWroteSome(const ErrorCode &error, size_t length) {
    outbox_.Sent(length);
    auto first = buffers_.begin();
    for (; first != buffers_.end() && length >= first->size(); ++first) {
        length -= first->size();
    }
    if (first != buffers_.end()) {
        *first += length;
    }
    buffers_.erase(buffers_.begin(), first);
    if (!error && !buffers_.empty() && phase_ != Phase::Closed) {
        WriteSome();
        return;
    }
    writing_ = false;
    OnWritten(error);
}

void Connection::OnWritten(const ErrorCode &error) {
    outbox_.Written();
    if (phase_ == Phase::Closed) {
        return;
    }
    if (error) {
        session_.End(FailureEnding(error));
        Move(Happening::Failed);
        return;
    }
    // Events that came meanwhile wait for the next EventInterval, unless
    // they are due already: a write each time one ends would cost the
    // server a send per watcher per command.
    Flush(eventsDue_);
    if (phase_ != Phase::Serving && AllSent()) {
        Move(Happening::AllSent);
    }
}

// Closing with bytes unread would reset the connection, and a reset may
// discard replies the client has not read yet.
bool Connection::NothingUnread() {
    ErrorCode error;
    return socket_.available(error) == 0 && !error;
}

}  // namespace

void ServeLineConnection(ClientHub &hub, tcp::socket socket) {
    const Admission admission = Admit(hub, socket, "client");
    auto connection = std::make_shared<Connection>(hub, admission, std::move(socket));
    if (!hub.Join(admission.id, connection)) {
        connection->Refuse(ErrorReply(hub.TooManyClients()));
        return;
    }
    connection->Serve();
}

}  // namespace radiohost
