// SPDX-License-Identifier: MIT
// The radio that the server shares, with the real driver library and a line
// that records what it is given and fails when told to: who may tune, key
// and unkey while another client holds the key; the replies; what each end
// of a holder sends; and a line that fails and is opened again, also a real
// serial line failing through its seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "file_text.h"
#include "host/scripted_serial_calls.h"
#include "net/requests.h"
#include "radio/driver_library.h"
#include "radio/radio_host.h"
#include "row_name.h"
#include "serial/serial_line_posix.h"
#include "server/shared_radio.h"

namespace {

using radiohost::ClientId;
using radiohost::DriverLibrary;
using radiohost::FrameSink;
using radiohost::LineError;
using radiohost::LineWaitEnded;
using radiohost::RadioHost;
using radiohost::Request;
using radiohost::SharedRadio;
using radiohost::testing::Followed;
using radiohost::testing::PrintTo;

// What reaches the wire over every line opened in turn: "[open]" for each
// opening, the frames, and "|" for each drain. Sends and drains are counted
// from 1 over all the lines; those listed fail.
struct Wire {
    std::string record;
    int sends = 0;
    int drains = 0;
    std::set<int> failingSends;
    std::set<int> failingDrains;
    bool waitEnds = false;  // a failure is a wait that gave way, not the line
    int opens = 0;
    std::set<int> failingOpens;  // counted from 1, the constructor's opening
    bool hungUp = false;         // the line reports a hang-up when looked at
    bool showDiscards = false;   // "~" in the record for each discard

    [[noreturn]] void Fail(const std::string &what) const {
        const std::string message = what + " /dev/ttyTEST: Input/output error";
        if (waitEnds) {
            throw LineWaitEnded(message);
        }
        throw LineError(message);
    }
};

class WireLine final : public FrameSink {
public:
    explicit WireLine(Wire &wire) : wire_(wire) {}
    void Send(std::string_view frame) override {
        if (wire_.failingSends.contains(++wire_.sends)) {
            wire_.Fail("cannot write to");
        }
        wire_.record += frame;
    }
    void Drain() override {
        if (wire_.failingDrains.contains(++wire_.drains)) {
            wire_.Fail("cannot drain");
        }
        wire_.record += "|";
    }
    void Discard() noexcept override {
        if (wire_.showDiscards) {
            wire_.record += "~";
        }
    }
    bool Lost() noexcept override { return wire_.hungUp; }

private:
    Wire &wire_;
};

using radiohost::testing::ReadAll;

// A temporary file for the notes, read back whole.
class Notes {
public:
    Notes() : file_(std::tmpfile()) {}
    Notes(const Notes &) = delete;
    Notes &operator=(const Notes &) = delete;
    ~Notes() { std::fclose(file_); }
    [[nodiscard]] std::FILE *File() const { return file_; }
    [[nodiscard]] std::string Text() const { return ReadAll(file_); }

private:
    std::FILE *file_;
};

// Clients 1 and 2, as the server names them.
std::string NameOf(ClientId client) {
    return "client " + std::to_string(client) + " (127.0.0.1:4000" + std::to_string(client) + ")";
}

constexpr const char *Closed = "closed its connection";
constexpr const char *TooLong = "kept the transmitter keyed for more than 600 s (--tx-timeout)";
constexpr const char *StoppedBy = "stopped by SIGINT";

// The reply to the next request of a holder that lost the key.
std::string LostKey(const std::string &why) {
    return "error you no longer hold the transmitter: you " + why +
           ", and it was put back to receive; this request was not run";
}

// One step: "1: tune 14250000 1" is client 1's request line; "1 gone" its
// end; "timeout" the key taken back; "start" the server starting; "stop"
// the server stopping. The reply
// is the request's, or "true"/"false" for stop, "" for the rest.
struct Step {
    std::string action;
    std::string reply;
};

// Runs a step on the radio; the reply as a Step gives it. "watch" looks at
// the line, "recover" is the server's try to put the transmitter back to
// receive ("done", "not opened", "not drained").
std::string RunStep(SharedRadio &radio, const std::string &action) {
    if (action == "timeout") {
        radio.TakeKeyBack(TooLong);
        return "";
    }
    if (action == "start") {
        try {
            radio.Start();
        } catch (const LineError &error) {
            return error.what();
        }
        return "";
    }
    if (action == "stop") {
        return radio.Stop(StoppedBy) ? "true" : "false";
    }
    if (action == "watch") {
        radio.WatchLine();
        return "";
    }
    if (action == "recover") {
        switch (radio.Recover()) {
            case radiohost::RecoveryTry::Done: return "done";
            case radiohost::RecoveryTry::NotOpened: return "not opened";
            case radiohost::RecoveryTry::NotDrained: return "not drained";
        }
    }
    const ClientId client = static_cast<ClientId>(action.at(0) - '0');
    if (action.substr(1) == " gone") {
        radio.ClientGone(client, NameOf(client), Closed);
        return "";
    }
    const std::optional<Request> request = radiohost::ParseRequest(action.substr(3));
    if (!request) {
        ADD_FAILURE() << "not a request: " << action;
        return "";
    }
    return radio.Handle(client, NameOf(client), *request);
}

struct Scenario {
    const char *name;
    std::vector<Step> steps;
    std::string wire;  // the whole record, from the first opening on
    std::string notes;
    std::optional<ClientId> holder;  // after the last step
    std::set<int> failingSends{};
    std::set<int> failingDrains{};
    bool waitEnds = false;
    std::set<int> failingOpens{};
    // The line hangs up after this step (counted from 1), and stays so
    // until it is opened again.
    int hangUpAfter = 0;
    bool showDiscards = false;
};

class SharedRadioTest : public testing::TestWithParam<Scenario> {
protected:
    // Unless the scenario starts the server itself, it plays on a server
    // that has started (its Receive is not in the record, nor its note, nor
    // counted among the sends and drains).
    void Play(const Scenario &scenario) {
        SharedRadio radio(host, OpenWire(), nullptr, notes.File());
        size_t notesBefore = 0;
        if (scenario.steps.empty() || scenario.steps.front().action != "start") {
            radio.Start();
            wire.record = "[open]";
            wire.sends = 0;
            wire.drains = 0;
            notesBefore = notes.Text().size();
        }
        wire.failingSends = scenario.failingSends;
        wire.failingDrains = scenario.failingDrains;
        wire.waitEnds = scenario.waitEnds;
        wire.failingOpens = scenario.failingOpens;
        wire.showDiscards = scenario.showDiscards;
        int stepNumber = 0;
        for (const Step &step : scenario.steps) {
            EXPECT_EQ(RunStep(radio, step.action), step.reply) << step.action;
            if (++stepNumber == scenario.hangUpAfter) {
                wire.hungUp = true;
            }
        }
        EXPECT_EQ(wire.record, scenario.wire);
        EXPECT_EQ(notes.Text().substr(notesBefore), scenario.notes);
        EXPECT_EQ(radio.Holder(), scenario.holder);
        EXPECT_EQ(radio.KeyedSince().has_value(), scenario.holder.has_value());
    }

