// SPDX-License-Identifier: MIT
#include "server/shared_radio.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/note.h"
#include "net/protocol_text.h"
#include "radio/recording_sink.h"
#include "radio/tracing_sink.h"

namespace radiohost {
namespace {

constexpr std::string_view WasPutBack = "; it was put back to receive";
// While the transmitter cannot be put back to receive, the tries go on
// quietly: a note for the first failure, then at most one this often.
constexpr auto RetryNoteInterval = std::chrono::minutes(1);

std::string CannotPutBack(std::string_view why) {
    return "; the transmitter may still be keyed (cannot put it back to receive: " +
           std::string(why) + ")";
}

}  // namespace

struct SharedRadio::State {
    State(RadioHost &radioHost, LineOpener opener, std::FILE *traceTo, std::FILE *notesTo)
        : host(radioHost), open(std::move(opener)), trace(traceTo), notes(notesTo) {}

    RadioHost &host;
    LineOpener open;
    std::FILE *trace;
    std::FILE *notes;

    // The line and what the host sends to: the tracer in front of the line,
    // or the line itself. No line after it failed, until it is opened again.
    std::unique_ptr<FrameSink> line;
    std::unique_ptr<TracingSink> tracer;
    std::unique_ptr<RecordingSink> recorder;
    FrameSink *front = nullptr;
    // What went out to the radio, across reopenings, until the server takes it.
    std::vector<std::string> framesSent;
    bool opened = false;  // once: an opening after it is a reopening
    // The line was closed with a frame cut short.
    bool closedOnCutFrame = false;
    // What the transmitter does is not known: no Receive has drained since
    // the line last failed, was flushed, hung up or was opened again (and
    // none before the start). Every use of the line first sends Receive,
    // and the server keeps trying until one drains.
    bool inDoubt = true;
    // Why, when nothing else has told the operator ("the line ... hung up"):
    // the first note of the tries says it.
    std::string doubtCause;
    // The tries that failed since the doubt began, for the notes.
    struct Retries {
        int failed = 0;
        Clock::time_point firstFailed{};
        Clock::time_point lastNoted{};
    } retries;
    // The last try got as far as an open line.
    bool lastTryOpened = false;

    std::optional<ClientId> holder;
    std::string holderName;
    std::optional<Clock::time_point> keyedSince;
    // A command failed on the line: what the radio is tuned to is unknown
    // until a tune goes out whole.
    bool tuneUnknown = false;
    // Holders that lost the key while they were not asking (a time-out, a
    // reopened line, a suspension), and why: each learns it from the reply
    // to its next request, which does not run.
    std::map<ClientId, std::string> lostKeys;
    TxRanges txRanges;

    void OpenLine();
    void CloseLine();
    void Doubt();
    void WatchLine();
    void NoteTryFailed(const std::string &why);
    void NoteRetriesQuiet();
    void NoteBackToReceive(const std::string &what);
    std::string Failed(const std::exception &error);
    std::string PrepareLine(std::string_view name);
    void TakeKeyFromHolder(const std::string &why);
    std::string PutBackToReceive();
    void ForgetHolder();
    void UpdateHolder(ClientId client, std::string_view name, const Command &command);
    void Note(const std::string &text) const;

