// SPDX-License-Identifier: MIT
// How long the line's waits go on. While the commands run, a wait gives way
// to a stop request; once the run is ending (to put the transmitter back to
// receive and drain the line after a stop or a failure), a stop request no
// longer counts and the waits end at a deadline instead.
//
// While serving, one thread runs every client's commands: a line that takes
// no data must not hold them all up. A bound set while running ends the
// waits there too, and the line then counts as failed, not as having given
// way.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/stop_request.h"

namespace radiohost {

// While serving, no one command may hold the line (and so the server) longer
// than this.
inline constexpr std::chrono::seconds LineStallLimit{2};

class Patience {
public:
    using Clock = std::chrono::steady_clock;

private:
    struct Bound {
        Clock::time_point deadline;
        Clock::duration length;  // from when it was set, for the message
    };

public:
    explicit Patience(const StopRequest &stop) : stop_(stop) {}

    // From now on waits end at the deadline, whatever is requested.
    void EndAt(Clock::time_point deadline) {
        ending_ = true;
        deadline_ = deadline;
    }
    [[nodiscard]] bool Ending() const { return ending_; }

    // From now until Unbound(), waits also end at the deadline: a line that
    // takes no data fails there instead of holding up everything else. Has
    // no effect once ending.
    void BoundAt(Clock::time_point deadline);
    void Unbound() { bound_.reset(); }

    // Bounds the waits to now + limit for its life, then puts back the bound
    // there was before.
    class Bounded {
    public:
        Bounded(Patience &patience, Clock::duration limit);
        ~Bounded() { patience_.bound_ = previous_; }
        Bounded(const Bounded &) = delete;
        Bounded &operator=(const Bounded &) = delete;

    private:
        Patience &patience_;
        std::optional<Bound> previous_;
    };

    // True once a wait must give way: a stop was requested (running) or the
    // deadline has passed (ending).
    [[nodiscard]] bool Exhausted() const;
    // Why Exhausted() is true, for a message: "stopped by SIGINT" or "timed out".
    [[nodiscard]] std::string Why() const;
    // True once the bound has passed while running: the wait fails.
    [[nodiscard]] bool PastBound() const;
    // How long the bound allowed, for a message: "2 s", "50 ms".
    [[nodiscard]] std::string BoundText() const;
    // How long one wait may last, in milliseconds, at most slice.
    [[nodiscard]] int WaitMilliseconds(int slice) const;
    // The handle a wait watches besides its device; NoWake when ending.
    [[nodiscard]] StopRequest::WakeHandle Wake() const {
        return ending_ ? StopRequest::NoWake : stop_.Wake();
    }

private:
    const StopRequest &stop_;
    bool ending_ = false;
    Clock::time_point deadline_{};
    std::optional<Bound> bound_;
};

// "2 s" for whole seconds, else "1500 ms".
std::string DurationText(Patience::Clock::duration duration);

}  // namespace radiohost
