// SPDX-License-Identifier: MIT
// The server runs on one thread with one io_context: accepting, reading,
// every request and every reply take turns there, so each request runs whole
// on the radio before the next one starts, whichever client sent it, and
// each command's frames reach the line unmixed with another's.
#include "server/radio_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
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

#include "base/note.h"
#include "base/output_check.h"
#include "net/asio.h"
#include "net/line_cutter.h"
#include "net/listen_address.h"
#include "net/network_error_text.h"
#include "net/server_platform.h"
#include "run/session.h"
#include "server/client_hub.h"
#include "server/event_log.h"
#include "server/suspend_watch.h"
#include "server/web_connection.h"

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
// How long a connection that is being closed may take to receive its last
// replies.
constexpr auto CloseBound = std::chrono::seconds(2);
// The pause after a failed accept (out of descriptors, say), so that the
// failure does not spin.
constexpr auto AcceptRetry = std::chrono::milliseconds(500);
// How long putting the transmitter back to receive and draining the line
// may take once the server stops.
constexpr auto StopPatience = std::chrono::seconds(5);
// How long a client may leave a line half sent while it holds a slot.
constexpr auto HalfLineLimit = std::chrono::seconds(10);
// How often the open line is looked at for a hang-up or an error, and, while
// nothing opens at its path, how often it is looked for there: a device that
// comes back gets Receive within a second of its return.
constexpr auto LineWatchInterval = std::chrono::milliseconds(250);
// Once a line opens but Receive does not drain (each such try holds the
// server up to LineStallLimit), the tries come a second apart, then further
// apart, up to this.
constexpr auto RetryStep = std::chrono::seconds(1);
constexpr int LongestRetrySteps = 5;
// How long a connection that has sent nothing keeps its slot against a new
// one when the server is full. A browser opens connections it may never
// use (a page's preconnects), and holds them for as long as the page is
// open; a program speaks within this.
constexpr auto SilentSlotLimit = std::chrono::seconds(2);
// The least time between two sends of events to one watcher: those of the
// commands run meanwhile go together. At 100 watchers, a send each per
// command would cost the server more than the commands themselves.
constexpr auto EventInterval = std::chrono::milliseconds(10);

bool IsReset(const ErrorCode &error) {
    return error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::connection_aborted;
}

// How a connection that failed ended, for ClientGone.
std::string FailureHow(const ErrorCode &error) {
    if (error == asio::error::eof) {
        return "closed its connection";
    }
    if (IsReset(error)) {
        return "reset its connection";
    }
    return "was dropped: its connection failed: " + NetworkErrorText(error);
}

class Server;

// One listening socket, and its pause after a failed accept: each address
// keeps accepting whatever happens on the other.
struct Listener {
    Listener(asio::io_context &io, bool panel) : acceptor(io), retry(io), web(panel) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool web;  // the front panel's HTTP port, not the line port
};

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

class Connection final : public ClientLink, public std::enable_shared_from_this<Connection> {
public:
    Connection(ClientHub &server, ClientId id, tcp::socket socket, std::string name);

    void Serve() { Read(); }
    // Not a client: the line, then the close.
    void Refuse(std::string_view line);

    void Disconnect(std::string_view line, std::string_view how) override;
    void SendEvent(std::string_view line) override;
    [[nodiscard]] const std::string &Name() const override { return name_; }
    [[nodiscard]] Clock::time_point LastHeard() const override { return lastHeard_; }
    [[nodiscard]] bool HasSpoken() const override { return spoken_; }
    Outbox *EventOutbox() override { return &outbox_; }
    void EventsDue(size_t fresh) override;

private:
    void Move(Happening happening);
    void Enter(Phase phase);

    void Read();
    void OnRead(const ErrorCode &error, size_t length);
    void OnReadWhileEnding(const ErrorCode &error);
    void WatchHalfLine();
    void OnHalfLineTimeUp();
    void RunTurn();
    void LineTooLong();
    void NotTheProtocol(std::string_view refusal);
    bool RunLine(const std::string &line);
    bool Reply(std::string_view line);
    bool BoundUnsent(size_t excused = 0);
    void EndWithReply(std::string_view reply, std::string_view how, Refusal noted);
    void End(std::string_view how, std::optional<Refusal> noted = std::nullopt);
    void Flush(bool withEvents = true);
    void WriteSome();
    void OnWroteSome(const ErrorCode &error, size_t length);
    void OnWritten(const ErrorCode &error);
    [[nodiscard]] bool AllSent() const { return !writing_ && !outbox_.HasWaiting(false); }
    bool NothingUnread();

    ClientHub &server_;
    ClientId id_;
    tcp::socket socket_;
    std::string name_;
    Phase phase_ = Phase::Serving;
    Clock::time_point lastHeard_ = Clock::now();
    bool spoken_ = false;
    // Whether a line of it was a request: until then, a line that is not
    // one (the first line of HTTP, of a TLS handshake, of anything else
    // that reached the wrong port) ends it.
    bool requested_ = false;

