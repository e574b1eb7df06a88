// SPDX-License-Identifier: MIT
#include "server/client_session.h"

#include <stdexcept>
#include <utility>

#include "net/line_cutter.h"

namespace radiohost {

ClientSession::ClientSession(SessionHub &hub, SessionTransport &transport, ClientId id,
                             std::string name, Framing framing, size_t maxUnsent)
    : hub_(hub),
      transport_(transport),
      id_(id),
      name_(std::move(name)),
      framing_(framing),
      maxUnsent_(maxUnsent) {}

void ClientSession::Heard() {
    lastHeard_ = Clock::now();
    spoken_ = true;
}

bool ClientSession::Take(std::string_view line) {
    // A stop arrived meanwhile: the stopping line stands for this reply.
    if (!serving_ || hub_.StopArrived()) {
        return false;
    }
    return framing_ == Framing::Lines ? RunLine(line) : RunMessage(line);
}

bool ClientSession::Refuse(std::string_view message) {
    if (!serving_) {
        return false;
    }
    return BadRequest(std::string(message));
}

// What reached the line port by mistake (a web page, a TLS handshake, a
// program on the wrong port) ends at its first line: nothing of it runs.
bool ClientSession::RunLine(std::string_view line) {
    LineVerdict verdict = JudgeLine(line, requested_);
    switch (verdict.kind) {
        case LineVerdict::Kind::Run: break;
        case LineVerdict::Kind::Nothing: return true;  // blank or a comment
        case LineVerdict::Kind::BadRequest: return BadRequest(verdict.error);
        case LineVerdict::Kind::Http:
            End(ClientEnding{ClientEnd::Http, std::string(line), {}});
            return false;
        case LineVerdict::Kind::NotARequest:
            End(ClientEnding{ClientEnd::FirstLine, std::string(line), std::move(verdict.error)});
            return false;
    }
    requested_ = true;
    return Run(*verdict.request);
}

bool ClientSession::RunMessage(std::string_view message) {
    const std::optional<std::string_view> line = MessageLine(message);
    if (!line) {
        End(ClientEnd::LineTooLong);
        return false;
    }
    std::optional<Request> request;
    try {
        request = ParseRequest(*line);
    } catch (const std::invalid_argument &error) {
        return BadRequest(error.what());
    }
    if (!request) {
        return true;  // blank or a comment
    }
    return Run(*request);
}

bool ClientSession::Run(const Request &request) {
    const std::string reply = hub_.Handle(id_, name_, request);
    // A stop during the command: the stopping line stands for its reply.
    if (hub_.StopArrived() || !Queue(reply)) {
        return false;
    }
    // Its events follow its reply; sending them may drop this client.
    hub_.Settle();
    if (!serving_) {
        return false;
    }
    if (RowOf(request).effect == SessionEffect::End) {
        End(ClientEnd::Quit);
        return false;
    }
    return true;
}

// Answered and counted: the count and the first of them are noted at the
// client's end, not each one, however many it sends.
bool ClientSession::BadRequest(const std::string &message) {
    if (badRequests_++ == 0) {
        firstBadRequest_ = message;
    }
    return Queue(ErrorReply(message));
}

bool ClientSession::SendEvents(std::span<const std::string_view> lines) {
    if (!serving_) {
        return false;
    }
    for (const std::string_view line : lines) {
        transport_.Queue(line);
    }
    return BoundUnsent();
}

bool ClientSession::BoundUnsent(size_t excused) {
    if (!serving_) {
        return false;
    }
    const size_t unsent = transport_.Unsent();
    if (unsent > excused && unsent - excused > maxUnsent_) {
        End(ClientEnding{ClientEnd::NotReading, std::to_string(maxUnsent_), {}});
        return false;
    }
    return true;
}

// Queues a reply; false if it was one too many and the client was dropped.
bool ClientSession::Queue(std::string_view line) {
    return SendEvents(std::span(&line, 1));
}

void ClientSession::End(const ClientEnding &ending) {
    if (!serving_) {
        return;
    }
    serving_ = false;
    // The line stands for every reply still owed; past the bound, since a
    // client that reads gets it, and one that does not is closed anyway.
    if (const std::optional<std::string> reply = EndingReply(ending)) {
        transport_.Queue(ErrorReply(*reply));
    }
    // Before the server hears of it: the events its end causes (the key
    // given back) are for the clients that remain.
    transport_.Ended(ending.end);
    hub_.Gone(id_, name_, EndingHow(ending), EndingRefusal(ending.end));
    if (badRequests_ > 0) {
        hub_.NoteRefusal(Refusal::BadRequests, name_ + " sent " + std::to_string(badRequests_) +
                                                   " bad request" + (badRequests_ == 1 ? "" : "s") +
                                                   " (the first: " + firstBadRequest_ + ")");
    }
}

}  // namespace radiohost
