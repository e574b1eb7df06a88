// SPDX-License-Identifier: MIT
// radiohost serve with its front panel, for the tests of the panel's port:
// the real program on two free loopback ports (the line port and the
// panel's), a pseudo-terminal as the radio's port; stopped and reaped
// whatever becomes of the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/radiohost_process.h"

namespace radiohost::testing {

// Whether the condition comes to hold within the limit.
inline bool Eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The port at the end of "PREFIX127.0.0.1:PORT" on line number `line` (from
// 0) of the text, 0 if that line is not there or not so.
inline uint16_t PortOnLine(const std::string &text, size_t line, const std::string &prefix) {
    size_t start = 0;
    for (size_t skipped = 0; skipped < line; ++skipped) {
        start = text.find('\n', start);
        if (start == std::string::npos) {
            return 0;
        }
        ++start;
    }
    const std::string expected = prefix + "127.0.0.1:";
    if (text.compare(start, expected.size(), expected) != 0) {
        return 0;
    }
    return static_cast<uint16_t>(std::stoi(text.substr(start + expected.size())));
}

class PanelServe : public ::testing::Test {
protected:
    void StartServer(const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments{"serve",       "--listen", "127.0.0.1:0", "--http",
                                           "127.0.0.1:0", "--port",   port_.Path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        server_.emplace(arguments);
        const bool started = Eventually(
            [&] {
                const std::string out = server_->Out();
                return std::ranges::count(out, '\n') >= 2 || !server_->Running();
            },
            std::chrono::seconds(10));
        const std::string out = server_->Out();
        linePort_ = PortOnLine(out, 0, "Listening on ");
        panelPort_ = PortOnLine(out, 1, "Front panel at http://");
        ASSERT_TRUE(started && linePort_ != 0 && panelPort_ != 0)
            << "standard output: " << out << "\nstandard error: " << server_->Err();
        // Before anyone is served, the transmitter goes back to receive.
        ASSERT_EQ(port_.WaitFor("RX0;"), "RX0;");
        ASSERT_TRUE(Eventually([&] { return server_->Err().find("before serving") != npos; }))
            << server_->Err();
        port_.Forget();
        server_->ForgetErr();
    }

    void TearDown() override {
        if (server_ && server_->Running()) {
            server_->Signal(SIGTERM);
            // The stop's own bounds (the line's drain, the clients' last
            // replies) add up to more than 5 s.
            server_->Wait();
        }
    }

    // Whether standard error comes to hold this text.
    bool ErrShows(const std::string &text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return Eventually([&] { return server_->Err().find(text) != npos; }, limit);
    }

    // "127.0.0.1:PORT" for the panel's port, as a browser's Host names it.
    [[nodiscard]] std::string PanelHost() const {
        return "127.0.0.1:" + std::to_string(panelPort_);
    }

    static constexpr size_t npos = std::string::npos;
    RadioPort port_;
    std::optional<RadiohostProcess> server_;
    uint16_t linePort_ = 0;
    uint16_t panelPort_ = 0;
};

}  // namespace radiohost::testing
