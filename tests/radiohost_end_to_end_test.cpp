// radiohost as a user runs it: the real program and the real driver library,
// writing to a pseudo-terminal whose other side is the simulated transceiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "row_name.h"
#include "transceiver_model.h"

namespace {

using radiohost::RadioDisplay;
using radiohost::TransceiverModel;

// A pseudo-terminal standing in for the radio's serial port. Its device side
// stays open here, so the settings radiohost leaves on it can be read after
// radiohost has exited; everything written to it is collected.
class RadioPort {
public:
    // Opens the controller side, unlocks it, then opens the device side by name, and starts the
    // reader thread only after every descriptor it uses is set. O_NOCTTY keeps the terminal from
    // becoming this process's controlling terminal.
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
    // The reader polls with a 20 ms timeout, so it sees stop_ soon; joining before the closes
    // keeps it from reading a closed descriptor.
    ~RadioPort() {
        stop_ = true;
        reader_.join();
        close(device_);
        close(controller_);
    }

    [[nodiscard]] const std::string &Path() const { return path_; }

    // Everything that arrived so far, once the line has been quiet briefly.
    std::string Received() {
        // Samples the collected bytes every 50 ms and returns once two samples have the same size.
        // Because seen starts at SIZE_MAX there are at least two sleeps, and a line silent for
        // that whole time returns "".
        size_t seen = SIZE_MAX;
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::lock_guard lock(mutex_);
            if (received_.size() == seen) {
                return received_;
            }
            seen = received_.size();
        }
    }

    // Reads the line settings from the device side, which still holds what radiohost set after it
    // has exited.
    [[nodiscard]] termios Settings() const {
        termios settings{};
        EXPECT_EQ(tcgetattr(device_, &settings), 0);
        return settings;
    }

private:
    // Polls before reading so the loop wakes at least every 20 ms to check stop_, and appends
    // under mutex_ because Received reads received_ from the test's thread.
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
            }
        }
    }

    int controller_ = -1;
    int device_ = -1;
    std::string path_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    // Guards received_ between the reader thread and Received.
    std::mutex mutex_;
    std::string received_;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs radiohost with these arguments and this standard input.
