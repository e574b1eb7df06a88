// SPDX-License-Identifier: MIT
// What the tests of radiohost serve's network layer share: a recording
// radio in place of the shared one, a blocking client on 127.0.0.1, and
// Serve() running on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/patience.h"
#include "base/stop_request.h"
#include "file_text.h"
#include "net/requests.h"
#include "server/radio_server.h"
#include "server/request_handler.h"

namespace radiohost::testing {

using namespace std::chrono_literals;

// Longer than anything here takes when it works.
constexpr auto WaitLimit = 20s;

// A radio that records what the server asks of it, in order, and keeps the
// key as the shared radio does: tx takes it, rx, the end of the holder, a
// time-out or a stop give it back. Every reply echoes its request.
class Recorder final : public RequestHandler {
public:
    // How long ago a tx keyed the transmitter, as the radio reports it: a
    // test of the time-out need not wait the whole of it.
    Clock::duration keyedAgo{};
    // What Stop returns: false for a radio that could not put the
    // transmitter back to receive.
    bool stopUnkeys = true;
    // Called on the server's thread with each event just recorded, outside
    // the lock: a test makes the radio slow, fail or request the stop here.
    std::function<void(std::string_view event, Recorder &radio)> onEvent;
    // Given by the RunningServer: the stop that onEvent may request, and the
    // line's patience, which Stop looks at.
    StopRequest *stopRequest = nullptr;
    const Patience *patience = nullptr;

    // The transmitter's state unknown from the start, and what each of the
    // server's tries to put it back to receive comes to, front to back; the
    // state is known once one is Done.
    bool startsInDoubt = false;
    std::deque<RecoveryTry> tries;
    // Whether it tells watchers of what went out: a frame "tx;" or "rx;"
    // for each of those requests, and a state "transmitting=yes" or "no".
    bool reportsFrames = false;

    void Start() override {
        {
            const std::lock_guard lock(mutex_);
            inDoubt_ = startsInDoubt;
        }
        Record("start");
    }

    [[nodiscard]] bool InDoubt() const override {
        const std::lock_guard lock(mutex_);
        return inDoubt_;
    }
    RecoveryTry Recover() override {
        RecoveryTry result = RecoveryTry::Done;
        {
            const std::lock_guard lock(mutex_);
            if (!tries.empty()) {
                result = tries.front();
                tries.pop_front();
            }
            inDoubt_ = result != RecoveryTry::Done;
            Add(result == RecoveryTry::Done        ? "recover: done"
                : result == RecoveryTry::NotOpened ? "recover: not opened"
                                                   : "recover: not drained");
            triedAt_.push_back(Clock::now());
        }
        return result;
    }
    // When each try was made.
    [[nodiscard]] std::vector<Clock::time_point> TriedAt() const {
        const std::lock_guard lock(mutex_);
        return triedAt_;
    }

    std::string Handle(ClientId client, std::string_view /*name*/,
                       const Request &request) override {
        const std::string line = RequestLine(request);
        const std::string event = std::to_string(client) + " " + line;
        {
            const std::lock_guard lock(mutex_);
            Add(event);
            if (line == "tx") {
                holder_ = client;
                since_ = Clock::now() - keyedAgo;
            } else if (line == "rx") {
                holder_.reset();
            }
            if (reportsFrames && (line == "tx" || line == "rx")) {
                framesSent_.push_back(line + ";");
            }
        }
        Happened(event);
        const bool watching = reportsFrames && request.kind == Request::Kind::Watch;
        return request.kind == Request::Kind::Quit || watching ? "ok" : "ok " + line;
    }

    void ClientGone(ClientId client, std::string_view /*name*/, std::string_view how) override {
        const std::string event = std::to_string(client) + " gone: " + std::string(how);
        {
            const std::lock_guard lock(mutex_);
            Add(event);
            if (holder_ == client) {
                holder_.reset();
            }
        }
        Happened(event);
    }

    void TakeKeyBack(std::string_view why) override {
        const std::string event = "key taken back: " + std::string(why);
        {
            const std::lock_guard lock(mutex_);
            Add(event);
            holder_.reset();
        }
        Happened(event);
    }

    bool Stop(std::string_view why) override {
        const std::string event = "stop: " + std::string(why);
        {
            const std::lock_guard lock(mutex_);
            Add(event);
            holder_.reset();
            endingAtStop_ = patience != nullptr && patience->Ending();
        }
        Happened(event);
        return stopUnkeys;
    }

    std::vector<std::string> TakeFramesSent() override {
        const std::lock_guard lock(mutex_);
        return std::exchange(framesSent_, {});
    }
    [[nodiscard]] std::string StateWords() const override {
        const std::lock_guard lock(mutex_);
        return reportsFrames ? std::string("transmitting=") + (holder_ ? "yes" : "no") : "";
    }

