// SPDX-License-Identifier: MIT
// The server runs on one thread with one io_context: accepting, reading,
// every request and every reply take turns there, so each request runs whole
// on the radio before the next one starts, whichever client sent it, and
// each command's frames reach the line unmixed with another's.
#include "server/radio_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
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
#include "net/listen_address.h"
#include "net/network_error_text.h"
#include "net/server_platform.h"
#include "run/session.h"
#include "server/client_ending.h"
#include "server/client_hub.h"
#include "server/event_log.h"
#include "server/line_connection.h"
#include "server/suspend_watch.h"
#include "server/web_connection.h"

namespace radiohost {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The pause after a failed accept (out of descriptors, say), so that the
// failure does not spin.
constexpr auto AcceptRetry = std::chrono::milliseconds(500);
// How long putting the transmitter back to receive and draining the line
// may take once the server stops.
constexpr auto StopPatience = std::chrono::seconds(5);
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
constexpr auto SilentSlotLimit = std::chrono::seconds(SilentSlotSeconds);
// The least time between two sends of events to one watcher: those of the
// commands run meanwhile go together. At 100 watchers, a send each per
// command would cost the server more than the commands themselves.
constexpr auto EventInterval = std::chrono::milliseconds(10);

class Server;

// One listening socket, and its pause after a failed accept: each address
// keeps accepting whatever happens on the other.
struct Listener {
    Listener(asio::io_context &io, bool panel) : acceptor(io), retry(io), web(panel) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool web;  // the front panel's HTTP port, not the line port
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
    void Hand(ClientId id, const std::shared_ptr<ClientLink> &link) override;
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
            ServeLineConnection(*this, std::move(socket));
        }
        Accept(listener);
    });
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

void Server::Hand(ClientId id, const std::shared_ptr<ClientLink> &link) {
    if (const auto client = clients_.find(id); client != clients_.end()) {
        client->second = link;
    }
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
    if (silent) {
        // Disconnecting takes it out of the map, and notes it.
        silent->Disconnect(ClientEnding{ClientEnd::SlotTaken, {}, {}});
    }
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
    if (RowOf(request).effect == SessionEffect::Watch && reply == OkReply) {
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
    const ClientEnding ending{ClientEnd::Stopping, why, {}};
    // Disconnecting takes each client out of the map.
    std::vector<std::shared_ptr<ClientLink>> serving;
    serving.reserve(clients_.size());
    for (const auto &[id, connection] : clients_) {
        serving.push_back(connection);
    }
    for (const std::shared_ptr<ClientLink> &connection : serving) {
        connection->Disconnect(ending);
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