    std::string Run(ClientId client, std::string_view name, const Command &command);
    std::string LostKeyReply(ClientId client);
    std::optional<std::string> OutsideRanges(const Command &command) const;
    std::string Status() const;
    std::string StateWords() const;
    void KeepFramesSent();
    std::string SettingsReply() const;
    std::string SignalReply();
};

void SharedRadio::State::OpenLine() {
    line = open();
    if (!line) {
        throw LineError("the line could not be opened");
    }
    FrameSink *next = line.get();
    if (trace != nullptr) {
        tracer = std::make_unique<TracingSink>(*line, trace);
        next = tracer.get();
    }
    recorder = std::make_unique<RecordingSink>(*next);
    front = recorder.get();
    host.Attach(*front);
    if (opened) {
        // The radio at the other end may have been reset while the line was
        // down: the next tune sends its mode. The last line may have been
        // closed in the middle of a frame, which the radio (a device that
        // stayed, or a pseudo-terminal's reader) may still hold: the first
        // frame ends it.
        host.ForgetMode();
        if (closedOnCutFrame) {
            front->FollowCutFrame();
        }
    }
    opened = true;
}

void SharedRadio::State::CloseLine() {
    closedOnCutFrame = front != nullptr && front->CutFrame();
    host.Detach();
    front = nullptr;
    KeepFramesSent();
    recorder.reset();
    tracer.reset();
    line.reset();
}

// The reply to a command that failed. A line that failed is closed (what it
// got is unknown, and the device may be gone): the next command opens it
// again. A wait that gave way leaves the line as it is.
std::string SharedRadio::State::Failed(const std::exception &error) {
    tuneUnknown = true;
    Doubt();
    if (dynamic_cast<const LineError *>(&error) != nullptr &&
        dynamic_cast<const LineWaitEnded *>(&error) == nullptr) {
        // What it still holds would follow the next frame, stale.
        if (front != nullptr) {
            front->Discard();
        }
        CloseLine();
    }
    return ErrorReply(error.what());
}

// From now on what the transmitter does is unknown, and so is the radio's
// mode: the next tune sends it again.
void SharedRadio::State::Doubt() {
    if (!inDoubt) {
        inDoubt = true;
        retries = Retries{};
    }
    host.ForgetMode();
}

// A line that hung up or failed by itself (a USB adapter reset by RF, a
// device unplugged) is closed at once, so that the next try opens whatever
// is at its path now.
void SharedRadio::State::WatchLine() {
    if (front == nullptr || !front->Lost()) {
        return;
    }
    tuneUnknown = true;
    Doubt();
    doubtCause = "the line hung up or reported an error";
    CloseLine();
}

// The first failed try is noted, then at most one a minute while they go on.
void SharedRadio::State::NoteTryFailed(const std::string &why) {
    const Clock::time_point now = Clock::now();
    if (retries.failed++ == 0) {
        retries.firstFailed = now;
        retries.lastNoted = now;
        Note((doubtCause.empty() ? std::string() : doubtCause + "; ") +
             "the transmitter may be keyed, and cannot be put back to receive yet (" + why +
             "); trying again until it is");
        return;
    }
    if (now - retries.lastNoted < RetryNoteInterval) {
        return;
    }
    retries.lastNoted = now;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - retries.firstFailed);
    Note("the transmitter may still be keyed: " + std::to_string(retries.failed) +
         " tries to put it back to receive failed in " + std::to_string(seconds.count()) +
         " s (the last: " + why + "); still trying");
}

// A failure that another note has already told: the tries that follow stay
// quiet for a minute, as after a first failed try.
void SharedRadio::State::NoteRetriesQuiet() {
    const Clock::time_point now = Clock::now();
    if (retries.failed++ == 0) {
        retries.firstFailed = now;
    }
    retries.lastNoted = now;
}

void SharedRadio::State::NoteBackToReceive(const std::string &what) {
    std::string note = (doubtCause.empty() ? std::string() : doubtCause + "; ") +
                       "the transmitter is back to receive: " + what;
    if (retries.failed > 0) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - retries.firstFailed);
        note += ", after " + std::to_string(retries.failed) + " failed tr" +
                (retries.failed == 1 ? "y" : "ies") + " in " + std::to_string(seconds.count()) +
                " s";
    }
    Note(note);
    retries = Retries{};
    doubtCause.clear();
}

// Makes the line ready for a command: while what the transmitter does is
// unknown, it is put back to receive first (on the line opened again, if it
// failed). The failure's message, or "" when the line is ready.
std::string SharedRadio::State::PrepareLine(std::string_view name) {
    if (!inDoubt) {
        return {};
    }
    const bool reopening = front == nullptr;
    std::string failure = PutBackToReceive();
    if (!failure.empty()) {
        NoteTryFailed(failure);
        return failure;
    }
    NoteBackToReceive(std::string(reopening ? "the line was opened again and Receive went out"
                                            : "Receive went out and the line drained") +
                      ", before a request of " + std::string(name));
    return {};
}

// Sends Receive and drains the line, opening it first if it failed, and
// throwing away first what it still holds, which must not go out ahead of
// Receive; the failure's message, or "" once the transmitter is back to
// receive. Until it is, the next use of the line tries again.
std::string SharedRadio::State::PutBackToReceive() {
    // A device that was opened and then refused (its settings, its modem
    // lines) counts as opened: opening it again raises its modem lines.
    lastTryOpened = true;
    try {
        if (front == nullptr) {
            OpenLine();
        }
        // A line whose last command failed or gave way may still hold its
        // frames: nothing stale may go out ahead of Receive.
        front->Discard();
        host.Receive();
        front->Drain();
        inDoubt = false;
        // Only the line opened again puts it back under a holder.
        if (holder && !host.Keyed()) {
            TakeKeyFromHolder("held the transmitter when the line failed");
        }
        return {};
    } catch (const std::exception &error) {
        lastTryOpened = dynamic_cast<const LineNotOpened *>(&error) == nullptr;
        Failed(error);
        return error.what();
    }
}

void SharedRadio::State::ForgetHolder() {
    holder.reset();
    holderName.clear();
    keyedSince.reset();
}

// The holder loses the key without asking; it learns why from the reply to
// its next request.
void SharedRadio::State::TakeKeyFromHolder(const std::string &why) {
    if (holder) {
        lostKeys[*holder] = why;
    }
    ForgetHolder();
}

