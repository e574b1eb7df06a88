// SPDX-License-Identifier: MIT
// A serial device in a test: the system calls of a PosixSerialLine, scripted
// (results, errors, short writes, a full line) and logged in order. It starts
// as an earlier program left it, and checks what each wait watches and for
// how long.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/patience.h"
#include "base/stop_request.h"
#include "host/call_log.h"
#include "serial/serial_line_posix.h"

namespace radiohost::testing {

class ScriptedSerialCalls final : public SerialCalls {
public:
    static constexpr int Descriptor = 42;

    // What each call does, front to back; a call with nothing scripted
    // succeeds. For "write": a positive number takes at most that many bytes,
    // 0 takes none, a negative number fails with that errno. For every other
    // call: 0 succeeds, a positive number fails with that errno.
    std::deque<int> writes;
    std::map<std::string, std::deque<int>> failures;
    // Results of "poll", front to back: 0 a timeout, 1 ready.
    std::deque<int> polls;
    // Results of TIOCOUTQ (bytes still queued).
    std::deque<int> queued;
    // What each does once its script has run out: a write takes all, a poll
    // is ready, nothing is queued; or, for a line that never moves again,
    // what the test says.
    std::optional<int> writesAfter;
    int pollsAfter = 1;
    int queuedAfter = 0;

    bool pseudoTerminal = false;
    // The device has hung up (its far end gone): a look at it says so.
    bool hungUp = false;
    // Modem lines that stay raised whatever is asked.
    int stuckLines = 0;
    // c_cflag bits that the device drops when set, and what it keeps as it
    // was whatever is asked (a device that does not take every setting).
    tcflag_t droppedFlags = 0;
    struct Kept {
        bool speed = false;
        tcflag_t cflag = 0;
        tcflag_t iflag = 0;
        tcflag_t lflag = 0;
    } kept;

    // The line's waits: the stop request watched, the deadline kept.
    WaitChecks waits;

    // Every call by name, in order: "open", "flock LOCK_EX|LOCK_NB",
    // "TIOCEXCL", "tcgetattr", "tcsetattr", "TIOCMBIC", "TIOCMGET", "write",
    // "poll", "TIOCOUTQ", "tcdrain", "tcflush TCOFLUSH", "TIOCNXCL", "close", ...
    CallLog log;
    // Every byte the device took.
    std::string line;
    // The attributes of the last tcsetattr.
    termios set{};
    int setCount = 0;
    int modemLines = TIOCM_DTR | TIOCM_RTS;  // raised by the open, as a UART's are
    bool open = false;

