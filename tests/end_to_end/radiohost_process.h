// SPDX-License-Identifier: MIT
// The real radiohost in a test: a child process with its standard streams
// on pipes (or files), killed and reaped whatever happens to the test, and a
// pseudo-terminal standing in for the radio's serial port.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace radiohost::testing {

using namespace std::chrono_literals;

// Collects what a descriptor yields until its end, on a thread of its own.
class Collector {
public:
    explicit Collector(int descriptor) : descriptor_(descriptor) {
        thread_ = std::thread([this] {
            char buffer[4096];
            ssize_t count = 0;
            while ((count = read(descriptor_, buffer, sizeof buffer)) != 0) {
                if (count < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    break;
                }
                const std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<size_t>(count));
            }
        });
    }
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    ~Collector() {
        Finish();
        close(descriptor_);
    }
    // Waits for the end of the stream (every writer gone).
    void Finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string Text() {
        const std::lock_guard lock(mutex_);
        return text_;
    }
    // What came so far no longer counts: Text() starts from here.
    void Forget() {
        const std::lock_guard lock(mutex_);
        text_.clear();
    }

private:
    int descriptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::string text_;
};

// Where a child's standard streams go.
struct Streams {
    std::optional<std::string> inputFile{};   // default: a pipe the test writes
    std::optional<std::string> outputFile{};  // default: a pipe the test reads
    bool outputReaderGone = false;            // a pipe whose reading end is closed
    // A program that runs radiohost (such as setpriv, to run it as another
    // user), with its arguments; radiohost's path and arguments follow.
    std::vector<std::string> wrapper{};
    // A process group of its own, outside the test's: SIGTSTP then stops it
    // as Ctrl-Z would, where the test's own group may be orphaned (the
    // kernel discards SIGTSTP in an orphaned group).
    bool ownProcessGroup = false;
};

class RadiohostProcess {
public:
    explicit RadiohostProcess(const std::vector<std::string> &arguments,
                              const Streams &streams = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (streams.inputFile) {
            posix_spawn_file_actions_addopen(&actions, 0, streams.inputFile->c_str(), O_RDONLY, 0);
        } else {
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        if (streams.outputFile) {
            posix_spawn_file_actions_addopen(&actions, 1, streams.outputFile->c_str(), O_WRONLY, 0);
        } else {
            EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> words = streams.wrapper;
        words.emplace_back(RADIOHOST_PATH);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        argv.reserve(words.size() + 1);
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (streams.ownProcessGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        const int spawned =
            posix_spawn(&pid_, words.front().c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << std::strerror(spawned);
        if (spawned != 0) {
            pid_ = -1;
        }
        if (in[0] >= 0) {
            close(in[0]);
            input_ = in[1];
        }
        if (out[1] >= 0) {
            close(out[1]);
            if (streams.outputReaderGone) {
                close(out[0]);
            } else {
                output_.emplace(out[0]);
            }
        }
        close(err[1]);
        errors_.emplace(err[0]);
    }
    RadiohostProcess(const RadiohostProcess &) = delete;
    RadiohostProcess &operator=(const RadiohostProcess &) = delete;
    ~RadiohostProcess() {
        CloseInput();
        if (pid_ > 0 && !exitStatus_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void Write(const std::string &text) const {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t count = write(input_, text.data() + done, text.size() - done);
            if (count <= 0) {
                ADD_FAILURE() << "cannot write radiohost's input: " << std::strerror(errno);
                return;
            }
            done += static_cast<size_t>(count);
        }
    }
    void CloseInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }
    void Signal(int signal) const {
        if (pid_ > 0 && !exitStatus_) {
            kill(pid_, signal);
        }
    }

    // Waits for the exit, at most the limit: the exit status, or 128 plus
    // the signal that ended it. A run still going at the limit is a test
    // failure (and is killed by the destructor).
    int Wait(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exitStatus_ && !Reaped()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "radiohost still runs after " << limit.count() << " ms";
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (output_) {
            output_->Finish();
        }
        errors_->Finish();
        const int status = *exitStatus_;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Whether it still runs; once it has ended, Wait still tells how.
    [[nodiscard]] bool Running() { return pid_ > 0 && !exitStatus_ && !Reaped(); }

    std::string Out() { return output_ ? output_->Text() : ""; }
    std::string Err() { return errors_->Text(); }
    void ForgetErr() { errors_->Forget(); }
    [[nodiscard]] pid_t Pid() const { return pid_; }

private:
    // Reaps the process if it has ended, keeping its wait status.
    bool Reaped() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
        }
        return exitStatus_.has_value();
    }

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    int input_ = -1;
    std::optional<Collector> output_;
    std::optional<Collector> errors_;
};

// A process's state letter as /proc/PID/stat shows it ('T': stopped by a
// signal), or '?' once it cannot be read.
inline char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold anything, spaces and ')' too.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size()) {
        return '?';
    }
    return text[nameEnd + 2];
}

// A pseudo-terminal standing in for the radio's serial port. Its device side
// stays open here, so the settings radiohost leaves on it can be read after
// radiohost has exited; everything written to it is collected.
class RadioPort {
public:
    RadioPort() {
        controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(controller_, 0);
        EXPECT_EQ(grantpt(controller_), 0);
        EXPECT_EQ(unlockpt(controller_), 0);
        path_ = ptsname(controller_);
        device_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(device_, 0);
        reader_ = std::thread([this] { Collect(); });
    }
    RadioPort(const RadioPort &) = delete;
    RadioPort &operator=(const RadioPort &) = delete;
    ~RadioPort() {
        HangUp();
        close(device_);
    }

    [[nodiscard]] const std::string &Path() const { return path_; }

    // What arrived, once it is at least as long as expected, or at the
    // deadline: for bytes that must arrive.
    std::string WaitFor(const std::string &expected, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return received_.size() >= expected.size(); });
        return received_;
    }
    // What arrived so far no longer counts.
    void Forget() {
        const std::lock_guard lock(mutex_);
        received_.clear();
    }
    // What arrived after a quiet spell: only to show that nothing more came.
    std::string AfterQuiet(std::chrono::milliseconds spell = 300ms) {
        std::this_thread::sleep_for(spell);
        const std::lock_guard lock(mutex_);
        return received_;
    }

    [[nodiscard]] termios Settings() const {
        termios settings{};
        EXPECT_EQ(tcgetattr(device_, &settings), 0);
        return settings;
    }
    // Lets every user open the terminal (a pseudo-terminal is its owner's).
    void OpenToEveryone() const { EXPECT_EQ(fchmod(device_, 0666), 0); }

    // Whether a program holds the terminal exclusively (TIOCEXCL).
    [[nodiscard]] bool Exclusive() const {
        int exclusive = 0;
        EXPECT_EQ(ioctl(device_, TIOCGEXCL, &exclusive), 0);
        return exclusive != 0;
    }

    // The radio's end goes away: writes to the port fail from now on.
    void HangUp() {
        if (controller_ < 0) {
            return;
        }
        stop_ = true;
        reader_.join();
        close(controller_);
        controller_ = -1;
    }

private:
    void Collect() {
        char buffer[4096];
        while (!stop_) {
            pollfd ready{controller_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const ssize_t count = read(controller_, buffer, sizeof buffer);
            if (count > 0) {
                const std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<size_t>(count));
                arrived_.notify_all();
            }
        }
    }

    int controller_ = -1;
    int device_ = -1;
    std::string path_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string received_;
};

}  // namespace radiohost::testing
