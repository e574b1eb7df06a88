// SPDX-License-Identifier: MIT
// A program the benchmark starts and always stops and reaps: its standard
// output goes to /dev/null, its standard input and standard error are
// descriptors of ours (or /dev/null and our own standard error). It dies
// with the benchmark, however the benchmark ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts program with arguments; input is the descriptor it reads as
    // standard input (-1: /dev/null), errors the one it writes as standard
    // error (-1: ours). Throws std::runtime_error naming the program and the
    // reason.
    ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                 int input = -1, int errors = -1);
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Stops and reaps it if that was not done yet.
    ~ChildProcess();

    // Its exit status once it has ended; empty while it runs. Reaps it.
    std::optional<int> Poll();

    // Waits for it to end by itself; its exit status (128 + the signal if a
    // signal ended it).
    int Wait();

    // Sends SIGTERM and waits up to grace for it to end, then SIGKILL; its
    // exit status as Wait gives it.
    int Stop(std::chrono::milliseconds grace);

    // CPU time it has used so far (user and system), read from /proc.
    [[nodiscard]] std::chrono::microseconds CpuTime() const;

    [[nodiscard]] pid_t Id() const { return id_; }

private:
    static int StatusOf(int waitStatus);

    pid_t id_ = -1;
    std::optional<int> status_;
};
