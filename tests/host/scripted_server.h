// SPDX-License-Identifier: MIT
// A stand-in for radiohost serve in the tests of its client: a loopback
// listener on a thread of its own that answers each request line it reads
// as its script says, sends lines nobody asked for where the script says
// so, and records every line it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace radiohost::testing {

using namespace std::chrono_literals;

// One step of the scripted server: what it does with one request line it
// has read or, when unasked, at once after the step before.
struct Reply {
    // Written one piece at a time, a moment apart, so that the client meets
    // a reply cut anywhere.
    std::vector<std::string> pieces;
    bool thenClose = false;  // close the connection after the pieces
    bool unasked = false;    // sent without reading a request line first
};

inline Reply Answer(const std::string &line) {
    return Reply{{line}};
}
inline Reply CloseWithout() {
    return Reply{{}, true};
}
// What the real server sends unasked: its refusal of one client too many,
// and its stopping line; each followed by its close.
inline Reply UnaskedThenClose(const std::string &line) {
    return Reply{{line}, true, true};
}
inline Reply Unasked(const std::string &line) {
    return Reply{{line}, false, true};
}

// One loopback listener on a free port, on a thread of its own. It takes one
// connection, plays its script, then keeps reading until the client closes;
// every line it read is kept. Every wait has a deadline and the destructor
// ends the thread whatever happened.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;
    ~ScriptedServer() {
        quit_ = true;
        thread_.join();
        close(listener_);
    }

    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] uint16_t Port() const { return port_; }

    // Waits until the client has closed the connection (or the server gave
    // up on it); then the lines read are final.
    void WaitForEnd() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(ended_) << "the client never closed the connection";
    }
    // Waits until this many lines have come.
    void WaitForLines(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Lines().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Waits until this many steps of the script have been played: their
    // bytes are then on their way (on loopback, already with the client).
    void WaitForSteps(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (stepsPlayed_ < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(stepsPlayed_.load(), count) << "the script was not played this far";
    }
    [[nodiscard]] bool Accepted() const { return accepted_; }
    [[nodiscard]] bool ClientClosed() const { return clientClosed_; }
    std::vector<std::string> Lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Waits for the descriptor to be readable; false at the deadline or
    // when the test is over.
    bool Readable(int descriptor) const {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!quit_ && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{descriptor, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    // The next line, without its LF; false when the client closed first.
    bool ReadLine(int connection, std::string &pending, std::string &line) {
        while (pending.find('\n') == std::string::npos) {
            char buffer[1024];
            if (!Readable(connection)) {
                return false;
            }
            const ssize_t count = read(connection, buffer, sizeof buffer);
            if (count <= 0) {
                clientClosed_ = true;
                return false;
            }
            pending.append(buffer, static_cast<size_t>(count));
        }
        const size_t end = pending.find('\n');
        line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
        return true;
    }

    void Serve() {
        if (!Readable(listener_)) {
            ended_ = true;
            return;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_ = connection >= 0;
        std::string pending;
        std::string line;
        bool open = connection >= 0;
        for (size_t step = 0; open && step < script_.size(); ++step) {
            if (!script_[step].unasked && !ReadLine(connection, pending, line)) {
                open = false;
                break;
            }
            for (const std::string &piece : script_[step].pieces) {
                // A client that gave up may have gone: no SIGPIPE for that.
                send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(20ms);
            }
            open = !script_[step].thenClose;
            ++stepsPlayed_;
        }
        // Whatever else the client sends is recorded, until it closes.
        while (open && ReadLine(connection, pending, line)) {
        }
        if (connection >= 0) {
            close(connection);
        }
        ended_ = true;
    }

    std::vector<Reply> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> clientClosed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<size_t> stepsPlayed_{0};
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A port on loopback where nobody listens: taken from the system, then let go.
inline uint16_t FreePort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(probe);
    return ntohs(address.sin_port);
}

}  // namespace radiohost::testing