    [[nodiscard]] std::optional<ClientId> Holder() const override {
        const std::lock_guard lock(mutex_);
        return holder_;
    }
    [[nodiscard]] std::optional<Clock::time_point> KeyedSince() const override {
        const std::lock_guard lock(mutex_);
        return holder_ ? std::optional(since_) : std::nullopt;
    }

    [[nodiscard]] std::vector<std::string> Events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    // The events that start with prefix ("1 ": client 1's).
    [[nodiscard]] std::vector<std::string> EventsOf(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const std::string &event : Events()) {
            if (event.starts_with(prefix)) {
                found.push_back(event);
            }
        }
        return found;
    }

    // Waits until an event starts with prefix; false if none came in time.
    bool WaitFor(std::string_view prefix) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, WaitLimit, [&] {
            return std::ranges::any_of(
                events_, [&](const std::string &event) { return event.starts_with(prefix); });
        });
    }

    // Whether the line's waits were already bounded by a deadline when Stop
    // was called: a stop that waits on a line that takes no data must end.
    // Nothing before a Stop.
    [[nodiscard]] std::optional<bool> EndingAtStop() const {
        const std::lock_guard lock(mutex_);
        return endingAtStop_;
    }

private:
    void Record(const std::string &event) {
        {
            const std::lock_guard lock(mutex_);
            Add(event);
        }
        Happened(event);
    }

    void Add(const std::string &event) {
        events_.push_back(event);
        changed_.notify_all();
    }

    void Happened(std::string_view event) {
        if (onEvent) {
            onEvent(event, *this);
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::optional<ClientId> holder_;
    std::vector<std::string> framesSent_;
    Clock::time_point since_{};
    std::optional<bool> endingAtStop_;
    bool inDoubt_ = false;
    std::vector<Clock::time_point> triedAt_;
};

// Waits for the descriptor to become readable; fails the test if it does
// not in time.
inline bool WaitReadable(int descriptor) {
    pollfd watched{descriptor, POLLIN, 0};
    const int ready =
        poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(WaitLimit).count()));
    if (ready <= 0) {
        ADD_FAILURE() << "nothing to read within " << WaitLimit.count() << " s";
        return false;
    }
    return true;
}

// A client of the server, blocking, on 127.0.0.1.
class TestClient {
public:
    explicit TestClient(uint16_t port, int receiveBuffer = 0)
        : TestClient(OpenSocket(receiveBuffer), port) {}