// What the radio is tuned to, if known.
std::optional<std::string> SharedRadio::State::OutsideRanges(const Command &command) const {
    const std::optional<Command> tune = host.LastTune();
    std::optional<uint32_t> tunedHz;
    if (tune && !tuneUnknown) {
        tunedHz = tune->frequencyHz;
    }
    return txRanges.Refusal(command, tunedHz, host.Keyed());
}

std::string SharedRadio::State::LostKeyReply(ClientId client) {
    const auto lost = lostKeys.find(client);
    if (lost == lostKeys.end()) {
        return {};
    }
    std::string reply = ErrorReply("you no longer hold the transmitter: you " + lost->second +
                                   ", and it was put back to receive; this request was "
                                   "not run");
    lostKeys.erase(lost);
    return reply;
}

void SharedRadio::State::Note(const std::string &text) const {
    WriteNote(notes, text);
}

// The key follows what the host knows: a Transmit asked for (even one that
// failed half-way) keys it, and a Receive sent whole unkeys it. The holder's
// own repeated Transmit does not restart its time.
void SharedRadio::State::UpdateHolder(ClientId client, std::string_view name,
                                      const Command &command) {
    if (!host.Keyed()) {
        ForgetHolder();
        return;
    }
    if (command.kind == Command::Kind::Transmit && holder != client) {
        holder = client;
        holderName = name;
        keyedSince = Clock::now();
    }
}

std::string SharedRadio::State::Run(ClientId client, std::string_view name,
                                    const Command &command) {
    if (const std::string failure = PrepareLine(name); !failure.empty()) {
        return ErrorReply(failure);
    }
    // The line was opened again and this client lost the key there.
    if (std::string lost = LostKeyReply(client); !lost.empty()) {
        return lost;
    }
    try {
        host.Run(command);
        // "ok" says the frames have left: they are on the wire before it goes.
        front->Drain();
    } catch (const std::exception &error) {
        UpdateHolder(client, name, command);
        Note(std::string(name) + ": \"" + RequestLine(Request{Request::Kind::Command, command}) +
             "\" failed: " + error.what());
        return Failed(error);
    }
    UpdateHolder(client, name, command);
    // Only a tune that went out whole tells what the radio is tuned to.
    if (command.kind == Command::Kind::Tune) {
        tuneUnknown = false;
    }
    return std::string(OkReply);
}

std::string SharedRadio::State::Status() const {
    return std::string(OkReply) + " " + StateWords();
}

std::string SharedRadio::State::StateWords() const {
    const std::optional<Command> tune = host.LastTune();
    std::string words;
    if (tuneUnknown) {
        words += "frequency=unknown mode=unknown";
    } else {
        words += "frequency=" + (tune ? std::to_string(tune->frequencyHz) : std::string("none"));
        // The mode is the radio's only once its frame went out on the line
        // as it is now.
        words += " mode=" + (!tune               ? std::string("none")
                             : host.ModeOnLine() ? std::to_string(tune->mode)
                                                 : std::string("unknown"));
    }
    words += std::string(" transmitting=") + (inDoubt ? "unknown" : host.Keyed() ? "yes" : "no");
    if (txRanges.Limited()) {
        words += " tx-allow=" + txRanges.Words();
    }
    return words;
}

void SharedRadio::State::KeepFramesSent() {
    if (recorder) {
        for (std::string &frame : recorder->Take()) {
            framesSent.push_back(std::move(frame));
        }
    }
}

std::string SharedRadio::State::SettingsReply() const {
    return std::string(OkReply) + " settings=" + host.QuerySettingsText() +
           " terminator=" + std::to_string(host.QueryTerminator());
}

std::string SharedRadio::State::SignalReply() {
    try {
        host.Run(Command{Command::Kind::Signal});
    } catch (const std::exception &error) {
        return Failed(error);
    }
    const std::optional<int32_t> value = host.LastSignal();
    if (!value) {
        return ErrorReply("the driver gave no signal");
    }
    return std::string(OkReply) + " signal=" + std::to_string(*value);
}

SharedRadio::SharedRadio(RadioHost &host, LineOpener open, std::FILE *trace, std::FILE *notes)
    : state_(std::make_unique<State>(host, std::move(open), trace, notes)) {
    state_->OpenLine();
}

SharedRadio::~SharedRadio() {
    state_->CloseLine();
}

void SharedRadio::Start() {
    State &state = *state_;
    if (const std::string failure = state.PutBackToReceive(); !failure.empty()) {
        throw LineError("cannot put the transmitter back to receive before serving: " + failure);
    }
    state.Note(
        "the transmitter was put back to receive before serving, in case the last "
        "server ended with it keyed");
}

