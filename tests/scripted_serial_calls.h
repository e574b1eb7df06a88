// A serial device in a test: the system calls of a PosixSerialLine, scripted
// (results, errors, short writes, a full line) and logged in order.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "serial_line_posix.h"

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
    // Results of "poll", front to back: 0 a timeout, 1 ready. Default: ready.
    std::deque<int> polls;
    // Results of TIOCOUTQ (bytes still queued). Default: 0.
    std::deque<int> queued;

    bool pseudoTerminal = false;
    // Modem lines that stay raised whatever is asked.
    int stuckLines = 0;
    // c_cflag bits that the device drops when set (a device that does not
    // take every setting).
    tcflag_t droppedFlags = 0;

    // Every call by name, in order: "open", "flock LOCK_EX|LOCK_NB",
    // "TIOCEXCL", "tcgetattr", "tcsetattr", "TIOCMBIC", "TIOCMGET", "write",
    // "poll", "TIOCOUTQ", "tcdrain", "TIOCNXCL", "close", ...
    std::vector<std::string> log;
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
                *argument = Take(queued, 0);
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
        current = attributes;
        current.c_cflag &= ~droppedFlags;
        return 0;
    }
    ssize_t Write(int descriptor, const char *bytes, size_t count) override {
        Check(descriptor);
        log.emplace_back("write");
        const int result = Take(writes, static_cast<int>(count));
        if (result < 0) {
            errno = -result;
            return -1;
        }
        const size_t taken = std::min(count, static_cast<size_t>(result));
        line.append(bytes, taken);
        return static_cast<ssize_t>(taken);
    }
    int Poll(pollfd *descriptors, nfds_t count, int /*milliseconds*/) override {
        if (Failing("poll")) {
            return -1;
        }
        const int ready = Take(polls, 1);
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
    // Logs the call; true (with errno set) if it is scripted to fail now.
    bool Failing(const std::string &name) {
        log.push_back(name);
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

    termios current{};
};

}  // namespace radiohost::testing