Outcome RunRadiohost(const std::vector<std::string> &arguments, const std::string &input = "") {
    int in[2];
    int out[2];
    int err[2];
    // With O_CLOEXEC only the dup2 copies reach radiohost, so when it exits nothing else holds the
    // write ends and the reads below end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> words{RADIOHOST_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, RADIOHOST_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's copies of the child's ends lets out and err reach end of file and lets
    // the child see the end of its input.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);

    // Input is written on its own thread so that a large input and a full output pipe cannot block
    // each other.
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t count = write(in[1], input.data() + done, input.size() - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        close(in[1]);
    });
    auto drain = [](int descriptor, std::string &text) {
        char buffer[4096];
        ssize_t count = 0;
        while ((count = read(descriptor, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(count));
        }
        close(descriptor);
    };
    Outcome outcome{};
    // Standard error drains on another thread for the same reason: a full error pipe would stall
    // radiohost while this thread waits on standard output.
    std::thread errors([&] { drain(err[0], outcome.err); });
    drain(out[0], outcome.out);
    errors.join();
    writer.join();
    int status = 0;
    waitpid(child, &status, 0);
    // Reported as a shell would: the exit code, or 128 plus the signal number when radiohost was
    // killed.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Decodes the sent bytes with a fresh model and reports how many frames it rejected.
RadioDisplay Decode(const std::string &bytes, uint64_t &rejected) {
    TransceiverModel radio;
    radio.Receive(bytes);
    rejected = radio.Rejected();
    return radio.Display();
}

TEST(RadiohostOnSerialLine, SendsExactBytesInOrderAndSetsTheLine) {
    RadioPort port;
    const Outcome outcome = RunRadiohost({"--port", port.Path(), "tune", "14250000", "1", "tx",
                                          "rx", "tune 7074000 3", "tune", "7074000", "3", "rx"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string bytes = port.Received();
    // The arguments mix separate words with one word holding a whole command. MD is sent only on a
    // mode change, so the second tune to 7074000 with mode 3 sends FA alone.
    EXPECT_EQ(bytes, "FA00014250000;MD2;TX0;RX0;FA00007074000;MD4;FA00007074000;RX0;");
    uint64_t rejected = 0;
    EXPECT_EQ(Decode(bytes, rejected), (RadioDisplay{7'074'000, '4', false}));
    EXPECT_EQ(rejected, 0U);

    // Expects the line left at 4800 baud, 8 data bits, two stop bits, no parity or flow control,
    // and raw.
    const termios settings = port.Settings();
    EXPECT_EQ(cfgetospeed(&settings), B4800);
    EXPECT_EQ(cfgetispeed(&settings), B4800);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(settings.c_cflag & CSTOPB, 0U) << "two stop bits";
    EXPECT_EQ(settings.c_cflag & (PARENB | CRTSCTS), 0U) << "no parity, no flow control";
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0U);
    EXPECT_EQ(settings.c_oflag & OPOST, 0U) << "raw output";
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0U);
}

// Thousands of commands from standard input; every byte must arrive, in
// order, exactly as a model of the driver predicts.
TEST(RadiohostOnSerialLine, LongRunLosesNothing) {
    // A fixed start value: the same run every time, so a failure reproduces.
    std::mt19937 random(20261214);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::string input;
    std::string expected;
    int32_t lastMode = 0;
    for (int line = 0; line < 5000; ++line) {
        switch (random() % 4) {
            case 0:
            case 1: {
                // Any frequency below 1,000,000,000 Hz, with a mode from -1 to 5.
                const auto frequency = static_cast<uint32_t>(random() % 1'000'000'000U);
                const auto mode = static_cast<int32_t>(random() % 7U) - 1;
                input += "tune " + std::to_string(frequency) + " " + std::to_string(mode) + "\n";
                char frame[16];
                // "FA", 11 digits and ";" take 14 of the 16 bytes, leaving room for the
                // terminator.
                std::snprintf(frame, sizeof frame, "FA%011u;", frequency);
                expected += frame;
                // The predicted driver sends MD only when the mode changes, starting from mode 0,
                // so a first tune with mode 0 sends no MD. Mode 0 maps to '1', 3 to '4', 5 to '5'
                // and every other mode to '2', so mode 3 gives "MD4;".
                if (mode != lastMode) {
                    const char digit = mode == 0 ? '1' : mode == 3 ? '4' : mode == 5 ? '5' : '2';
                    expected += std::string("MD") + digit + ";";
                    lastMode = mode;
                }
                break;
            }
            case 2:
                input += "tx\n";
                expected += "TX0;";
                break;
            default:
                // Trailing comments on standard input lines are read as well.
                input += "rx # back\n";
                expected += "RX0;";
                break;
        }
    }
    RadioPort port;
    const Outcome outcome = RunRadiohost({"--port", port.Path()}, input);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string bytes = port.Received();
    EXPECT_EQ(bytes.size(), expected.size());
    // EXPECT_TRUE keeps the large strings out of the failure text; only the offset of the first
    // differing byte is printed.
    EXPECT_TRUE(bytes == expected)
        << "the bytes differ from the first at "
        << std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end()).first -
               bytes.begin();
    uint64_t rejected = 0;
    Decode(bytes, rejected);
    EXPECT_EQ(rejected, 0U);
}

struct BadInput {
    const char *name;
    std::vector<std::string> arguments;  // after --port PATH
    const char *input;
    const char *message;
};

void PrintTo(const BadInput &row, std::ostream *out) {
    *out << row.name;
}

class RadiohostRefuses : public testing::TestWithParam<BadInput> {};

// A refusal must come before any byte is sent, even when a valid command such as tx precedes the
// bad word, and standard error must hold exactly one line.
TEST_P(RadiohostRefuses, WithOneClearMessageAndNothingSent) {
    const BadInput &row = GetParam();
    RadioPort port;
    std::vector<std::string> arguments{"--port", port.Path()};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const Outcome outcome = RunRadiohost(arguments, row.input);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(port.Received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RadiohostRefuses,
    testing::Values(
        BadInput{"UnknownCommand", {"tx", "transmit"}, "", "tx: extra argument \"transmit\""},
        BadInput{"UnknownFirstWord", {"key", "tx"}, "", "unknown command \"key\""},
        BadInput{"MissingArgument", {"tx", "tune", "14250000"}, "", "tune: missing argument"},
        BadInput{"ExtraArgument", {"tune", "14250000", "1", "2"}, "", "extra argument \"2\""},
        BadInput{"FrequencyNotWhole", {"tx", "tune", "14.25", "1"}, "", "not a whole number"},
        BadInput{"FrequencyNegative", {"tune", "-14250000", "1"}, "", "negative"},
        BadInput{"FrequencyTooHigh", {"tune", "1000000000", "1"}, "", "1000000000 Hz or more"},
        BadInput{"FrequencyTooLong", {"tune", std::string(80, '0'), "1"}, "", "too long"},
        BadInput{"ModeNotAnInteger", {"tune", "14250000", "usb"}, "", "mode \"usb\""},
        BadInput{"ModeOutOfRange", {"tune", "14250000", "4294967296"}, "", "32-bit range"},
        BadInput{"BadLineOnInput", {}, "tune 14250000 x\ntx\n", "line 1: mode \"x\""},
        BadInput{"DriverMissing",
                 {"--driver", "/nonexistent/libdriver.so", "tx"},
                 "",
                 "cannot load driver /nonexistent/libdriver.so: "},
        BadInput{"DriverWithoutEntryPoint",
                 {"--driver", NO_ENTRY_POINT_PATH, "tx"},
                 "",
                 "has no EntryPoint"}),
    RowName<BadInput>);

struct BadDevice {
    const char *name;
    const char *device;
    const char *message;
};

void PrintTo(const BadDevice &row, std::ostream *out) {
    *out << row.device;
}

class RadiohostDevice : public testing::TestWithParam<BadDevice> {};

TEST_P(RadiohostDevice, IsNamedWithTheReason) {
    // The device fails on open or on the terminal check, so no pseudo-terminal is made for these
    // rows.
    const Outcome outcome = RunRadiohost({"--port", GetParam().device, "tx"});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RadiohostDevice,
    testing::Values(BadDevice{"Missing", "/dev/nonexistent-tty",
                              "cannot open /dev/nonexistent-tty: No such file or directory"},
                    BadDevice{"NotATerminal", "/dev/null", "cannot use /dev/null: not a terminal"},
                    BadDevice{"Directory", "/", "cannot open /: Is a directory"}),
    RowName<BadDevice>);

// Without --port the frames go to a simulated radio, which prints each frame padded to a column
// and then the display after it; "mode -" shows before any MD frame.
TEST(RadiohostSimulated, ShowsTheRadioTunedKeyedAndUnkeyed) {
    const Outcome outcome = RunRadiohost({"tune", "14250000", "1", "tx", "rx"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "FA00014250000;   radio: 14,250,000 Hz  mode -  receiving\n"
              "MD2;             radio: 14,250,000 Hz  mode 2  receiving\n"
              "TX0;             radio: 14,250,000 Hz  mode 2  transmitting\n"
              "RX0;             radio: 14,250,000 Hz  mode 2  receiving\n");
}

// radiohost simulate in one process, radiohost --port in another, as two
// terminals would run them.
TEST(RadiohostSimulate, IsDrivenThroughItsPseudoTerminal) {
    // Only the simulator's standard output is redirected. It is read first for the pseudo-terminal
    // path and then for the frames shown.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = RADIOHOST_PATH;
    std::string subcommand = "simulate";
    char *argv[] = {program.data(), subcommand.data(), nullptr};
    pid_t simulator = 0;
    ASSERT_EQ(posix_spawn(&simulator, RADIOHOST_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string shown;
    char buffer[4096];
    const std::string prefix = "Simulated transceiver on ";
    // Reads until the first newline, which ends the line that names the path.
    while (shown.find('\n') == std::string::npos) {
        const ssize_t count = read(out[0], buffer, sizeof buffer);
        ASSERT_GT(count, 0) << "radiohost simulate printed no path";
        shown.append(buffer, static_cast<size_t>(count));
    }
    // rfind with position 0 can match only at the start of the text.
    ASSERT_EQ(shown.rfind(prefix, 0), 0U) << shown;
    const std::string path = shown.substr(prefix.size(), shown.find('\n') - prefix.size());

    const Outcome host = RunRadiohost({"--port", path, "tune", "144390000", "5", "tx", "rx"});
    EXPECT_EQ(host.status, 0) << host.err;

    // Wait for the radio to show the last frame, then interrupt it.
    const std::string last = "RX0;             radio: 144,390,000 Hz  mode 5  receiving\n";
    // Up to 100 polls of 50 ms, about five seconds, for the last frame's line; a closed pipe ends
    // the wait early.
    for (int wait = 0; wait < 100 && shown.find(last) == std::string::npos; ++wait) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 50) > 0) {
            const ssize_t count = read(out[0], buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            shown.append(buffer, static_cast<size_t>(count));
        }
    }
    // SIGINT is expected to end the simulator with status 0, and reading to end of file collects
    // anything it prints as it stops.
    kill(simulator, SIGINT);
    ssize_t count = 0;
    while ((count = read(out[0], buffer, sizeof buffer)) > 0) {
        shown.append(buffer, static_cast<size_t>(count));
    }
    close(out[0]);
    int status = 0;
    waitpid(simulator, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The four lines must appear together and in this order.
    EXPECT_NE(shown.find("FA00144390000;   radio: 144,390,000 Hz  mode -  receiving\n"
                         "MD5;             radio: 144,390,000 Hz  mode 5  receiving\n"
                         "TX0;             radio: 144,390,000 Hz  mode 5  transmitting\n" +
                         last),
              std::string::npos)
        << shown;
}

}  // namespace
