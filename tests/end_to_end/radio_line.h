// SPDX-License-Identifier: MIT
// The radio at the far end of its serial line, for end-to-end tests: a
// pseudo-terminal whose device side radiohost opens as its port, and a radio
// that reads the frames at the pace of a 4800 baud line, keeps each with the
// moment it was read, and on cue stops taking data and starts again.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace radiohost::testing {

class RadioLine {
public:
    using Clock = std::chrono::steady_clock;

    struct Frame {
        std::string text;          // with its ';'
        Clock::time_point readAt;  // when its ';' was read
    };

    // 4800 bit/s with a start bit, 8 data bits and 2 stop bits: 11 bits a byte.
    static constexpr double BytesPerSecond = 4800.0 / 11.0;
    // What the radio's receiver takes at once after a quiet spell.
    static constexpr double Burst = 16.0;

    RadioLine() {
        controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        EXPECT_GE(controller_, 0) << "cannot create a pseudo-terminal: " << std::strerror(errno);
        EXPECT_EQ(grantpt(controller_), 0);
        EXPECT_EQ(unlockpt(controller_), 0);
        path_ = ptsname(controller_);
        // Held open for the whole test, so that the terminal outlives every
        // radiohost that opens and closes it, and so that the line's flow can
        // be stopped from here.
        device_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(device_, 0) << "cannot open " << path_ << ": " << std::strerror(errno);
        reader_ = std::thread([this] { Read(); });
    }
    RadioLine(const RadioLine &) = delete;
    RadioLine &operator=(const RadioLine &) = delete;
    ~RadioLine() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        resumed_.notify_all();
        reader_.join();
        tcflow(device_, TCOON);
        close(device_);
        close(controller_);
    }

    [[nodiscard]] const std::string &Path() const { return path_; }

    // The radio stops reading, and its line takes no more data: radiohost's
    // writes give EAGAIN at once. Stopping the terminal's output (TCOOFF)
    // rather than waiting for its buffer to fill keeps the line full however
    // radiohost flushes it: a pseudo-terminal holds about 20 KB where a serial
    // port holds a few, and a flush on the device side empties the part not
    // yet handed to this side, which would make a stopped radio seem to take
    // data again. What was written before stays, for the radio to read once
    // it resumes.
    void Stall() {
        const std::lock_guard lock(mutex_);
        stalled_ = true;
        EXPECT_EQ(tcflow(device_, TCOOFF), 0)
            << "cannot stop " << path_ << ": " << std::strerror(errno);
    }
    void Resume() {
        {
            const std::lock_guard lock(mutex_);
            EXPECT_EQ(tcflow(device_, TCOON), 0)
                << "cannot restart " << path_ << ": " << std::strerror(errno);
            stalled_ = false;
        }
        resumed_.notify_all();
    }

    // A real port's exclusive use (TIOCEXCL) ends with its last close; here
    // the device side held open outlives a radiohost that was killed, so the
    // radio ends it, as unplugging and plugging the cable back would.
    void EndExclusiveUse() const { EXPECT_EQ(ioctl(device_, TIOCNXCL), 0) << std::strerror(errno); }

    // Every whole frame read so far, in order.
    std::vector<Frame> Frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    // The frames read after the moment, in order.
    std::vector<std::string> FramesAfter(Clock::time_point moment) {
        const std::lock_guard lock(mutex_);
        return TextsAfter(moment);
    }
    // The last whole frame read, or "" before any.
    std::string LastFrame() {
        const std::lock_guard lock(mutex_);
        return frames_.empty() ? "" : frames_.back().text;
    }
    // The frames after the moment once they hold this one, or at the limit:
    // for a frame that must arrive.
    std::vector<std::string> WaitForFrameAfter(Clock::time_point moment, const std::string &frame,
                                               std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit,
                          [&] { return std::ranges::count(TextsAfter(moment), frame) > 0; });
        return TextsAfter(moment);
    }
    // The frames after the moment, after a quiet spell: only to show that
    // nothing more came.
    std::vector<std::string> FramesAfterQuiet(Clock::time_point moment,
                                              std::chrono::milliseconds spell) {
        std::this_thread::sleep_for(spell);
        return FramesAfter(moment);
    }

private:
    std::vector<std::string> TextsAfter(Clock::time_point moment) const {
        std::vector<std::string> texts;
        for (const Frame &frame : frames_) {
            if (frame.readAt > moment) {
                texts.push_back(frame.text);
            }
        }
        return texts;
    }

    // Reads no faster than the line carries bytes: a credit of bytes grows
    // with time, up to a burst, and each read spends it.
    void Read() {
        double credit = Burst;
        auto counted = Clock::now();
        while (true) {
            {
                std::unique_lock lock(mutex_);
                resumed_.wait(lock, [this] { return ending_ || !stalled_; });
                if (ending_) {
                    return;
                }
            }
            pollfd ready{controller_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const auto now = Clock::now();
            const std::chrono::duration<double> elapsed = now - counted;
            counted = now;
            credit = std::min(Burst, credit + elapsed.count() * BytesPerSecond);
            if (credit < 1.0) {
                std::this_thread::sleep_for(
                    std::chrono::duration<double>((1.0 - credit) / BytesPerSecond));
                continue;
            }
            credit -= static_cast<double>(Take(static_cast<size_t>(credit)));
        }
    }

    // Reads at most count bytes, unless the radio has just stalled; returns
    // how many it read.
    size_t Take(size_t count) {
        char buffer[64];
        const std::lock_guard lock(mutex_);
        if (stalled_ || ending_) {
            return 0;
        }
        const ssize_t got = read(controller_, buffer, std::min(count, sizeof buffer));
        if (got <= 0) {
            return 0;
        }
        const auto now = Clock::now();
        for (ssize_t index = 0; index < got; ++index) {
            unfinished_ += buffer[index];
            if (buffer[index] == ';') {
                frames_.push_back({unfinished_, now});
                unfinished_.clear();
            }
        }
        arrived_.notify_all();
        return static_cast<size_t>(got);
    }

    int controller_ = -1;
    int device_ = -1;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable resumed_;
    bool stalled_ = false;
    bool ending_ = false;
    std::string unfinished_;
    std::vector<Frame> frames_;
    std::thread reader_;
};

}  // namespace radiohost::testing
