// SPDX-License-Identifier: MIT
// The handlers radiohost serve puts on its signals. None may restart the
// call it interrupts: a wait on a line that takes no data must return to
// its loop, which then sees the stop (or the suspension) and acts on it.
// Each gives the signal back its default once its owner is gone.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "base/stop_request.h"
#include "host/radio_server_harness.h"
#include "row_name.h"

namespace {

using radiohost::testing::PrintTo;
using radiohost::testing::RunningServer;

struct HandlerCase {
    const char *name;
    int signal;
    // SIGTSTP is taken while a server runs; the stops once the stop request
    // installs its handlers.
    bool takenByTheServer;
};

const HandlerCase HandlerCases[] = {
    {"sigint", SIGINT, false},
    {"sigterm", SIGTERM, false},
    {"sighup", SIGHUP, false},
    {"sigtstp", SIGTSTP, true},
};

struct sigaction Current(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action;
}

class SignalHandlers : public testing::TestWithParam<HandlerCase> {};

TEST_P(SignalHandlers, CaughtWithoutRestartingTheInterruptedCall) {
    const HandlerCase &row = GetParam();
    {
        std::optional<radiohost::StopRequest> stop;
        std::optional<RunningServer> server;
        if (row.takenByTheServer) {
            server.emplace();
        } else {
            stop.emplace();
            stop->InstallSignalHandlers();
        }
        const struct sigaction caught = Current(row.signal);
        EXPECT_NE(caught.sa_handler, SIG_DFL);
        EXPECT_NE(caught.sa_handler, SIG_IGN);
        EXPECT_EQ(caught.sa_flags & SA_RESTART, 0) << "an interrupted wait would go on waiting";
    }
    EXPECT_EQ(Current(row.signal).sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalHandlers, testing::ValuesIn(HandlerCases),
                         RowName<HandlerCase>);

}  // namespace