    int Open(const std::string & /*path*/, int flags) override {
        openFlags = flags;
        if (Failing("open")) {
            return -1;
        }
        open = true;
        return Descriptor;
    }
    int Close(int descriptor) override {
        Check(descriptor);
        open = false;
        return Failing("close") ? -1 : 0;
    }
    int Flock(int descriptor, int operation) override {
        Check(descriptor);
        std::string name = "flock";
        name += (operation & LOCK_EX) != 0   ? " LOCK_EX"
                : (operation & LOCK_UN) != 0 ? " LOCK_UN"
                                             : "";
        name += (operation & LOCK_NB) != 0 ? "|LOCK_NB" : "";
        return Failing(name) ? -1 : 0;
    }
    int Ioctl(int descriptor, unsigned long request, int *argument) override {
        Check(descriptor);
        switch (request) {
            case TIOCEXCL: return Failing("TIOCEXCL") ? -1 : 0;
            case TIOCNXCL: return Failing("TIOCNXCL") ? -1 : 0;
            case TIOCMBIC:
                if (Failing("TIOCMBIC")) {
                    return -1;
                }
                modemLines &= ~*argument | stuckLines;
                return 0;
            case TIOCMGET:
                if (Failing("TIOCMGET")) {
                    return -1;
                }
                *argument = modemLines;
                return 0;
            case TIOCOUTQ:
                if (Failing("TIOCOUTQ")) {
                    return -1;
                }
                *argument = Take(queued, queuedAfter);
                return 0;
            default:
                log.push_back("ioctl " + std::to_string(request));
                errno = ENOTTY;
                return -1;
        }
    }
    int GetAttributes(int descriptor, termios *attributes) override {
        Check(descriptor);
        if (Failing("tcgetattr")) {
            return -1;
        }
        *attributes = current;
        return 0;
    }
    int SetAttributes(int descriptor, const termios &attributes) override {
        Check(descriptor);
        if (Failing("tcsetattr")) {
            return -1;
        }
        set = attributes;
        ++setCount;
        const termios before = current;
        current = attributes;
        current.c_cflag &= ~droppedFlags;
        current.c_cflag = (current.c_cflag & ~kept.cflag) | (before.c_cflag & kept.cflag);
        current.c_iflag = (current.c_iflag & ~kept.iflag) | (before.c_iflag & kept.iflag);
        current.c_lflag = (current.c_lflag & ~kept.lflag) | (before.c_lflag & kept.lflag);
        if (kept.speed) {
            cfsetispeed(&current, cfgetispeed(&before));
            cfsetospeed(&current, cfgetospeed(&before));
        }
        return 0;
    }
    ssize_t Write(int descriptor, const char *bytes, size_t count) override {
        Check(descriptor);
        Called("write");
        const int result = Take(writes, writesAfter.value_or(static_cast<int>(count)));
        if (result < 0) {
            errno = -result;
            return -1;
        }
        const size_t taken = std::min(count, static_cast<size_t>(result));
        line.append(bytes, taken);
        return static_cast<ssize_t>(taken);
    }
    int Poll(pollfd *descriptors, nfds_t count, int milliseconds) override {
        if (milliseconds == 0 && count == 1 && descriptors[0].events == 0) {
            // A look at the device for a hang-up, not a wait.
            Called("poll hang-up");
            descriptors[0].revents = hungUp ? POLLHUP : 0;
            return hungUp ? 1 : 0;
        }
        const int wake = waits.patience != nullptr ? waits.patience->Wake() : StopRequest::NoWake;
        waits.CheckWait("poll",
                        std::any_of(descriptors, descriptors + count,
                                    [wake](const pollfd &watch) {
                                        return watch.fd == wake && (watch.events & POLLIN) != 0;
                                    }),
                        milliseconds);
        if (Failing("poll")) {
            return -1;
        }
        const int ready = Take(polls, pollsAfter);
        for (nfds_t index = 0; index < count; ++index) {
            descriptors[index].revents = 0;
            if (ready != 0 && descriptors[index].fd == Descriptor) {
                descriptors[index].revents = descriptors[index].events;
            }
        }
        return ready != 0 && count > 0 && descriptors[0].fd == Descriptor ? 1 : 0;
    }
    int Drain(int descriptor) override {
        Check(descriptor);
        return Failing("tcdrain") ? -1 : 0;
    }
    int Flush(int descriptor, int queue) override {
        Check(descriptor);
        return Failing(queue == TCOFLUSH ? "tcflush TCOFLUSH" : "tcflush " + std::to_string(queue))
                   ? -1
                   : 0;
    }
    bool IsPseudoTerminal(int descriptor) override {
        Check(descriptor);
        return pseudoTerminal;
    }

    int openFlags = 0;

private:
    static int Take(std::deque<int> &script, int otherwise) {
        if (script.empty()) {
            return otherwise;
        }
        const int value = script.front();
        script.pop_front();
        return value;
    }
    void Called(const std::string &name) {
        log.push_back(name);
        waits.CallStarted();
    }
    // Logs the call; true (with errno set) if it is scripted to fail now.
    bool Failing(const std::string &name) {
        Called(name);
        const auto found = failures.find(name);
        if (found == failures.end()) {
            return false;
        }
        const int error = Take(found->second, 0);
        if (error == 0) {
            return false;
        }
        errno = error;
        return true;
    }
    void Check(int descriptor) {
        if (descriptor != Descriptor || !open) {
            log.push_back("bad descriptor " + std::to_string(descriptor));
        }
    }

    // What an earlier program left: another speed, 7E2, flow control of
    // every kind, a hang-up on close, line editing and echo, output
    // processing, reads that return at once.
    static termios EarlierProgramsSettings() {
        termios left{};
        left.c_iflag = IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP | BRKINT;
        left.c_oflag = OPOST | ONLCR;
        left.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL | CREAD;
        left.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        left.c_cc[VMIN] = 0;
        left.c_cc[VTIME] = 5;
        cfsetispeed(&left, B9600);
        cfsetospeed(&left, B9600);
        return left;
    }

    termios current = EarlierProgramsSettings();
};

}  // namespace radiohost::testing