    std::array<char, ReadSize> input_{};
    size_t inputBegin_ = 0;
    size_t inputEnd_ = 0;
    LineCutter cutter_;
    size_t badRequests_ = 0;
    std::string firstBadRequest_;  // its error message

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

class Server final : public ClientHub {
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
          lineTimer_(io_),
          stopWatch_(io_, stop),
          suspendWatch_(io_),
          eventTimer_(io_) {}

    int Run();

    [[nodiscard]] asio::io_context &Io() override { return io_; }
    [[nodiscard]] const ServerOptions &Options() const override { return options_; }
    [[nodiscard]] bool Stopping() const override { return stopping_; }
    bool StopArrived() override;

    ClientId NewId() override { return ++lastId_; }
    bool Join(ClientId id, const std::shared_ptr<ClientLink> &link) override;
    void MakeRoom();
    [[nodiscard]] std::string TooManyClients() const override;
    std::string Handle(ClientId client, std::string_view name, const Request &request) override;
    void Settle() override;
    void Gone(ClientId client, std::string_view name, std::string_view how,
              std::optional<Refusal> noted) override;
    void Note(const std::string &text) override;
    void NoteRefusal(Refusal kind, const std::string &text) override;

private:
    void Listen();
    std::vector<std::string> ListenOn(const std::vector<ListenAddress> &addresses, bool web);
    std::optional<tcp::endpoint> ListenOn(const ListenAddress &listen, bool oneOfMany, bool web);
    void StartSafely();
    void Accept(Listener &listener);
    void Admit(tcp::socket socket);
    void NoteTooManyClients(std::string_view name);
    // The event lines of one Settle, made once for every watcher.
    struct WatchersNews {
        std::string line;  // the line's name, for a new watcher
        std::vector<std::string> frames;
        std::string stateYou, stateOther, stateNone;  // by who holds the key
    };
    void SendEvents(ClientId id, ClientLink &link, const WatchersNews &news);
    void SettleOnce();
    void LogEvents(const std::vector<std::string> &frames, const std::string &state,
                   std::optional<ClientId> holder);
    void DivertWatcher(ClientId id, LogPosition framesStart, LogPosition framesEnd,
                       LogPosition stateEnd, const std::string &common, const std::string &before,
                       const std::string &stateYou);
    void HandEvents(const std::vector<std::string> &frames, const std::string &state);
    void ArmEvents();
    void OnEventsDue();
    void ArmTxTimer();
    void OnTxTimer();
    void WatchLine(Clock::duration after);
    void OnLineWatch();
    void RecoverIfDue();
    void RecoverSoon();
    void WatchSuspension();
    void Suspend();
    void StopServing();
    void EndAfterFailure(std::string_view why);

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
    // The line's watch, and while the transmitter's state is unknown, when
    // the next try to put it back to receive is due and how many tries in a
    // row got an open line that did not drain.
    asio::steady_timer lineTimer_;
    Clock::time_point nextTry_{};
    int undrainedTries_ = 0;
    StopWatch stopWatch_;
    SuspendWatch suspendWatch_;
    bool stopping_ = false;
    bool stoppedUnkeyed_ = true;
    ClientId lastId_ = 0;
    RefusalNotes refusalNotes_;
    // The connections still serving as clients.
    std::map<ClientId, std::shared_ptr<ClientLink>> clients_;
    // The clients that asked to watch.
    struct Watcher {
        std::shared_ptr<ClientLink> link;
        bool follows = false;  // reads the event log, rather than being handed events
        bool fresh = true;     // the line's name and the state go first
        // The state event it was sent last: the log's last one (common),
        // or its own ("" before the first).
        bool common = false;
        std::string lastState;
    };
    std::map<ClientId, Watcher> watchers_;
    size_t followers_ = 0;  // of the watchers, those that read the log
    // The event log the followers read, and the state event in it last.
    EventLog log_;
    std::string commonState_;
    // Whose events may differ from the log's at the next Settle: new
    // watchers, the clients that ran a command since (a key taken or lost),
    // and the holder of the key at the last.
    std::vector<ClientId> fresh_;
    std::vector<ClientId> touched_;
    std::optional<ClientId> lastHolder_;
    // The followers write what the log gained at most once a EventInterval.
    asio::steady_timer eventTimer_;
    bool eventsArmed_ = false;
    Clock::time_point lastEvents_{};
    LogPosition lastEventsEnd_ = 0;  // the log's end then
    bool settling_ = false;
    bool settleAgain_ = false;
};

// --- Connection ---

Connection::Connection(ClientHub &server, ClientId id, tcp::socket socket, std::string name)
    : server_(server),
      id_(id),
      socket_(std::move(socket)),
      name_(std::move(name)),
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
    outbox_.Queue(line);
    // Never a client: nothing to report.
    Move(Happening::ClientEnded);
}

