// SPDX-License-Identifier: MIT
#include "server/client_ending.h"

#include "base/note.h"
#include "net/protocol_text.h"

namespace radiohost {
namespace {

// Formats a count of seconds for the wordings below: Seconds(10) gives "10 s", so a HalfLine end
// reads "...nothing more for 10 s".
std::string Seconds(int count) {
    return std::to_string(count) + " s";
}

}  // namespace

// The result follows the client's name in notes. Each case that quotes detail expects the field
// that ClientEnding's comments give for that way; other cases ignore detail.
std::string EndingHow(const ClientEnding &ending) {
    const std::string &detail = ending.detail;
    switch (ending.end) {
        case ClientEnd::Closed: return "closed its connection";
        case ClientEnd::ClosedMidLine:
            return "closed its connection in the middle of a line, which was not run";
        case ClientEnd::Reset: return "reset its connection";
        case ClientEnd::Failed: return "was dropped: its connection failed: " + detail;
        case ClientEnd::Quit: return "sent " + std::string(QuitWord);
        case ClientEnd::LineTooLong:
            return "sent a line longer than " + std::to_string(MaxRequestLength) + " bytes";
        case ClientEnd::ForeignBytes:
            return "sent bytes that are not the line protocol (" + detail +
                   "); nothing more of it was run, and its connection was closed";
        case ClientEnd::Http:
            return "sent an HTTP request (" + QuotedForNote(detail) +
                   "): a web page may be trying to reach the radio; nothing it sent was run, "
                   "and its connection was closed";
        case ClientEnd::FirstLine:
            return "sent a first line that is not a request (" + QuotedForNote(detail) +
                   "): nothing it sent was run, and its connection was closed";
        case ClientEnd::HalfLine:
            return "was dropped: it sent part of a line and nothing more for " +
                   Seconds(HalfLineSeconds);
        case ClientEnd::NotReading:
            // Here detail is the session's bound as text: a bound of 4096 reads "left more than
            // 4096 bytes of replies unread".
            return "was dropped: it left more than " + detail + " bytes of replies unread";
        case ClientEnd::NoRequestHead: return "sent no request for " + Seconds(RequestHeadSeconds);
        case ClientEnd::WentSilent:
            return "went silent: no answer to a ping within " + Seconds(PingSeconds);
        case ClientEnd::MessageTooBig: return "sent a message longer than " + detail + " bytes";
        case ClientEnd::BadCloseCode:
            return "sent a close frame with a code that is not one; its connection was failed";
        case ClientEnd::SlotTaken:
            return "was dropped: it had sent nothing for " + Seconds(SilentSlotSeconds) +
                   " or more, and a new connection needed its slot";
        case ClientEnd::Stopping:
            return "was disconnected: the server is stopping (" + detail + ")";
    }
    // Reached only for a value outside the enumerators, since every one of them returns in the
    // switch above.
    return "ended";
}

// Every enumerator is listed with no default, so the switch names each way's refusal kind or its
// absence explicitly.
std::optional<Refusal> EndingRefusal(ClientEnd end) {
    switch (end) {
        case ClientEnd::LineTooLong:
        // A WebSocket message past its bound is noted under the same refusal kind as an overlong
        // line, though it gets no reply below.
        case ClientEnd::MessageTooBig: return Refusal::LineTooLong;
        case ClientEnd::ForeignBytes: return Refusal::ForeignBytes;
        case ClientEnd::Http: return Refusal::HttpOnLinePort;
        case ClientEnd::FirstLine: return Refusal::FirstLine;
        case ClientEnd::HalfLine: return Refusal::HalfLine;
        case ClientEnd::NotReading: return Refusal::NotReading;
        case ClientEnd::WentSilent: return Refusal::WentSilent;
        case ClientEnd::SlotTaken: return Refusal::SilentSlot;
        case ClientEnd::Closed:
        case ClientEnd::ClosedMidLine:
        case ClientEnd::Reset:
        case ClientEnd::Failed:
        case ClientEnd::Quit:
        case ClientEnd::NoRequestHead:
        case ClientEnd::BadCloseCode:
        case ClientEnd::Stopping: return std::nullopt;
    }
    return std::nullopt;
}

// Only ways caused by the client's own fault or by the server yield a message. NotReading,
// WentSilent, MessageTooBig and BadCloseCode get none even though some of them are noted as
// refusals.
std::optional<std::string> EndingReply(const ClientEnding &ending) {
    switch (ending.end) {
        case ClientEnd::LineTooLong: return std::string(LineTooLongText);
        // The byte's refusal text serves both as this reply and, in parentheses, in EndingHow's
        // wording.
        case ClientEnd::ForeignBytes: return ending.detail;
        case ClientEnd::Http: return std::string(HttpOnLinePortText);
        // FirstLine replies with the parser's message from error, while its note quotes the
        // offending line from detail.
        case ClientEnd::FirstLine: return ending.error;
        case ClientEnd::HalfLine:
            return "the line was not finished within " + Seconds(HalfLineSeconds);
        case ClientEnd::SlotTaken:
            return "the server is full, and this connection sent nothing for " +
                   Seconds(SilentSlotSeconds) + ": its slot went to a new one";
        case ClientEnd::Stopping: return "the server is stopping (" + ending.detail + ")";
        case ClientEnd::Closed:
        case ClientEnd::ClosedMidLine:
        case ClientEnd::Reset:
        case ClientEnd::Failed:
        case ClientEnd::Quit:
        case ClientEnd::NotReading:
        case ClientEnd::NoRequestHead:
        case ClientEnd::WentSilent:
        case ClientEnd::MessageTooBig:
        case ClientEnd::BadCloseCode: return std::nullopt;
    }
    return std::nullopt;
}

// Only NotReading drops what is still owed; every other way still lets owed replies go out.
bool EndingDropsReplies(ClientEnd end) {
    return end == ClientEnd::NotReading;
}

}  // namespace radiohost
