// SPDX-License-Identifier: MIT
// One radio shared by many clients of the server: runs each client's
// requests one at a time on the one driver and line, keeps the transmitter's
// one holder, gives the key back when the holder goes, and opens the line
// again after it failed. Knows nothing of the network: the server hands it
// requests and sends back the replies it makes.
//
// The transmitter has at most one holder: the client whose "tx" keyed it,
// until its "rx" or its end. While a client holds it, another client's
// "tune", "tx" and "rx" are refused and send nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radio/frame_sink.h"
#include "radio/radio_host.h"
#include "server/request_handler.h"

namespace radiohost {

class SharedRadio final : public RequestHandler {
public:
    // Opens the line: a serial line, or the radio simulated in this program.
    // Throws LineError naming the device and the reason.
    using LineOpener = std::function<std::unique_ptr<FrameSink>()>;

    // Opens the line at once (a LineError here means the server cannot
    // start) and attaches it to the host, behind a TracingSink on trace if
    // trace is not nullptr. Notes (the key given back, the line reopened)
    // go to notes as "radiohost: ..." lines (base/note.h). The host must outlive this.
    SharedRadio(RadioHost &host, LineOpener open, std::FILE *trace, std::FILE *notes);
    SharedRadio(const SharedRadio &) = delete;
    SharedRadio &operator=(const SharedRadio &) = delete;
    ~SharedRadio() override;

    // Sends Receive and drains the line before the first client, and notes
    // it; throws LineError if it cannot.
    void Start() override;

    // The one reply line, without its LF, to a request of that client: "ok",
    // "ok" and key=value words, or "error MESSAGE". A command's frames have
    // left the line (it was drained) when the reply is "ok". A request that
    // needs the line after the line failed first opens it again, and first
    // sends Receive if the transmitter may be keyed. Quit is answered "ok";
    // the caller then ends the client with ClientGone.
    std::string Handle(ClientId client, std::string_view name, const Request &request) override;

    // The client's connection ended, whatever ended it; name says who
    // ("client 3 (127.0.0.1:40112)") and how names what ended it ("closed
    // its connection"). If it held the transmitter, Receive is sent and the
    // line drained before this returns, and notes say so.
    void ClientGone(ClientId client, std::string_view name, std::string_view how) override;

    // The key is taken from its holder (why follows its name in the note:
    // "kept the transmitter keyed for more than 600 s (--tx-timeout)"):
    // Receive is sent and the line drained if the transmitter may be keyed,
    // the key is nobody's, and the holder's next request gets the loss as
    // its reply.
    void TakeKeyBack(std::string_view why) override;

    // The server is stopping (why: "stopped by SIGINT"): Receive is sent if
    // the transmitter may be keyed, and the line drained. Returns false if
    // the transmitter may still be keyed; notes say why.
    bool Stop(std::string_view why) override;

    // Who holds the transmitter, and since when; nobody after a holder's
    // end even if Receive could not be sent.
    // The frames that went out since the last call, in order, whatever sent them.
    std::vector<std::string> TakeFramesSent() override;
    // What status reports, without its "ok": "frequency=... mode=...
    // transmitting=...", each "unknown" when the radio may not have what was
    // last asked (transmitting: until a Receive drains after the line
    // failed, hung up, was flushed or opened again; mode: until its frame
    // went out on the line as it is now).
    [[nodiscard]] std::string StateWords() const override;

    // A line that hung up or reported an error is closed, and what the
    // transmitter does becomes unknown.
    void WatchLine() override;
    [[nodiscard]] bool InDoubt() const override;
    // Opens the line again if it is closed, throws away what it holds, sends
    // Receive and drains; notes the first failure, at most one a minute
    // after it, and the success (with what was done).
    RecoveryTry Recover() override;

    [[nodiscard]] std::optional<ClientId> Holder() const override;
    [[nodiscard]] std::optional<Clock::time_point> KeyedSince() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace radiohost
