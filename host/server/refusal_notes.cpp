// SPDX-License-Identifier: MIT
#include "server/refusal_notes.h"

#include <string_view>

namespace radiohost {
namespace {

// The pair of words used when several notes of one kind of refusal are folded into a count.
struct Wording {
    std::string_view verb;  // what became of the ones left out
    std::string_view why;   // after the verb, in the note at the stop
};

// In the order of Refusal.
constexpr std::array<Wording, RefusalKinds> Wordings = {{
    {"refused", "for too many clients"},
    {"refused", "for HTTP on the line port"},
    {"refused", "for bytes that are not the line protocol"},
    {"refused", "for a first line that is not a request"},
    {"dropped", "for a line too long"},
    {"dropped", "for half a line and silence"},
    {"clients with bad requests", ""},
    {"dropped", "for replies left unread"},
    {"dropped", "for sending nothing while the server was full"},
    {"refused", "for a Host that names another server"},
    {"refused", "for a page of an origin not allowed"},
    {"refused", "by the front panel's port"},
    {"dropped", "for answering no ping"},
}};

// Uses the enum value itself as the index into kinds_ and Wordings, so Refusal values must run
// from zero in the order of Wordings.
size_t IndexOf(Refusal kind) {
    return static_cast<size_t>(kind);
}

}  // namespace

// Lets at most one note per kind through each interval_. Returns nullopt to suppress the note and
// count it, an empty string when nothing was suppressed, or a suffix to append, such as "; 2 more
// dropped since the last note".
std::optional<std::string> RefusalNotes::Allow(Refusal kind, Clock::time_point now) {
    Kind &counted = kinds_.at(IndexOf(kind));
    // The first note of a kind has no last time, so it always passes.
    if (counted.last && now - *counted.last < interval_) {
        ++counted.leftOut;
        return std::nullopt;
    }
    counted.last = now;
    if (counted.leftOut == 0) {
        return std::string();
    }
    const std::string more = "; " + std::to_string(counted.leftOut) + " more " +
                             std::string(Wordings.at(IndexOf(kind)).verb) + " since the last note";
    counted.leftOut = 0;
    return more;
}

// Builds the notes printed at the stop, in Refusal order, and resets every count. For example, 3
// suppressed too-many-clients notes give "3 more refused for too many clients since the last
// note".
std::vector<std::string> RefusalNotes::TakeLeftOut() {
    std::vector<std::string> notes;
    for (size_t index = 0; index < RefusalKinds; ++index) {
        Kind &counted = kinds_.at(index);
        if (counted.leftOut > 0) {
            const Wording &wording = Wordings.at(index);
            std::string note = std::to_string(counted.leftOut) + " more ";
            note.append(wording.verb);
            // The bad-requests entry has an empty reason because its verb already says everything.
            if (!wording.why.empty()) {
                note.append(" ").append(wording.why);
            }
            notes.push_back(note + " since the last note");
            counted.leftOut = 0;
        }
    }
    return notes;
}

}  // namespace radiohost