void Connection::Disconnect(std::string_view line, std::string_view how) {
    if (phase_ != Phase::Serving) {
        return;
    }
    // The stopping line stands for every reply still owed.
    outbox_.Queue(line);
    End(how);
}

void Connection::SendEvent(std::string_view line) {
    if (phase_ != Phase::Serving) {
        return;
    }
    if (Reply(line)) {
        Flush();
    }
}

// The server's events grew, at most once a EventInterval: one write takes
// all of them since the last, and the reply before them. Each send costs
// the server's one thread about as much as a command, so a watcher of busy
// clients gets the events of all the commands since in one.
//
// The events of the last interval waited for the server, not for the
// client: a client is dropped for what it leaves unread beyond those, and
// only while its last write has not all gone out.
void Connection::EventsDue(size_t fresh) {
    if (phase_ != Phase::Serving) {
        return;
    }
    if (!writing_) {
        Flush();
        return;
    }
    eventsDue_ = true;
    BoundUnsent(fresh);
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
            self->OnHalfLineTimeUp();
        }
    });
}

void Connection::OnHalfLineTimeUp() {
    const std::string limit = std::to_string(HalfLineLimit.count()) + " s";
    EndWithReply(ErrorReply("the line was not finished within " + limit),
                 "was dropped: it sent part of a line and nothing more for " + limit,
                 Refusal::HalfLine);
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
        End(!cutter_.InLine() ? "closed its connection"
                              : "closed its connection in the middle of a line, which was not run");
        Move(Happening::PeerEnded);
        return;
    }
    if (error) {
        End(FailureHow(error));
        Move(Happening::Failed);
        return;
    }
    lastHeard_ = Clock::now();
    spoken_ = true;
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
            NotTheProtocol(cutter_.Refusal());
            return;
        }
        if (cut == LineCutter::Cut::TooLong) {
            LineTooLong();
            return;
        }
        if (!RunLine(cutter_.TakeLine())) {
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

void Connection::LineTooLong() {
    const std::string limit = std::to_string(MaxRequestLength) + " bytes";
    EndWithReply(ErrorReply("the line is longer than " + limit), "sent a line longer than " + limit,
                 Refusal::LineTooLong);
}

// A byte no request line holds: nothing of the line it is in runs, nor
// anything after it.
void Connection::NotTheProtocol(std::string_view refusal) {
    EndWithReply(ErrorReply(refusal),
                 "sent bytes that are not the line protocol (" + std::string(refusal) +
                     "); nothing more of it was run, and its connection was closed",
                 Refusal::ForeignBytes);
}

// Runs a line cut; false once the client has ended.
bool Connection::RunLine(const std::string &line) {
    if (server_.StopArrived()) {
        return false;
    }
    const LineVerdict verdict = JudgeLine(line, requested_);
    switch (verdict.kind) {
        case LineVerdict::Kind::Run: break;
        case LineVerdict::Kind::Nothing: return true;  // blank or a comment
        case LineVerdict::Kind::BadRequest:
            if (badRequests_++ == 0) {
                firstBadRequest_ = verdict.error;
            }
            return Reply(ErrorReply(verdict.error));
        case LineVerdict::Kind::Http:
            EndWithReply(
                ErrorReply("this port speaks radiohost's line protocol, not HTTP"),
                "sent an HTTP request (" + QuotedForNote(line) +
                    "): a web page may be trying to reach the radio; nothing it sent was run, "
                    "and its connection was closed",
                Refusal::HttpOnLinePort);
            return false;
        case LineVerdict::Kind::NotARequest:
            EndWithReply(ErrorReply(verdict.error),
                         "sent a first line that is not a request (" + QuotedForNote(line) +
                             "): nothing it sent was run, and its connection was closed",
                         Refusal::FirstLine);
            return false;
    }
    const std::optional<Request> &request = verdict.request;
    requested_ = true;
    const std::string reply = server_.Handle(id_, name_, *request);
    // A stop during the command: the stopping line stands for its reply.
    if (server_.StopArrived()) {
        return false;
    }
    if (!Reply(reply)) {
        return false;
    }
    server_.Settle();
    if (phase_ != Phase::Serving) {
        return false;
    }
    if (request->kind == Request::Kind::Quit) {
        End("sent quit");
        return false;
    }
    return true;
}

// Queues a reply; false if it was one too many and the client was dropped.
bool Connection::Reply(std::string_view line) {
    outbox_.Queue(line);
    return BoundUnsent();
}

// False, and the client dropped, once what is queued is over the bound;
// excused: events it cannot have had yet.
bool Connection::BoundUnsent(size_t excused) {
    const size_t unsent = outbox_.Unsent();
    if (unsent > excused && unsent - excused > server_.Options().maxUnsentReplyBytes) {
        End("was dropped: it left more than " +
                std::to_string(server_.Options().maxUnsentReplyBytes) + " bytes of replies unread",
            Refusal::NotReading);
        Move(Happening::Failed);
        return false;
    }
    return true;
}

// The client ends for a fault of its own: the reply says why, and the log.
void Connection::EndWithReply(std::string_view reply, std::string_view how, Refusal noted) {
    outbox_.Queue(reply);
    End(how, noted);
}

// The end of this client, whatever ended it: no request of it runs after.
// noted: the operator's log says how, besides what the radio notes.
void Connection::End(std::string_view how, std::optional<Refusal> noted) {
    if (phase_ != Phase::Serving) {
        return;
    }
    // What the server's events say from here on is not for it.
    outbox_.Unfollow();
    server_.Gone(id_, name_, how, noted);
    if (badRequests_ > 0) {
        server_.NoteRefusal(Refusal::BadRequests, name_ + " sent " + std::to_string(badRequests_) +
                                                      " bad request" +
                                                      (badRequests_ == 1 ? "" : "s") +
                                                      " (the first: " + firstBadRequest_ + ")");
    }
    Move(Happening::ClientEnded);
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
        End(FailureHow(error));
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

// --- Server ---

int Server::Run() {
    Listen();
    try {
        StartSafely();
        stopWatch_.OnStop([this] { StopServing(); });
        WatchSuspension();
        WatchLine(LineWatchInterval);
        for (const std::unique_ptr<Listener> &listener : listeners_) {
            Accept(*listener);
        }
        io_.run();
    } catch (const std::exception &error) {
        EndAfterFailure(error.what());
        throw;
    } catch (...) {
        EndAfterFailure("an unknown failure");
        throw;
    }
    // systemd and scripts see a stop that could not unkey.
    return stoppedUnkeyed_ ? ExitSuccess : ExitFailure;
}

// A server cannot know how the last one ended: a crash or a kill leaves no
// trace, and the radio may still be keyed. Nobody is accepted before the
// transmitter is back to receive.
void Server::StartSafely() {
    const Patience::Bounded bounded(patience_, LineStallLimit);
    radio_.Start();
    Settle();  // before any watcher: what went out is nobody's news
}

// Whatever ends the serving, the transmitter is not left keyed.
void Server::EndAfterFailure(std::string_view why) {
    stopping_ = true;
    lineTimer_.cancel();
    patience_.EndAt(Clock::now() + StopPatience);
    radio_.Stop(why);
}

void Server::Listen() {
    const std::vector<std::string> lines = ListenOn(options_.listen, false);
    const std::vector<std::string> panels = ListenOn(options_.http, true);
    std::string line;
    for (const std::string &where : lines) {
        line.append(line.empty() ? "" : " and ").append(where);
    }
    std::fprintf(output_, "Listening on %s\n", line.c_str());
    if (!panels.empty()) {
        std::string urls;
        for (const std::string &where : panels) {
            urls.append(urls.empty() ? "" : " and ").append("http://" + where + "/");
        }
        std::fprintf(output_, "Front panel at %s\n", urls.c_str());
    }
    CheckStandardOutput(output_);
}

// Where each of the addresses was bound, as a person reads it.
std::vector<std::string> Server::ListenOn(const std::vector<ListenAddress> &addresses, bool web) {
    std::vector<std::string> listening;
    for (const ListenAddress &listen : addresses) {
        if (auto bound = ListenOn(listen, addresses.size() > 1, web)) {
            listening.push_back(ListenAddressText(bound->address().to_string(), bound->port()));
        }
    }
    if (listening.empty() && !addresses.empty()) {
        throw std::runtime_error("cannot listen on " + ListenAddressesText(addresses) +
                                 ": this machine has none of these addresses");
    }
    return listening;
}

// The address bound, or nothing for an address of a kind this machine does
// not have (no IPv6 loopback) beside another one that it does have.
std::optional<tcp::endpoint> Server::ListenOn(const ListenAddress &listen, bool oneOfMany,
                                              bool web) {
    const std::string where = ListenAddressText(listen.address, listen.port);
    const bool remote = CheckRemoteAllowed(listen, options_.allowRemote);
    const tcp::endpoint endpoint(asio::ip::make_address(listen.address), listen.port);
    auto listener = std::make_unique<Listener>(io_, web);
    tcp::acceptor *acceptor = &listener->acceptor;
    ErrorCode error;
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
                             error == boost::system::errc::address_not_available;
        if (missing && oneOfMany) {
            Note("not listening on " + where + ": " + NetworkErrorText(error));
            return std::nullopt;
        }
        throw std::runtime_error("cannot listen on " + where + ": " + NetworkErrorText(error));
    }
    const tcp::endpoint bound = acceptor->local_endpoint();
    if (remote) {
        Note("warning: listening on " +
             ListenAddressText(bound.address().to_string(), bound.port()) +
             (web ? " (the front panel)" : "") +
             ": anyone who can reach this port can key the transmitter");
    }
    listeners_.push_back(std::move(listener));
    return bound;
}

void Server::Accept(Listener &listener) {
    listener.acceptor.async_accept([this, &listener](const ErrorCode &error, tcp::socket socket) {
        if (stopping_ || error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            Note("cannot accept a connection: " + NetworkErrorText(error));
            listener.retry.expires_after(AcceptRetry);
            listener.retry.async_wait([this, &listener](const ErrorCode &waited) {
                if (!waited && !stopping_) {
                    Accept(listener);
                }
            });
            return;
        }
        if (listener.web) {
            ServeWebConnection(*this, std::move(socket));
        } else {
            Admit(std::move(socket));
        }
        Accept(listener);
    });
}

void Server::Admit(tcp::socket socket) {
    const ClientId id = NewId();
    ErrorCode error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    const std::string address =
        error ? "unknown address" : ListenAddressText(peer.address().to_string(), peer.port());
    std::string name = "client " + std::to_string(id) + " (" + address + ")";
    // Replies go out as soon as they are made; options a socket refuses
    // change only how soon.
    socket.set_option(tcp::no_delay(true), error);
    socket.set_option(asio::socket_base::send_buffer_size(ClientSendBuffer), error);
    auto connection = std::make_shared<Connection>(*this, id, std::move(socket), name);
    if (!Join(id, connection)) {
        connection->Refuse(ErrorReply(TooManyClients()));
        return;
    }
    connection->Serve();
}

bool Server::Join(ClientId id, const std::shared_ptr<ClientLink> &link) {
    if (clients_.size() >= options_.maxClients) {
        MakeRoom();
    }
    if (clients_.size() >= options_.maxClients) {
        NoteTooManyClients(link->Name());
        return false;
    }
    clients_.emplace(id, link);
    return true;
}

// A page can open connections that never speak, as many as it likes, and
// hold every slot with them: the oldest of those gives its slot up. A
// client that has spoken keeps its own.
void Server::MakeRoom() {
    const Clock::time_point now = Clock::now();
    std::shared_ptr<ClientLink> silent;
    for (const auto &[id, link] : clients_) {
        if (!link->HasSpoken() && now - link->LastHeard() >= SilentSlotLimit &&
            (!silent || link->LastHeard() < silent->LastHeard())) {
            silent = link;
        }
    }
    if (!silent) {
        return;
    }
    const std::string limit = std::to_string(SilentSlotLimit.count()) + " s";
    const std::string how = "was dropped: it had sent nothing for " + limit +
                            " or more, and a new connection needed its slot";
    const std::string name = silent->Name();
    // Disconnecting takes it out of the map.
    silent->Disconnect(ErrorReply("the server is full, and this connection sent nothing for " +
                                  limit + ": its slot went to a new one"),
                       how);
    NoteRefusal(Refusal::SilentSlot, name + " " + how);
}

std::string Server::TooManyClients() const {
    return "too many clients (" + std::to_string(clients_.size()) + " connected); try again later";
}

// Says who holds the slots, so that the operator can tell a stuck client
// from a busy station; at most once a second, however fast they come.
void Server::NoteTooManyClients(std::string_view name) {
    const Clock::time_point now = Clock::now();
    const std::optional<std::string> more = refusalNotes_.Allow(Refusal::TooManyClients, now);
    if (!more) {
        return;
    }
    const ClientLink *idlest = nullptr;
    for (const auto &[id, connection] : clients_) {
        if (idlest == nullptr || connection->LastHeard() < idlest->LastHeard()) {
            idlest = connection.get();
        }
    }
    std::string note = "refused " + std::string(name) + ": too many clients (" +
                       std::to_string(clients_.size()) + " connected";
    if (idlest != nullptr) {
        const auto idle =
            std::chrono::duration_cast<std::chrono::seconds>(now - idlest->LastHeard());
        note += "; the longest idle, " + idlest->Name() + ", has sent nothing for " +
                std::to_string(idle.count()) + " s";
    }
    note += ")";
    Note(note + *more);
}

bool Server::StopArrived() {
    if (!stopping_ && stop_.Requested()) {
        StopServing();
    }
    return stopping_;
}

std::string Server::Handle(ClientId client, std::string_view name, const Request &request) {
    std::string reply;
    try {
        const Patience::Bounded bounded(patience_, LineStallLimit);
        reply = radio_.Handle(client, name, request);
    } catch (const std::exception &error) {
        reply = ErrorReply(error.what());
    }
    if (request.kind == Request::Kind::Watch && reply == OkReply) {
        // The line's name and the state follow the reply, at the next Settle.
        if (const auto link = clients_.find(client); link != clients_.end()) {
            const auto [watcher, added] = watchers_.try_emplace(client);
            watcher->second.link = link->second;
            watcher->second.follows = link->second->EventOutbox() != nullptr;
            watcher->second.fresh = true;
            watcher->second.common = false;
            watcher->second.lastState.clear();
            followers_ += added && watcher->second.follows ? 1U : 0U;
            fresh_.push_back(client);
        }
    }
    touched_.push_back(client);
    ArmTxTimer();
    RecoverSoon();
    return reply;
}

void Server::Settle() {
    if (watchers_.empty()) {
        radio_.TakeFramesSent();  // nobody's news
        touched_.clear();
        fresh_.clear();
        lastHolder_ = radio_.Holder();
        return;
    }
    if (settling_) {
        settleAgain_ = true;
        return;
    }
    settling_ = true;
    do {
        settleAgain_ = false;
        SettleOnce();
    } while (settleAgain_);
    settling_ = false;
}

void Server::SettleOnce() {
    const std::vector<std::string> frames = radio_.TakeFramesSent();
    const std::string state = std::string(EventWord) + " state " + radio_.StateWords();
    const std::optional<ClientId> holder = radio_.Holder();
    if (followers_ > 0) {
        LogEvents(frames, state, holder);
    }
    touched_.clear();
    fresh_.clear();
    lastHolder_ = holder;
    // Handing events may drop a watcher, and settle again.
    if (watchers_.size() > followers_) {
        HandEvents(frames, state);
    }
}

// The events of what happened since the last Settle, once for every
// follower: the frames, then the state as a watcher that does not hold the
// key sees it, if that changed. Only the few watchers whose events differ
// are touched; the others read on in the log when their write comes.
void Server::LogEvents(const std::vector<std::string> &frames, const std::string &state,
                       std::optional<ClientId> holder) {
    const std::string frameHead = std::string(EventWord) + " frame ";
    const LogPosition framesStart = log_.End();
    for (const std::string &frame : frames) {
        log_.AppendLine(frameHead, frame);
    }
    const LogPosition framesEnd = log_.End();
    const std::string common = state + (holder ? " holder=other" : " holder=none");
    const std::string before = commonState_;
    if (common != commonState_) {
        log_.AppendLine(common);
        commonState_ = common;
    }
    const LogPosition stateEnd = log_.End();

    std::vector<ClientId> differing = fresh_;
    differing.insert(differing.end(), touched_.begin(), touched_.end());
    for (const std::optional<ClientId> &one : {holder, lastHolder_}) {
        if (one) {
            differing.push_back(*one);
        }
    }
    std::sort(differing.begin(), differing.end());
    differing.erase(std::unique(differing.begin(), differing.end()), differing.end());
    const std::string stateYou = state + " holder=you";
    for (const ClientId id : differing) {
        DivertWatcher(id, framesStart, framesEnd, stateEnd, common, before, stateYou);
    }
    if (stateEnd > framesStart || !differing.empty()) {
        ArmEvents();
    }
}

// One follower whose events may not be the log's: its own line's name, key
// loss and state in place of the log's state.
void Server::DivertWatcher(ClientId id, LogPosition framesStart, LogPosition framesEnd,
                           LogPosition stateEnd, const std::string &common,
                           const std::string &before, const std::string &stateYou) {
    const auto found = watchers_.find(id);
    if (found == watchers_.end() || !found->second.follows) {
        return;
    }
    Watcher &watcher = found->second;
    Outbox &outbox = *watcher.link->EventOutbox();
    std::string own;
    if (watcher.fresh) {
        if (!outbox.Follows()) {
            outbox.Follow(log_, framesStart);
        }
        own.append(EventWord).append(" line ").append(options_.lineName).push_back('\n');
        outbox.Divert(framesStart, own, framesStart);
        own.clear();
    }
    // Before the state that shows the key gone, so that the watcher knows why.
    if (const std::string lost = radio_.TakeKeyLoss(id); !lost.empty()) {
        own.append(EventWord).append(" lost ").append(lost).push_back('\n');
    }
    const std::string &last = watcher.fresh    ? watcher.lastState
                              : watcher.common ? before
                                               : watcher.lastState;
    const std::string &due = radio_.Holder() == id ? stateYou : common;
    if (due != last) {
        own.append(due).push_back('\n');
    }
    outbox.Divert(framesEnd, own, stateEnd);
    watcher.fresh = false;
    watcher.common = due == common;
    watcher.lastState = watcher.common ? std::string() : due;
}

// The watchers that are handed their events (the panel's), each its own.
void Server::HandEvents(const std::vector<std::string> &frames, const std::string &state) {
    WatchersNews news;
    news.line = std::string(EventWord) + " line " + options_.lineName;
    news.frames.reserve(frames.size());
    for (const std::string &frame : frames) {
        news.frames.push_back(std::string(EventWord) + " frame " + frame);
    }
    news.stateYou = state + " holder=you";
    news.stateOther = state + " holder=other";
    news.stateNone = state + " holder=none";
    // An event may drop a client that left too much unread, which takes
    // it out of both maps.
    std::vector<std::pair<ClientId, std::shared_ptr<ClientLink>>> watching;
    for (const auto &[id, watcher] : watchers_) {
        if (!watcher.follows) {
            watching.emplace_back(id, watcher.link);
        }
    }
    for (const auto &[id, link] : watching) {
        SendEvents(id, *link, news);
    }
}

// The followers' writes come together, at most once a EventInterval: at
// 100 watchers, a write each per command would cost the server more than
// the commands themselves.
void Server::ArmEvents() {
    // Once stopping, each connection's last write takes its events.
    if (eventsArmed_ || stopping_) {
        return;
    }
    eventsArmed_ = true;
    eventTimer_.expires_at(std::max(Clock::now(), lastEvents_ + EventInterval));
    eventTimer_.async_wait([this](const ErrorCode &error) {
        eventsArmed_ = false;
        if (!error) {
            OnEventsDue();
        }
    });
}

void Server::OnEventsDue() {
    lastEvents_ = Clock::now();
    const auto fresh = static_cast<size_t>(log_.End() - lastEventsEnd_);
    lastEventsEnd_ = log_.End();
    // A follower that left too much unread is dropped, which takes it out
    // of the map.
    std::vector<std::shared_ptr<ClientLink>> following;
    following.reserve(followers_);
    for (const auto &[id, watcher] : watchers_) {
        if (watcher.follows) {
            following.push_back(watcher.link);
        }
    }
    for (const std::shared_ptr<ClientLink> &link : following) {
        link->EventsDue(fresh);
    }
    LogPosition keep = log_.End();
    for (const auto &[id, watcher] : watchers_) {
        if (watcher.follows) {
            keep = std::min(keep, watcher.link->EventOutbox()->KeepFrom());
        }
    }
    log_.DropBefore(keep);
}

// All of a watcher's events at once: its frames, then its state. The
// lines are made once for every watcher.
void Server::SendEvents(ClientId id, ClientLink &link, const WatchersNews &news) {
    const auto watcher = watchers_.find(id);
    if (watcher == watchers_.end()) {
        return;
    }
    std::string &lastState = watcher->second.lastState;
    std::vector<std::string_view> events;
    events.reserve(news.frames.size() + 2);
    if (lastState.empty()) {
        events.emplace_back(news.line);
    }
    events.insert(events.end(), news.frames.begin(), news.frames.end());
    // Before the state that shows the key gone, so that the watcher knows why.
    std::string lost = radio_.TakeKeyLoss(id);
    if (!lost.empty()) {
        lost.insert(0, std::string(EventWord) + " lost ");
        events.emplace_back(lost);
    }
    const std::optional<ClientId> holder = radio_.Holder();
    const std::string &state = holder == id ? news.stateYou
                               : holder     ? news.stateOther
                                            : news.stateNone;
    if (lastState != state) {
        lastState = state;
        events.emplace_back(state);
    }
    // Sending may drop a client that left too much unread.
    if (!events.empty()) {
        link.SendEvents(events);
    }
}

void Server::Gone(ClientId client, std::string_view name, std::string_view how,
                  std::optional<Refusal> noted) {
    clients_.erase(client);
    if (const auto watcher = watchers_.find(client); watcher != watchers_.end()) {
        followers_ -= watcher->second.follows ? 1U : 0U;
        watchers_.erase(watcher);
        if (followers_ == 0) {
            // The next follower starts afresh: none has read the log's state.
            commonState_.clear();
        }
    }
    // The radio notes a holder's end, with how: that note is never left out.
    if (noted && radio_.Holder() != client) {
        NoteRefusal(*noted, std::string(name) + " " + std::string(how));
    }
    {
        const Patience::Bounded bounded(patience_, LineStallLimit);
        radio_.ClientGone(client, name, how);
    }
    ArmTxTimer();
    RecoverSoon();
    Settle();
}

void Server::Note(const std::string &text) {
    WriteNote(errors_, text);
}

void Server::NoteRefusal(Refusal kind, const std::string &text) {
    if (const std::optional<std::string> more = refusalNotes_.Allow(kind, Clock::now())) {
        Note(text + *more);
    }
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
    txTimer_.async_wait([this](const ErrorCode &error) {
        if (!error) {
            OnTxTimer();
        }
    });
}

void Server::OnTxTimer() {
    txDeadline_.reset();
    const std::optional<ClientId> holder = radio_.Holder();
    const std::optional<Clock::time_point> since = radio_.KeyedSince();
    if (StopArrived() || !holder || !since) {
        return;
    }
    // The key may have changed hands since the timer was set.
    if (Clock::now() < *since + options_.txTimeout) {
        ArmTxTimer();
        return;
    }
    {
        const Patience::Bounded bounded(patience_, LineStallLimit);
        radio_.TakeKeyBack("kept the transmitter keyed for more than " +
                           std::to_string(options_.txTimeout.count()) + " s (--tx-timeout)");
    }
    ArmTxTimer();
    RecoverSoon();
    Settle();
}

// The line is looked at every LineWatchInterval while serving: a hang-up
// or an error it reports by itself is seen without waiting for a client.
void Server::WatchLine(Clock::duration after) {
    if (stopping_) {
        return;
    }
    // A new expiry cancels the wait before, whose handler then does nothing.
    lineTimer_.expires_after(after);
    lineTimer_.async_wait([this](const ErrorCode &error) {
        if (!error) {
            OnLineWatch();
        }
    });
}

void Server::OnLineWatch() {
    if (StopArrived()) {
        return;
    }
    {
        const Patience::Bounded bounded(patience_, LineStallLimit);
        radio_.WatchLine();
    }
    RecoverIfDue();
    if (StopArrived()) {
        return;
    }
    ArmTxTimer();
    Settle();
    WatchLine(LineWatchInterval);
}

// While the transmitter's state is unknown, the server tries to put it back
// to receive with nobody asking: at once, then on every watch while nothing
// opens at the line's path, and a second apart backing off to five once a
// line opens but does not drain.
void Server::RecoverIfDue() {
    if (!radio_.InDoubt()) {
        undrainedTries_ = 0;
        return;
    }
    if (Clock::now() < nextTry_) {
        return;
    }
    RecoveryTry result = RecoveryTry::Done;
    {
        const Patience::Bounded bounded(patience_, LineStallLimit);
        result = radio_.Recover();
    }
    switch (result) {
        case RecoveryTry::Done: undrainedTries_ = 0; break;
        case RecoveryTry::NotOpened: nextTry_ = Clock::now(); break;
        case RecoveryTry::NotDrained:
            undrainedTries_ = std::min(undrainedTries_ + 1, LongestRetrySteps);
            nextTry_ = Clock::now() + RetryStep * undrainedTries_;
            break;
    }
}

// Something a client did left the transmitter's state unknown: the first
// try comes at once, after the replies already made.
void Server::RecoverSoon() {
    if (!stopping_ && radio_.InDoubt() && undrainedTries_ == 0) {
        nextTry_ = Clock::now();
        WatchLine(Clock::duration::zero());
    }
}

void Server::WatchSuspension() {
    suspendWatch_.OnSuspend([this] { Suspend(); });
}

// Ctrl-Z: a suspended server cannot unkey, so it unkeys first; it carries on
// with nobody holding the key.
void Server::Suspend() {
    if (StopArrived()) {
        return;
    }
    {
        const Patience::Bounded bounded(patience_, LineStallLimit);
        radio_.TakeKeyBack("held the transmitter when the server was suspended (SIGTSTP)");
    }
    Note("suspended (SIGTSTP)");
    suspendWatch_.SuspendNow();
    Note("resumed; nobody holds the transmitter");
    ArmTxTimer();
    RecoverSoon();
    Settle();
    WatchSuspension();
}

void Server::StopServing() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    ErrorCode ignored;
    for (const std::unique_ptr<Listener> &listener : listeners_) {
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    txTimer_.cancel();
    lineTimer_.cancel();
    eventTimer_.cancel();
    stopWatch_.Cancel();
    suspendWatch_.Cancel();
    const std::string why = "stopped by " + stop_.Reason();
    // From here on the line's waits end at a deadline, not at the stop.
    patience_.EndAt(Clock::now() + StopPatience);
    const bool wasKeyed = radio_.KeyedSince().has_value();
    stoppedUnkeyed_ = radio_.Stop(why);
    // Every watcher, the first connected as the last, gets the stop's frames
    // and the final state before its stopping line.
    Settle();
    Note(why + (!stoppedUnkeyed_ ? "; the transmitter may still be keyed"
                : wasKeyed       ? "; the transmitter was put back to receive"
                                 : ""));
    const std::string line = ErrorReply("the server is stopping (" + why + ")");
    const std::string how = "was disconnected: the server is stopping (" + why + ")";
    // Disconnecting takes each client out of the map.
    std::vector<std::shared_ptr<ClientLink>> serving;
    serving.reserve(clients_.size());
    for (const auto &[id, connection] : clients_) {
        serving.push_back(connection);
    }
    for (const std::shared_ptr<ClientLink> &connection : serving) {
        connection->Disconnect(line, how);
    }
    for (const std::string &leftOut : refusalNotes_.TakeLeftOut()) {
        Note(leftOut);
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