    SharedRadio::LineOpener OpenWire() {
        return [this]() -> std::unique_ptr<FrameSink> {
            if (wire.failingOpens.contains(++wire.opens)) {
                throw radiohost::LineNotOpened(
                    "cannot open /dev/ttyTEST: No such file or directory");
            }
            wire.record += "[open]";
            wire.hungUp = false;
            return std::make_unique<WireLine>(wire);
        };
    }

    const DriverLibrary driver{RADIODRIVER_LIBRARY_PATH};
    Notes notes;
    // No output: the replies carry what the commands show.
    RadioHost host{driver.Entry(), nullptr, notes.File()};
    Wire wire;
};

TEST_P(SharedRadioTest, Plays) {
    Play(GetParam());
}

// What a refusal sends: nothing at all, not even a drain.
const char *const Refused = "error the transmitter is keyed by another client; nothing was sent";
const char *const Ok = "ok";

// Client 1 keys the transmitter, and then each client asks.
const Scenario HolderCases[] = {
    {"OthersTuneIsRefused", {{"1: tx", Ok}, {"2: tune 14250000 1", Refused}}, "[open]TX0;|", "", 1},
    {"OthersTxIsRefused", {{"1: tx", Ok}, {"2: tx", Refused}}, "[open]TX0;|", "", 1},
    {"OthersRxIsRefused", {{"1: tx", Ok}, {"2: rx", Refused}}, "[open]TX0;|", "", 1},
    {"OthersRefusalLeavesTheHolderItsRx",
     {{"1: tx", Ok}, {"2: rx", Refused}, {"1: rx", Ok}},
     "[open]TX0;|RX0;|",
     "",
     std::nullopt},
    {"HolderTunes",
     {{"1: tx", Ok}, {"1: tune 14250000 1", Ok}},
     "[open]TX0;|FA00014250000;MD2;|",
     "",
     1},
    {"HolderKeysAgain", {{"1: tx", Ok}, {"1: tx", Ok}}, "[open]TX0;|TX0;|", "", 1},
    {"HolderUnkeys", {{"1: tx", Ok}, {"1: rx", Ok}}, "[open]TX0;|RX0;|", "", std::nullopt},
    {"OthersKeyOnceTheHolderUnkeyed",
     {{"1: tx", Ok}, {"1: rx", Ok}, {"2: tx", Ok}},
     "[open]TX0;|RX0;|TX0;|",
     "",
     2},
    {"AnyoneUnkeysWhenNobodyHolds", {{"2: rx", Ok}}, "[open]RX0;|", "", std::nullopt},
    {"AnyoneTunesWhenNobodyHolds",
     {{"1: tx", Ok}, {"1: rx", Ok}, {"2: tune 7074000 1", Ok}},
     "[open]TX0;|RX0;|FA00007074000;MD2;|",
     "",
     std::nullopt},
    {"OthersAskWhatSendsNothing",
     {{"1: tx", Ok},
      {"2: signal", "ok signal=1"},
      {"2: settings", "ok settings=4800,N,8,2 terminator=59"},
      {"2: status", "ok frequency=none mode=none transmitting=yes"}},
     "[open]TX0;|",
     "",
     1},
    {"OthersQuitLeavesTheKey",
     {{"1: tx", Ok}, {"2: quit", Ok}, {"2 gone", ""}},
     "[open]TX0;|",
     "",
     1},
    {"HoldersQuitIsAnsweredItsEndUnkeys",
     {{"1: tx", Ok}, {"1: quit", Ok}, {"1 gone", ""}},
     "[open]TX0;|RX0;|",
     "radiohost: client 1 (127.0.0.1:40001) closed its connection while holding the "
     "transmitter; it was put back to receive\n",
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Holder, SharedRadioTest, testing::ValuesIn(HolderCases),
                         RowName<Scenario>);

const Scenario ReplyCases[] = {
    {"StatusBeforeAnyTune",
     {{"1: status", "ok frequency=none mode=none transmitting=no"}},
     "[open]",
     "",
     std::nullopt},
    {"StatusAfterATune",
     {{"1: tune 14250000 1", Ok}, {"2: status", "ok frequency=14250000 mode=1 transmitting=no"}},
     "[open]FA00014250000;MD2;|",
     "",
     std::nullopt},
    {"StatusKeyedShowsTheLastTune",
     {{"1: tune 14250000 1", Ok},
      {"1: tune 7074000 3", Ok},
      {"1: tx", Ok},
      {"2: status", "ok frequency=7074000 mode=3 transmitting=yes"},
      {"1: rx", Ok},
      {"2: status", "ok frequency=7074000 mode=3 transmitting=no"}},
     "[open]FA00014250000;MD2;|FA00007074000;MD4;|TX0;|RX0;|",
     "",
     std::nullopt},
    {"SettingsAndSignal",
     {{"1: settings", "ok settings=4800,N,8,2 terminator=59"}, {"1: signal", "ok signal=1"}},
     "[open]",
     "",
     std::nullopt},
    // The driver's mode memory is the server's: a client does not send
    // the mode another client's tune already set.
    {"ModeMemoryIsShared",
     {{"1: tune 14250000 1", Ok}, {"1 gone", ""}, {"2: tune 14074000 1", Ok}},
     "[open]FA00014250000;MD2;|FA00014074000;|",
     "",
     std::nullopt},
    {"QuitSendsNothing", {{"1: quit", Ok}}, "[open]", "", std::nullopt},
    // A server cannot know how the last one ended.
    {"StartPutsTheTransmitterBackToReceive",
     {{"start", ""}, {"1: status", "ok frequency=none mode=none transmitting=no"}},
     "[open]RX0;|",
     "radiohost: the transmitter was put back to receive before serving, in case the last server "
     "ended with it keyed\n",
     std::nullopt},
    {"StartThatCannotUnkeyFails",
     {{"start",
       "cannot put the transmitter back to receive before serving: cannot write to /dev/ttyTEST: "
       "Input/output error"}},
     "[open]",
     "",
     std::nullopt,
     {1}},
};
INSTANTIATE_TEST_SUITE_P(Replies, SharedRadioTest, testing::ValuesIn(ReplyCases),
                         RowName<Scenario>);

const std::string GoneNote =
    "radiohost: client 1 (127.0.0.1:40001) closed its connection while "
    "holding the transmitter";
const std::string TimeoutNote =
    "radiohost: client 1 (127.0.0.1:40001) kept the transmitter "
    "keyed for more than 600 s (--tx-timeout)";
const std::string PutBack = "; it was put back to receive\n";
const std::string WriteFailed = "cannot write to /dev/ttyTEST: Input/output error";
const std::string MayStillBeKeyed =
    "; the transmitter may still be keyed (cannot put it back to receive: " + WriteFailed + ")\n";

// Each way the holder loses the key, and those that leave it alone.
const Scenario EndingCases[] = {
    {"HolderGone",
     {{"1: tx", Ok}, {"1 gone", ""}},
     "[open]TX0;|RX0;|",
     GoneNote + PutBack,
     std::nullopt},
    {"OtherGone", {{"1: tx", Ok}, {"2 gone", ""}}, "[open]TX0;|", "", 1},
    {"GoneWithoutTheKey",
     {{"1: tx", Ok}, {"1: rx", Ok}, {"1 gone", ""}},
     "[open]TX0;|RX0;|",
     "",
     std::nullopt},
    {"HolderTimedOut",
     {{"1: tx", Ok}, {"timeout", ""}},
     "[open]TX0;|RX0;|",
     TimeoutNote + PutBack,
     std::nullopt},
    // The holder learns it from the reply to its next request, which does
    // not run; the one after runs.
    {"TimedOutHolderLearnsItInItsNextReply",
     {{"1: tx", Ok},
      {"timeout", ""},
      {"1: tune 7074000 1", LostKey(TooLong)},
      {"1: tune 7074000 1", Ok}},
     "[open]TX0;|RX0;|FA00007074000;MD2;|",
     TimeoutNote + PutBack,
     std::nullopt},
    {"TimedOutHolderLearnsItFromStatusToo",
     {{"1: tx", Ok}, {"timeout", ""}, {"1: status", LostKey(TooLong)}, {"1: quit", Ok}},
     "[open]TX0;|RX0;|",
     TimeoutNote + PutBack,
     std::nullopt},
    {"TimeoutWithNobodyHoldingSendsNothing", {{"timeout", ""}}, "[open]", "", std::nullopt},
    {"TimeoutAfterRx",
     {{"1: tx", Ok}, {"1: rx", Ok}, {"timeout", ""}},
     "[open]TX0;|RX0;|",
     "",
     std::nullopt},
    {"TimedOutHolderNoLongerHolds",
     {{"1: tx", Ok},
      {"timeout", ""},
      {"2: tx", Ok},
      {"1: rx", LostKey(TooLong)},
      {"1: rx", Refused}},
     "[open]TX0;|RX0;|TX0;|",
     TimeoutNote + PutBack,
     2},
    {"StopWhileKeyed", {{"1: tx", Ok}, {"stop", "true"}}, "[open]TX0;|RX0;|", "", std::nullopt},
    {"StopUnkeyed",
     {{"1: tune 7074000 1", Ok}, {"stop", "true"}},
     "[open]FA00007074000;MD2;||",
     "",
     std::nullopt},
    {"HolderGoneAndReceiveFails",
     {{"1: tx", Ok}, {"1 gone", ""}},
     "[open]TX0;|",
     GoneNote + MayStillBeKeyed,
     std::nullopt,
     {2}},
    {"TimedOutAndReceiveFails",
     {{"1: tx", Ok}, {"timeout", ""}},
     "[open]TX0;|",
     TimeoutNote + MayStillBeKeyed,
     std::nullopt,
     {2}},
    {"StopAndReceiveFails",
     {{"1: tx", Ok}, {"stop", "false"}},
     "[open]TX0;|",
     "radiohost: cannot put the transmitter back to receive: " + WriteFailed + "\n",
     std::nullopt,
     {2}},
    // Nobody holds the key, but the transmitter may still be keyed: a stop
    // sends Receive all the same, on the line opened again.
    {"StopAfterAFailedReceive",
     {{"1: tx", Ok}, {"1 gone", ""}, {"stop", "true"}},
     "[open]TX0;|[open]RX0;|",
     GoneNote + MayStillBeKeyed,
     std::nullopt,
     {2}},
};
INSTANTIATE_TEST_SUITE_P(Endings, SharedRadioTest, testing::ValuesIn(EndingCases),
                         RowName<Scenario>);

const std::string Error = "error " + WriteFailed;
const std::string NotYet = "the transmitter may be keyed, and cannot be put back to receive yet (";
const std::string TryingAgain = "); trying again until it is\n";
// The note of a request that found what the transmitter does unknown, and
// put it back to receive first, after so many tries that failed.
std::string ReopenedFor(ClientId client, int failedTries = 0) {
    std::string note =
        "radiohost: the transmitter is back to receive: the line was opened again and Receive "
        "went out, before a request of " +
        NameOf(client);
    if (failedTries > 0) {
        note += ", after " + std::to_string(failedTries) + " failed tr" +
                (failedTries == 1 ? "y" : "ies") + " in 0 s";
    }
    return note + "\n";
}
const std::string Reopened = ReopenedFor(1);
// The operator's note of a command that failed on the line.
std::string FailedNote(ClientId client, const std::string &request,
                       const std::string &what = WriteFailed) {
    return "radiohost: " + NameOf(client) + ": \"" + request + "\" failed: " + what + "\n";
}
const std::string LineFailedLoss = LostKey("held the transmitter when the line failed");
const std::string CannotOpen = "cannot open /dev/ttyTEST: No such file or directory";

// The line fails during a command: that command's error, and the next
// command that needs the line opens it again, unkeying first if a Transmit
// may have got through.
const Scenario LineFailureCases[] = {
    {"TuneFailsTheNextOpensAgain",
     {{"1: tune 14250000 1", Error}, {"1: tune 14250000 1", Ok}},
     "[open][open]RX0;|FA00014250000;MD2;|",
     FailedNote(1, "tune 14250000 1") + Reopened,
     std::nullopt,
     {1}},
    {"WhatSendsNothingNeedsNoLine",
     {{"1: tune 14250000 1", Error},
      {"2: signal", "ok signal=1"},
      {"2: settings", "ok settings=4800,N,8,2 terminator=59"},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=unknown"}},
     "[open]",
     FailedNote(1, "tune 14250000 1"),
     std::nullopt,
     {1}},
    {"StatusKnownAgainOnceATuneGoesOut",
     {{"1: tune 14250000 1", Error},
      {"1: tune 7074000 1", Ok},
      {"2: status", "ok frequency=7074000 mode=1 transmitting=no"}},
     "[open][open]RX0;|FA00007074000;MD2;|",
     FailedNote(1, "tune 14250000 1") + Reopened,
     std::nullopt,
     {1}},
    {"HalfKeyedStillHolds",
     {{"1: tx", Error}, {"2: tune 7074000 1", Refused}, {"2: rx", Refused}},
     "[open]",
     FailedNote(1, "tx"),
     1,
     {1}},
    {"HolderUnkeyedFirstOnTheNewLine",
     {{"1: tx", Error}, {"1: tune 7074000 1", LineFailedLoss}, {"1: tune 7074000 1", Ok}},
     "[open][open]RX0;|FA00007074000;MD2;|",
     FailedNote(1, "tx") + Reopened,
     std::nullopt,
     {1}},
    {"HolderRxOnTheNewLine",
     {{"1: tx", Error}, {"1: rx", LineFailedLoss}, {"2: tx", Ok}},
     "[open][open]RX0;|TX0;|",
     FailedNote(1, "tx") + Reopened,
     2,
     {1}},
    {"FailedDrainAfterTxKeeps",
     {{"1: tx", "error cannot drain /dev/ttyTEST: Input/output error"},
      {"2: tx", Refused},
      {"1 gone", ""}},
     "[open]TX0;[open]RX0;|",
     FailedNote(1, "tx", "cannot drain /dev/ttyTEST: Input/output error") + GoneNote + PutBack,
     std::nullopt,
     {},
     {1}},
    {"OpeningFailsThenSucceeds",
     {{"1: tune 14250000 1", Error},
      {"1: tune 14250000 1", "error " + CannotOpen},
      {"2: tune 7074000 1", Ok}},
     "[open][open]RX0;|FA00007074000;MD2;|",
     FailedNote(1, "tune 14250000 1") + "radiohost: " + NotYet + CannotOpen + TryingAgain +
         ReopenedFor(2, 1),
     std::nullopt,
     {1},
     {},
     false,
     {2}},
    {"ReceiveFirstFailsThenTheCommandWaits",
     {{"1: tx", Error},
      {"1: tune 7074000 1", Error},
      {"1: tune 7074000 1", LineFailedLoss},
      {"1: tune 7074000 1", Ok}},
     "[open][open][open]RX0;|FA00007074000;MD2;|",
     FailedNote(1, "tx") + "radiohost: " + NotYet + WriteFailed + TryingAgain + ReopenedFor(1, 1),
     std::nullopt,
     {1, 2}},
    {"AfterAFailedGiveBackTheNextCommandUnkeysFirst",
     {{"1: tx", Ok}, {"1 gone", ""}, {"2: tune 7074000 1", Ok}},
     "[open]TX0;|[open]RX0;|FA00007074000;MD2;|",
     GoneNote + MayStillBeKeyed + ReopenedFor(2, 1),
     std::nullopt,
     {2}},
    // The driver takes a mode as sent even when its frame failed, and a
    // radio at the end of a line opened again may have been reset: the next
    // tune sends its mode all the same.
    {"ModeFrameFailsTheNextTuneSendsIt",
     {{"1: tune 14250000 1", Error}, {"1: tune 14250000 1", Ok}},
     "[open]FA00014250000;[open]RX0;|FA00014250000;MD2;|",
     FailedNote(1, "tune 14250000 1") + Reopened,
     std::nullopt,
     {2}},
    {"ANewLineGetsTheModeAgain",
     {{"1: tune 14250000 1", Ok},
      {"1: tx", Error},
      {"1: tune 14250000 1", LineFailedLoss},
      {"1: tune 14250000 1", Ok}},
     "[open]FA00014250000;MD2;|[open]RX0;|FA00014250000;MD2;|",
     FailedNote(1, "tx") + Reopened,
     std::nullopt,
     {3}},
    {"AGiveBackOnANewLineForgetsTheModeToo",
     {{"1: tune 14250000 1", Ok}, {"1: tx", Error}, {"1 gone", ""}, {"2: tune 14250000 1", Ok}},
     "[open]FA00014250000;MD2;|[open]RX0;|FA00014250000;MD2;|",
     FailedNote(1, "tx") + GoneNote + PutBack,
     std::nullopt,
     {3}},
    // A wait that gave way leaves the line open: nothing is opened again,
    // but what the radio got is unknown, and Receive goes first.
    {"WaitGaveWayKeepsTheLine",
     {{"1: tune 14250000 1", "error " + WriteFailed}, {"1: tune 14250000 1", Ok}},
     "[open]RX0;|FA00014250000;MD2;|",
     FailedNote(1, "tune 14250000 1") +
         "radiohost: the transmitter is back to receive: Receive went out and the line drained, "
         "before a request of " +
         NameOf(1) + "\n",
     std::nullopt,
     {1},
     {},
     true},
    {"WaitGaveWayOnAGiveBack",
     {{"1: tx", Ok}, {"1 gone", ""}, {"2: tune 7074000 1", Ok}},
     "[open]TX0;|RX0;|FA00007074000;MD2;|",
     GoneNote + MayStillBeKeyed +
         "radiohost: the transmitter is back to receive: Receive went out and the line drained, "
         "before a request of " +
         NameOf(2) + ", after 1 failed try in 0 s\n",
     std::nullopt,
     {2},
     {},
     true},
};
INSTANTIATE_TEST_SUITE_P(LineFailure, SharedRadioTest, testing::ValuesIn(LineFailureCases),
                         RowName<Scenario>);

const std::string HungUp = "radiohost: the line hung up or reported an error; ";
const std::string Back = "the transmitter is back to receive: ";
const std::string OpenedAgain = "the line was opened again and Receive went out";
std::string BackBefore(ClientId client) {
    return "radiohost: " + Back + OpenedAgain + ", before a request of " + NameOf(client) + "\n";
}
const std::string ModeZeroNote =
    "radiohost: note: no mode frame was sent: this run's first tune is in mode 0, which the driver "
    "takes as already set; the radio keeps its mode (tune in another mode first to set mode 0)\n";
const std::string DrainFailed = "cannot drain /dev/ttyTEST: Input/output error";

// What status says at each step is what the radio got: "unknown" from a
// failure, a hang-up or a reopening until a Receive drains (or a tune goes
// out, for the frequency; or a mode frame, for the mode).
const Scenario DoubtCases[] = {
    {"StatusAtEachStep",
     {{"2: status", "ok frequency=none mode=none transmitting=no"},
      {"1: tune 14250000 1", Ok},
      {"2: status", "ok frequency=14250000 mode=1 transmitting=no"},
      {"1: tx", Ok},
      {"2: status", "ok frequency=14250000 mode=1 transmitting=yes"},
      {"1: tune 7074000 1", Error},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=unknown"},
      {"recover", "done"},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=no"},
      {"1: tune 7074000 1", LineFailedLoss},
      {"1: tune 7074000 1", Ok},
      {"2: status", "ok frequency=7074000 mode=1 transmitting=no"}},
     "[open]FA00014250000;MD2;|TX0;|[open]RX0;|FA00007074000;MD2;|",
     FailedNote(1, "tune 7074000 1") + "radiohost: " + Back + OpenedAgain + "\n",
     std::nullopt,
     {4}},
    // Only a tune that went out tells the frequency again.
    {"OtherCommandsLeaveAFailedTuneUnknown",
     {{"1: tune 14250000 1", Ok},
      {"1: tune 7074000 1", Error},
      {"1: rx", Ok},
      {"1: signal", "ok signal=1"},
      {"1: tx", Ok},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=yes"}},
     "[open]FA00014250000;MD2;|[open]RX0;|RX0;|TX0;|",
     FailedNote(1, "tune 7074000 1") + BackBefore(1),
     1,
     {3}},
    // The driver sends no mode frame for a first tune in mode 0.
    {"AFirstTuneInModeZeroLeavesTheModeUnknown",
     {{"1: tune 14250000 0", Ok},
      {"2: status", "ok frequency=14250000 mode=unknown transmitting=no"},
      {"1: tune 7074000 3", Ok},
      {"1: tune 7074000 0", Ok},
      {"2: status", "ok frequency=7074000 mode=0 transmitting=no"}},
     "[open]FA00014250000;|FA00007074000;MD4;|FA00007074000;MD1;|",
     ModeZeroNote,
     std::nullopt},
    {"AHangUpIsSeenAndTheLineOpenedAgainOnceItOpens",
     {{"1: tune 14250000 1", Ok},
      {"1: tx", Ok},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=unknown"},
      {"recover", "not opened"},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=unknown"},
      {"recover", "done"},
      {"2: status", "ok frequency=unknown mode=unknown transmitting=no"},
      {"1: rx", LineFailedLoss}},
     "[open]FA00014250000;MD2;|TX0;|[open]RX0;|",
     HungUp + NotYet + CannotOpen + TryingAgain + HungUp + Back + OpenedAgain +
         ", after 1 failed try in 0 s\n",
     std::nullopt,
     {},
     {},
     false,
     {2},
     2},
    // The first failure is noted, the next ones not (for a minute), then
    // the success.
    {"TriesThatKeepFailingAreNotedOnce",
     {{"1: tx", Ok},
      {"watch", ""},
      {"recover", "not opened"},
      {"recover", "not opened"},
      {"recover", "not opened"},
      {"recover", "done"}},
     "[open]TX0;|[open]RX0;|",
     HungUp + NotYet + CannotOpen + TryingAgain + HungUp + Back + OpenedAgain +
         ", after 3 failed tries in 0 s\n",
     std::nullopt,
     {},
     {},
     false,
     {2, 3, 4},
     1},
    {"ALineThatOpensButDoesNotDrain",
     {{"1: tx", Ok}, {"watch", ""}, {"recover", "not drained"}, {"recover", "done"}},
     "[open]TX0;|[open]RX0;[open]RX0;|",
     HungUp + NotYet + DrainFailed + TryingAgain + HungUp + Back + OpenedAgain +
         ", after 1 failed try in 0 s\n",
     std::nullopt,
     {},
     {2},
     false,
     {},
     1},
    {"NothingToRecoverOnAGoodLine",
     {{"1: tx", Ok}, {"watch", ""}, {"recover", "done"}},
     "[open]TX0;|",
     "",
     1},
    {"TheStopOpensAHungUpLineAgain",
     {{"1: tx", Ok}, {"stop", "true"}},
     "[open]TX0;|[open]RX0;|",
     "",
     std::nullopt,
     {},
     {},
     false,
     {},
     1},
    // A command whose drain gave way leaves its frames on the line: they are
    // thrown away ("~") before Receive, never sent ahead of it.
    {"StaleFramesAreThrownAwayBeforeTheStopsReceive",
     {{"1: tx", Ok}, {"1: tune 14250000 1", "error " + DrainFailed}, {"stop", "true"}},
     "[open]TX0;|FA00014250000;MD2;~RX0;|",
     FailedNote(1, "tune 14250000 1", DrainFailed),
     std::nullopt,
     {},
     {2},
     true,
     {},
     0,
     true},
    {"StaleFramesAreThrownAwayBeforeTheServersReceive",
     {{"1: tx", Ok}, {"1: tune 14250000 1", "error " + DrainFailed}, {"recover", "done"}},
     "[open]TX0;|FA00014250000;MD2;~RX0;|",
     FailedNote(1, "tune 14250000 1", DrainFailed) +
         "radiohost: the transmitter is back to receive: Receive went out and the line drained\n",
     std::nullopt,
     {},
     {2},
     true,
     {},
     0,
     true},
};
INSTANTIATE_TEST_SUITE_P(Doubt, SharedRadioTest, testing::ValuesIn(DoubtCases), RowName<Scenario>);

TEST(SharedRadioKey, KeyedSinceIsTheHoldersFirstTx) {
    const DriverLibrary driver{RADIODRIVER_LIBRARY_PATH};
    Notes notes;
    RadioHost host{driver.Entry(), nullptr, notes.File()};
    Wire wire;
    SharedRadio radio(
        host, [&wire] { return std::make_unique<WireLine>(wire); }, nullptr, notes.File());
    const Request tx{Request::Kind::Command, {radiohost::Command::Kind::Transmit}};
    const Request rx{Request::Kind::Command, {radiohost::Command::Kind::Receive}};

    const auto before = SharedRadio::Clock::now();
    ASSERT_EQ(radio.Handle(1, NameOf(1), tx), Ok);
    const auto keyed = radio.KeyedSince();
    ASSERT_TRUE(keyed.has_value());
    EXPECT_GE(*keyed, before);
    ASSERT_EQ(radio.Handle(1, NameOf(1), tx), Ok);
    EXPECT_EQ(radio.KeyedSince(), keyed) << "the holder's second tx restarted its time";
    ASSERT_EQ(radio.Handle(2, NameOf(2), tx), Refused);
    EXPECT_EQ(radio.KeyedSince(), keyed);
    ASSERT_EQ(radio.Handle(1, NameOf(1), rx), Ok);
    EXPECT_EQ(radio.KeyedSince(), std::nullopt);
    ASSERT_EQ(radio.Handle(2, NameOf(2), tx), Ok);
    ASSERT_TRUE(radio.KeyedSince().has_value());
    EXPECT_GE(*radio.KeyedSince(), *keyed);
    EXPECT_EQ(radio.Holder(), ClientId{2});
}

TEST(SharedRadioTrace, TracesEveryLineItOpens) {
    const DriverLibrary driver{RADIODRIVER_LIBRARY_PATH};
    Notes notes;
    Notes trace;
    RadioHost host{driver.Entry(), nullptr, notes.File()};
    Wire wire;
    wire.failingSends = {1};
    SharedRadio radio(
        host, [&wire] { return std::make_unique<WireLine>(wire); }, trace.File(), notes.File());
    const Request rx{Request::Kind::Command, {radiohost::Command::Kind::Receive}};
    EXPECT_EQ(radio.Handle(1, NameOf(1), rx), Error);
    EXPECT_EQ(radio.Handle(1, NameOf(1), rx), Ok);
    const std::string traced = trace.Text();
    const size_t first = traced.find("RX0;");
    ASSERT_NE(first, std::string::npos) << traced;
    EXPECT_NE(traced.find("RX0;", first + 1), std::string::npos)
        << "the line opened again is traced too: " << traced;
}

// A real serial line under the radio, its system calls scripted: a write
// fails, the line is closed, and the next command opens and configures the
// device again and unkeys before it runs.
class SharedSerialLineTest : public testing::Test {
protected:
    SharedSerialLineTest() { calls.waits.patience = &patience; }
    void TearDown() override { EXPECT_EQ(calls.waits.faults, radiohost::testing::CallLog{}); }

    SharedRadio::LineOpener OpenSerial() {
        return [this]() -> std::unique_ptr<FrameSink> {
            return std::make_unique<radiohost::PosixSerialLine>(
                "/dev/ttyTEST", host.QueryLineSettings(), host.QueryTerminator(), patience, calls);
        };
    }
    static std::string Ask(SharedRadio &radio, ClientId client, std::string_view line) {
        return radio.Handle(client, NameOf(client), *radiohost::ParseRequest(line));
    }

    radiohost::StopRequest stop;
    radiohost::Patience patience{stop};
    radiohost::testing::ScriptedSerialCalls calls;
    const DriverLibrary driver{RADIODRIVER_LIBRARY_PATH};
    Notes notes;
    RadioHost host{driver.Entry(), nullptr, notes.File()};
};

using Log = radiohost::testing::CallLog;
const Log Opening = {"open",      "flock LOCK_EX|LOCK_NB",
                     "TIOCMBIC",  "TIOCEXCL",
                     "tcgetattr", "tcsetattr",
                     "tcgetattr", "TIOCMBIC",
                     "TIOCMGET"};
const Log Closing = {"TIOCNXCL", "close"};
const Log Draining = {"TIOCOUTQ", "tcdrain"};

TEST_F(SharedSerialLineTest, AFailedWriteClosesTheLineAndTheNextCommandOpensItAndUnkeysFirst) {
    size_t started = 0;
    {
        SharedRadio radio(host, OpenSerial(), nullptr, notes.File());
        radio.Start();
        EXPECT_EQ(calls.log, Followed(Opening, Followed(Log{"write"}, Draining)));
        calls.log.clear();
        calls.line.clear();
        started = notes.Text().size();

        calls.writes = {-EIO};
        EXPECT_EQ(Ask(radio, 1, "tx"), Error);
        EXPECT_EQ(calls.log, Followed(Log{"write"}, Closing)) << "the failed line is closed";
        EXPECT_FALSE(calls.open);
        EXPECT_EQ(Ask(radio, 2, "rx"), Refused);
        EXPECT_EQ(calls.log, Followed(Log{"write"}, Closing)) << "a refusal opens nothing";
        calls.log.clear();

        EXPECT_EQ(Ask(radio, 1, "rx"),
                  "error you no longer hold the transmitter: you held the transmitter when the "
                  "line failed, and it was put back to receive; this request was not run");
        EXPECT_EQ(Ask(radio, 1, "rx"), Ok);
        EXPECT_EQ(calls.log, Followed(Followed(Opening, Log{"write"}),
                                      Followed(Draining, Followed(Log{"write"}, Draining))));
        EXPECT_EQ(calls.line, "RX0;RX0;");
        EXPECT_EQ(calls.modemLines, 0) << "DTR and RTS lowered again";
        EXPECT_EQ(radio.Holder(), std::nullopt);
    }
    EXPECT_EQ(calls.log.back(), "close");
    EXPECT_EQ(notes.Text().substr(started), FailedNote(1, "tx") + Reopened);
}

TEST_F(SharedSerialLineTest, ADeviceThatCannotBeOpenedAgainIsThatCommandsError) {
    SharedRadio radio(host, OpenSerial(), nullptr, notes.File());
    radio.Start();
    calls.line.clear();
    const size_t started = notes.Text().size();
    calls.writes = {-EIO};
    calls.failures["open"] = {ENOENT};
    EXPECT_EQ(Ask(radio, 1, "tune 14250000 1"), Error);
    EXPECT_EQ(Ask(radio, 1, "tune 14250000 1"),
              "error cannot open /dev/ttyTEST: No such file or directory");
    EXPECT_EQ(calls.line, "");
    EXPECT_EQ(Ask(radio, 1, "tune 14250000 1"), Ok);
    EXPECT_EQ(calls.line, "RX0;FA00014250000;MD2;") << "Receive first, on the line opened again";
    EXPECT_EQ(notes.Text().substr(started), FailedNote(1, "tune 14250000 1") +
                                                "radiohost: " + NotYet + CannotOpen + TryingAgain +
                                                ReopenedFor(1, 1));
}

// The device hangs up (its far end gone) while keyed: a look at the line
// sees it without a write, the line is closed, and the next try opens the
// device again and sends Receive, nothing stale ahead of it.
TEST_F(SharedSerialLineTest, AHungUpDeviceIsClosedAndOpenedAgainForReceive) {
    SharedRadio radio(host, OpenSerial(), nullptr, notes.File());
    radio.Start();
    EXPECT_EQ(Ask(radio, 1, "tx"), Ok);
    calls.log.clear();
    calls.line.clear();
    radio.WatchLine();
    EXPECT_EQ(calls.log, Log{"poll hang-up"});
    EXPECT_FALSE(radio.InDoubt());
    calls.hungUp = true;
    EXPECT_EQ(Ask(radio, 2, "status"), "ok frequency=unknown mode=unknown transmitting=unknown");
    EXPECT_EQ(calls.log, Followed(Log{"poll hang-up", "poll hang-up"}, Closing));
    EXPECT_TRUE(radio.InDoubt());
    calls.log.clear();
    calls.hungUp = false;
    EXPECT_EQ(radio.Recover(), radiohost::RecoveryTry::Done);
    EXPECT_EQ(calls.log, Followed(Opening, Followed(Log{"write"}, Draining)));
    EXPECT_EQ(calls.line, "RX0;");
    EXPECT_EQ(Ask(radio, 2, "status"), "ok frequency=unknown mode=unknown transmitting=no");
    EXPECT_EQ(radio.Holder(), std::nullopt);
}

// A try that found nothing to open is cheap and touched nothing; one that
// opened the device (which raises its modem lines) and then failed is not:
// the server spaces those out.
TEST_F(SharedSerialLineTest, ATryTellsWhetherTheDeviceWasOpened) {
    SharedRadio radio(host, OpenSerial(), nullptr, notes.File());
    radio.Start();
    calls.hungUp = true;
    radio.WatchLine();
    calls.hungUp = false;
    calls.failures["open"] = {ENOENT};
    EXPECT_EQ(radio.Recover(), radiohost::RecoveryTry::NotOpened);
    // Refused at once after the lock, and again after the settings.
    calls.failures["TIOCMBIC"] = {EIO, EIO};
    EXPECT_EQ(radio.Recover(), radiohost::RecoveryTry::NotDrained);
    EXPECT_FALSE(calls.open) << "the device that refused is closed again";
    calls.writes = {-EIO};
    EXPECT_EQ(radio.Recover(), radiohost::RecoveryTry::NotDrained);
    EXPECT_EQ(radio.Recover(), radiohost::RecoveryTry::Done);
    EXPECT_EQ(calls.line, "RX0;RX0;");
}

}  // namespace
