// SPDX-License-Identifier: MIT
// A serial line in a test that keeps time like a real one: the system calls
// of a PosixSerialLine on a device whose kernel takes bytes into a buffer of
// a given size and sends them at the speed the line set (4800 bit/s, 8N2:
// 11 bits a byte), by the clock. A write takes what fits and gives EAGAIN
// when the buffer is full; TIOCOUTQ counts what is not yet sent; poll waits
// for room (and for the stop request's descriptor, for real); tcdrain waits
// for the buffer to empty; tcflush(TCOFLUSH) empties it at once.
//
// The device can stop taking data on cue (Stall: nothing more leaves the
// buffer, as when the radio stops reading) and start again (Resume), from
// any thread. It records every byte sent, in order, with the time it left.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_line_posix.h"

namespace radiohost::testing {

class PacedSerialCalls final : public SerialCalls {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int Descriptor = 43;

    struct SentByte {
        char byte;
        Clock::time_point at;  // when its last bit left
    };

    // A kernel buffer of that many bytes; Linux gives a UART 4096.
    explicit PacedSerialCalls(size_t bufferSize = 4096) : bufferSize_(bufferSize) {
        // Until the line sets its own: 4800 bit/s, 8N2.
        cfmakeraw(&attributes_);
        attributes_.c_cflag |= CS8 | CSTOPB;
        cfsetospeed(&attributes_, B4800);
        cfsetispeed(&attributes_, B4800);
    }

    // From now on nothing leaves the buffer, until Resume.
    void Stall() {
        const std::lock_guard lock(mutex_);
        Advance(Clock::now());
        stalled_ = true;
    }
    void Resume() {
        const std::lock_guard lock(mutex_);
        stalled_ = false;
        byteEnds_ = Clock::now() + ByteTime();
    }

    // What has left, in order, with times; and the bytes alone.
    std::vector<SentByte> Sent() {
        const std::lock_guard lock(mutex_);
        Advance(Clock::now());
        return sent_;
    }
    std::string SentText() {
        std::string text;
        for (const SentByte &sent : Sent()) {
            text += sent.byte;
        }
        return text;
    }
    // Bytes taken and not yet sent.
    size_t Queued() {
        const std::lock_guard lock(mutex_);
        Advance(Clock::now());
        return queue_.size();
    }
    // The tcflush(TCOFLUSH) calls, and the bytes they threw away.
    int Flushes() {
        const std::lock_guard lock(mutex_);
        return flushes_;
    }
    size_t Discarded() {
        const std::lock_guard lock(mutex_);
        return discarded_;
    }
    // One byte's time on the line, at the speed and framing set.
    Clock::duration ByteTime() const {
        const unsigned speed = BitsPerSecond(cfgetospeed(&attributes_));
        return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(BitsPerByte())) /
               speed;
    }
    [[nodiscard]] bool IsOpen() const { return open_; }

    // ---- The calls.

