// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// What the child does between fork and exec: only calls that are safe
// there (the benchmark may have threads).
[[noreturn]] void BecomeProgram(const char *program, char *const *arguments, int input, int errors,
                                int quiet, pid_t parent) {
    // A benchmark killed in any way takes the program with it: SIGTERM, so
    // that a server still unkeys and drains as it stops.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
        // PR_SET_PDEATHSIG acts only on a parent that dies after it is set. If the parent is
        // already gone, getppid no longer matches the pid taken before fork, and the child exits
        // instead of outliving it.
        _exit(127);
    }
    // With no input descriptor the child reads /dev/null. Standard output always goes to
    // /dev/null. Standard error is replaced only when errors is given, and otherwise stays the
    // benchmark's.
    if (dup2(input >= 0 ? input : quiet, STDIN_FILENO) < 0 || dup2(quiet, STDOUT_FILENO) < 0 ||
        (errors >= 0 && dup2(errors, STDERR_FILENO) < 0)) {
        _exit(127);
    }
    // execv takes the path as given, with no PATH search, and returns only on failure, so 127
    // reports a program that could not start.
    execv(program, arguments);
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                           int input, int errors) {
    std::vector<char *> argv;
    // argv points into program and arguments, which stay alive in the child until execv replaces
    // it.
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the started program, while the dup2 copies made from
    // it in the child do not carry the flag.
    const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet < 0) {
        throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
    }
    const pid_t parent = getpid();
    id_ = fork();
    if (id_ == 0) {
        BecomeProgram(program.c_str(), argv.data(), input, errors, quiet, parent);
    }
    // errno is saved before close can change it, and it is read only when fork failed.
    const int forkError = errno;
    close(quiet);
    if (id_ < 0) {
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(forkError));
    }
}

ChildProcess::~ChildProcess() {
    // An empty status means the child is not reaped yet, so it gets SIGTERM and five seconds
    // before SIGKILL.
    if (!status_) {
        Stop(std::chrono::seconds(5));
    }
}

int ChildProcess::StatusOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        // A signal maps to 128 plus its number, so SIGKILL (9) gives 137, while exit(3) gives 3.
        return 128 + WTERMSIG(waitStatus);
    }
    return WEXITSTATUS(waitStatus);
}

std::optional<int> ChildProcess::Poll() {
    if (status_) {
        return status_;
    }
    int waitStatus = 0;
    pid_t ended = 0;
    do {
        ended = waitpid(id_, &waitStatus, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == id_) {
        status_ = StatusOf(waitStatus);
    } else if (ended < 0) {
        status_ = 127;  // not ours any more: nothing left to reap
    }
    return status_;
}

int ChildProcess::Wait() {
    if (status_) {
        return *status_;
    }
    int waitStatus = 0;
    pid_t ended = 0;
    do {
        ended = waitpid(id_, &waitStatus, 0);
    } while (ended < 0 && errno == EINTR);
    status_ = ended == id_ ? StatusOf(waitStatus) : 127;
    return *status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
    // Once status_ is set, no signal is sent, so a reaped pid is never signalled.
    if (Poll()) {
        return *status_;
    }
    kill(id_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every millisecond so that a quick exit ends the wait early. After grace, SIGKILL
    // cannot be caught, and Wait reaps the child.
    while (std::chrono::steady_clock::now() < deadline) {
        if (Poll()) {
            return *status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(id_, SIGKILL);
    return Wait();
}

std::chrono::microseconds ChildProcess::CpuTime() const {
    std::ifstream file("/proc/" + std::to_string(id_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The fields after the program's name, which may hold blanks and ")".
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::chrono::microseconds(0);
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    for (int skipped = 0; skipped < 11; ++skipped) {
        fields >> field;
    }
    long long userTicks = 0;
    long long systemTicks = 0;
    // After the 11 skipped fields come utime and stime, in clock ticks.
    fields >> userTicks >> systemTicks;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // For example, 250 user and 50 system ticks at 100 ticks a second give 300 × 1,000,000 / 100 =
    // 3,000,000 µs.
    return std::chrono::microseconds((userTicks + systemTicks) * 1'000'000 / ticksPerSecond);
}