    // Connects a socket made beforehand (OpenSocket): a test that leaves
    // the process no descriptor to spare still has this one.
    TestClient(int socket, uint16_t port) : socket_(socket) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            const int error = errno;
            Close();
            throw std::runtime_error(std::string("cannot connect: ") + std::strerror(error));
        }
    }
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;
    ~TestClient() { Close(); }

    static int OpenSocket(int receiveBuffer = 0) {
        const int opened = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (opened < 0) {
            throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
        }
        if (receiveBuffer > 0) {
            setsockopt(opened, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        return opened;
    }

    // False once the server no longer takes what is sent.
    bool Send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // The next line with its LF, or what came before the end of the stream.
    std::string ReadLine() {
        size_t end = std::string::npos;
        while ((end = received_.find('\n')) == std::string::npos && !ended_) {
            Receive();
        }
        const size_t length = end == std::string::npos ? received_.size() : end + 1;
        std::string line = received_.substr(0, length);
        received_.erase(0, length);
        return line;
    }

    // Everything up to the end of the stream.
    std::string ReadToEnd() {
        while (!ended_) {
            Receive();
        }
        return std::exchange(received_, {});
    }

    // One request, one reply.
    std::string Ask(std::string_view line) {
        Send(std::string(line) + "\n");
        return ReadLine();
    }

    // Whether the server closed its socket within the limit. After its
    // shutdown of sending, the only sign a client sees is the reset its next
    // bytes get back, so a blank line (no request) goes out now and then.
    bool SendingFailsWithin(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!Send("\n")) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void FinishSending() const { shutdown(socket_, SHUT_WR); }

    // Closes with a reset instead of the ordinary end.
    void Reset() {
        const linger abort{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

    void Close() {
        if (socket_ >= 0) {
            close(socket_);
            socket_ = -1;
        }
    }

    [[nodiscard]] uint16_t LocalPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }

    // How the server names this client in its notes, with its number.
    [[nodiscard]] std::string Name(ClientId id) const {
        return "client " + std::to_string(id) + " (127.0.0.1:" + std::to_string(LocalPort()) + ")";
    }

private:
    void Receive() {
        if (!WaitReadable(socket_)) {
            ended_ = true;
            return;
        }
        char buffer[4096];
        const ssize_t length = recv(socket_, buffer, sizeof buffer, 0);
        if (length <= 0) {
            ended_ = true;  // the end of the stream, or a reset
            return;
        }
        received_.append(buffer, static_cast<size_t>(length));
    }

    int socket_;
    std::string received_;
    bool ended_ = false;
};

// Serve() on a thread of its own, on a free port of 127.0.0.1 unless the
// options name one, until stopped. Its output is a pipe whose first line the
// start waits for; its errors go to a file.
class RunningServer {
public:
    // prepare sets the radio up before Serve() starts with it.
    explicit RunningServer(ServerOptions options = {},
                           const std::function<void(Recorder &)> &prepare = {}) {
        if (options.listen == DefaultListenAddresses()) {
            options.listen = {{"127.0.0.1", 0}};
        }
        // No front panel unless the test asks for one: its port is fixed.
        if (options.http == DefaultListenAddresses(DefaultPanelPort)) {
            options.http = {};
        }
        radio.stopRequest = &stop_;
        radio.patience = &patience_;
        if (prepare) {
            prepare(radio);
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        listening_ = ends[0];
        FILE *output = fdopen(ends[1], "w");
        finished_ = finishing_.get_future();
        thread_ = std::thread([this, options, output] {
            try {
                status_ = Serve(radio, options, stop_, patience_, output, errors_);
            } catch (...) {
                failure_ = std::current_exception();
            }
            std::fclose(output);
            finishing_.set_value();
        });
        const std::string &address = options.listen.front().address;
        const bool v6 = address.find(':') != std::string::npos;
        port_ = ReadPort(v6 ? "[" + address + "]" : address);
    }
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;
    ~RunningServer() {
        try {
            Stop(SIGTERM);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a test that wanted it has it
        }
        close(listening_);
        std::fclose(errors_);
    }

    [[nodiscard]] uint16_t Port() const { return port_; }

    // Requests a stop as the signal would, without waiting for its end.
    void RequestStop(int signal) { stop_.Request(signal); }

    // Whether Serve() has returned (or thrown) within the limit.
    [[nodiscard]] bool Finishes(std::chrono::milliseconds limit) const {
        return finished_.wait_for(limit) == std::future_status::ready;
    }

    // Stops the server as the signal would; its exit status. Rethrows what
    // Serve() threw.
    int Stop(int signal = SIGINT) {
        if (thread_.joinable()) {
            stop_.Request(signal);
            thread_.join();
        }
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        return status_;
    }

    // What the server wrote on its errors stream; after the stop.
    [[nodiscard]] std::string Errors() const { return ReadAll(errors_); }

    // What the server has written on its errors stream so far, while it
    // runs: read beside its writes, leaving the stream's position alone, and
    // with no descriptor of its own.
    [[nodiscard]] std::string ErrorsSoFar() const {
        std::string text;
        char buffer[4096];
        ssize_t length = 0;
        while ((length = pread(fileno(errors_), buffer, sizeof buffer,
                               static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(length));
        }
        return text;
    }

    // Waits until the errors stream holds text; false if it did not in time.
    [[nodiscard]] bool WaitForNote(std::string_view text) const {
        const auto until = std::chrono::steady_clock::now() + WaitLimit;
        while (ErrorsSoFar().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    Recorder radio;

private:
    uint16_t ReadPort(const std::string &listening) {
        std::string line;
        char byte = 0;
        while (line.find('\n') == std::string::npos && WaitReadable(listening_) &&
               read(listening_, &byte, 1) == 1) {
            line.push_back(byte);
        }
        const std::string prefix = "Listening on " + listening + ":";
        if (!line.starts_with(prefix)) {
            Stop();
            throw std::runtime_error("the server's first line: \"" + line + "\"");
        }
        return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
    }

    StopRequest stop_;
    Patience patience_{stop_};
    FILE *errors_ = std::tmpfile();
    int listening_ = -1;
    uint16_t port_ = 0;
    std::promise<void> finishing_;
    std::future<void> finished_;
    std::thread thread_;
    int status_ = -1;
    std::exception_ptr failure_;
};

// The lines of text that contain part.
inline std::vector<std::string> LinesWith(const std::string &text, std::string_view part) {
    std::vector<std::string> found;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = std::min(text.find('\n', begin), text.size());
        const std::string line = text.substr(begin, end - begin);
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
        begin = end + 1;
    }
    return found;
}

}  // namespace radiohost::testing