std::string SharedRadio::Handle(ClientId client, std::string_view name, const Request &request) {
    State &state = *state_;
    const RequestRow &row = RowOf(request);
    // A client that ends is told nothing more, its loss included.
    if (row.effect == SessionEffect::End) {
        state.lostKeys.erase(client);
        return std::string(OkReply);
    }
    if (std::string lost = state.LostKeyReply(client); !lost.empty()) {
        return lost;
    }
    if (row.sendsFrames && state.holder && *state.holder != client) {
        return ErrorReply(KeyedByAnotherText);
    }
    if (row.reply == ReplyForm::Run) {
        if (const std::optional<std::string> refusal = state.OutsideRanges(request.command)) {
            return ErrorReply(*refusal);
        }
    }
    switch (row.reply) {
        case ReplyForm::Status:
            // It says only what the radio got: a line that has gone is seen first.
            state.WatchLine();
            return state.Status();
        case ReplyForm::Signal: return state.SignalReply();
        case ReplyForm::Settings: return state.SettingsReply();
        case ReplyForm::Run: return state.Run(client, name, request.command);
        case ReplyForm::Plain: break;
    }
    return std::string(OkReply);
}

std::vector<std::string> SharedRadio::TakeFramesSent() {
    State &state = *state_;
    state.KeepFramesSent();
    std::vector<std::string> taken;
    taken.swap(state.framesSent);
    return taken;
}

std::string SharedRadio::StateWords() const {
    return state_->StateWords();
}

std::string SharedRadio::TakeKeyLoss(ClientId client) {
    State &state = *state_;
    const auto lost = state.lostKeys.find(client);
    if (lost == state.lostKeys.end()) {
        return {};
    }
    std::string told = "you " + lost->second + ", and it was put back to receive";
    state.lostKeys.erase(lost);
    return told;
}

void SharedRadio::LimitTransmit(TxRanges ranges) {
    state_->txRanges = std::move(ranges);
}

void SharedRadio::ClientGone(ClientId client, std::string_view name, std::string_view how) {
    State &state = *state_;
    state.lostKeys.erase(client);
    if (state.holder != client) {
        return;
    }
    state.ForgetHolder();
    const std::string failure = state.PutBackToReceive();
    const std::string opening =
        std::string(name) + " " + std::string(how) + " while holding the transmitter";
    state.Note(opening + (failure.empty() ? std::string(WasPutBack) : CannotPutBack(failure)));
    if (!failure.empty()) {
        state.NoteRetriesQuiet();
    }
}

void SharedRadio::TakeKeyBack(std::string_view why) {
    State &state = *state_;
    if (!state.holder && !state.host.Keyed() && !state.inDoubt) {
        return;
    }
    const std::string opening = state.holder
                                    ? state.holderName + " " + std::string(why)
                                    : std::string("the transmitter may have been left keyed");
    state.TakeKeyFromHolder(std::string(why));
    const std::string failure = state.PutBackToReceive();
    state.Note(opening + (failure.empty() ? std::string(WasPutBack) : CannotPutBack(failure)));
    if (!failure.empty()) {
        state.NoteRetriesQuiet();
    } else {
        state.retries = State::Retries{};
        state.doubtCause.clear();
    }
}

// The server says that it stopped, and whether the transmitter was put back;
// a note here says only why it could not be.
bool SharedRadio::Stop(std::string_view /*why*/) {
    State &state = *state_;
    // A line that has gone is opened again by its path: the device may be
    // back there.
    state.WatchLine();
    if (!state.host.Keyed() && !state.inDoubt) {
        // What was sent before still goes out whole.
        if (state.front != nullptr) {
            try {
                state.front->Drain();
            } catch (const std::exception &error) {
                state.Failed(error);
            }
        }
        return true;
    }
    state.ForgetHolder();
    const std::string failure = state.PutBackToReceive();
    if (!failure.empty()) {
        state.Note("cannot put the transmitter back to receive: " + failure);
    }
    return failure.empty();
}

void SharedRadio::WatchLine() {
    state_->WatchLine();
}

bool SharedRadio::InDoubt() const {
    return state_->inDoubt;
}

RecoveryTry SharedRadio::Recover() {
    State &state = *state_;
    if (!state.inDoubt) {
        return RecoveryTry::Done;
    }
    const bool reopening = state.front == nullptr;
    const std::string failure = state.PutBackToReceive();
    if (!failure.empty()) {
        state.NoteTryFailed(failure);
        return state.lastTryOpened ? RecoveryTry::NotDrained : RecoveryTry::NotOpened;
    }
    state.NoteBackToReceive(reopening ? "the line was opened again and Receive went out"
                                      : "Receive went out and the line drained");
    return RecoveryTry::Done;
}

std::optional<ClientId> SharedRadio::Holder() const {
    return state_->holder;
}

std::optional<RequestHandler::Clock::time_point> SharedRadio::KeyedSince() const {
    return state_->keyedSince;
}

}  // namespace radiohost