    int Open(const std::string & /*path*/, int /*flags*/) override {
        open_ = true;
        return Descriptor;
    }
    int Close(int descriptor) override {
        open_ = false;
        return Checked(descriptor) ? 0 : -1;
    }
    int Flock(int descriptor, int /*operation*/) override { return Checked(descriptor) ? 0 : -1; }
    int Ioctl(int descriptor, unsigned long request, int *argument) override {
        if (!Checked(descriptor)) {
            return -1;
        }
        switch (request) {
            case TIOCEXCL:
            case TIOCNXCL: return 0;
            case TIOCMBIC: modemLines_ &= ~*argument; return 0;
            case TIOCMGET: *argument = modemLines_; return 0;
            case TIOCOUTQ: *argument = static_cast<int>(Queued()); return 0;
            default: errno = ENOTTY; return -1;
        }
    }
    int GetAttributes(int descriptor, termios *attributes) override {
        if (!Checked(descriptor)) {
            return -1;
        }
        const std::lock_guard lock(mutex_);
        *attributes = attributes_;
        return 0;
    }
    int SetAttributes(int descriptor, const termios &attributes) override {
        if (!Checked(descriptor)) {
            return -1;
        }
        const std::lock_guard lock(mutex_);
        Advance(Clock::now());
        attributes_ = attributes;
        return 0;
    }
    ssize_t Write(int descriptor, const char *bytes, size_t count) override {
        if (!Checked(descriptor)) {
            return -1;
        }
        const std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        Advance(now);
        const size_t taken = std::min(count, bufferSize_ - queue_.size());
        if (taken == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (queue_.empty()) {
            byteEnds_ = now + ByteTime();
        }
        queue_.append(bytes, taken);
        return static_cast<ssize_t>(taken);
    }
    int Poll(pollfd *descriptors, nfds_t count, int milliseconds) override {
        // The device's own entry is answered here; the others (the stop
        // request's pipe) are polled for real, no longer than until the
        // device has room.
        std::vector<pollfd> others;
        pollfd *device = nullptr;
        for (nfds_t index = 0; index < count; ++index) {
            if (descriptors[index].fd == Descriptor) {
                device = &descriptors[index];
            } else {
                others.push_back(descriptors[index]);
            }
        }
        int wait = milliseconds;
        if (device != nullptr) {
            wait = WaitForRoom(milliseconds);
        }
        int ready = ::poll(others.data(), others.size(), wait);
        if (ready < 0) {
            return ready;
        }
        for (nfds_t index = 0, other = 0; index < count; ++index) {
            if (&descriptors[index] != device) {
                descriptors[index].revents = others[other++].revents;
            }
        }
        if (device != nullptr) {
            device->revents =
                HasRoom() ? static_cast<short>(device->events & short{POLLOUT}) : short{0};
            ready += device->revents != 0 ? 1 : 0;
        }
        return ready;
    }
    int Drain(int descriptor) override {
        if (!Checked(descriptor)) {
            return -1;
        }
        // As tcdrain, which only a signal interrupts; a stalled line
        // interrupts it at once here, so that a test never hangs in it.
        while (true) {
            Clock::duration left{};
            {
                const std::lock_guard lock(mutex_);
                Advance(Clock::now());
                if (queue_.empty()) {
                    return 0;
                }
                if (stalled_) {
                    errno = EINTR;
                    return -1;
                }
                left = byteEnds_ - Clock::now() + ByteTime() * (queue_.size() - 1);
            }
            std::this_thread::sleep_for(left);
        }
    }
    int Flush(int descriptor, int queue) override {
        if (!Checked(descriptor)) {
            return -1;
        }
        const std::lock_guard lock(mutex_);
        if (queue == TCOFLUSH || queue == TCIOFLUSH) {
            Advance(Clock::now());
            ++flushes_;
            discarded_ += queue_.size();
            queue_.clear();
        }
        return 0;
    }
    bool IsPseudoTerminal(int /*descriptor*/) override { return false; }

private:
    static unsigned BitsPerSecond(speed_t speed) {
        switch (speed) {
            case B300: return 300;
            case B1200: return 1200;
            case B2400: return 2400;
            case B9600: return 9600;
            case B19200: return 19200;
            case B38400: return 38400;
            case B57600: return 57600;
            case B115200: return 115200;
            default: return 4800;
        }
    }
    // Start bit, data bits, parity bit, stop bits.
    unsigned BitsPerByte() const {
        const tcflag_t flags = attributes_.c_cflag;
        const unsigned data = (flags & CSIZE) == CS5   ? 5
                              : (flags & CSIZE) == CS6 ? 6
                              : (flags & CSIZE) == CS7 ? 7
                                                       : 8;
        return 1 + data + ((flags & PARENB) != 0 ? 1 : 0) + ((flags & CSTOPB) != 0 ? 2 : 1);
    }

    // Sends what the clock says has left by now. Holds the lock.
    void Advance(Clock::time_point now) {
        if (stalled_) {
            return;
        }
        size_t gone = 0;
        while (gone < queue_.size() && byteEnds_ <= now) {
            sent_.push_back({queue_[gone], byteEnds_});
            ++gone;
            byteEnds_ += ByteTime();
        }
        queue_.erase(0, gone);
    }
    bool HasRoom() {
        const std::lock_guard lock(mutex_);
        Advance(Clock::now());
        return queue_.size() < bufferSize_;
    }
    // How long a poll for room waits: 0 when there is room, until the next
    // byte leaves when it will, else the whole time asked for.
    int WaitForRoom(int milliseconds) {
        const std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        Advance(now);
        if (queue_.size() < bufferSize_) {
            return 0;
        }
        if (stalled_) {
            return milliseconds;
        }
        const auto untilRoom =
            std::chrono::ceil<std::chrono::milliseconds>(byteEnds_ - now).count();
        const int room = static_cast<int>(std::max<decltype(untilRoom)>(untilRoom, 0));
        return milliseconds < 0 ? room : std::min(milliseconds, room);
    }
    bool Checked(int descriptor) const {
        if (descriptor != Descriptor || !open_) {
            errno = EBADF;
            return false;
        }
        return true;
    }

    const size_t bufferSize_;
    std::mutex mutex_;
    termios attributes_{};
    int modemLines_ = TIOCM_DTR | TIOCM_RTS;
    bool open_ = false;
    bool stalled_ = false;
    std::string queue_;
    // When the byte at the front of the queue has left.
    Clock::time_point byteEnds_{};
    std::vector<SentByte> sent_;
    int flushes_ = 0;
    size_t discarded_ = 0;
};

}  // namespace radiohost::testing
