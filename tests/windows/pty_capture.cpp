// SPDX-License-Identifier: MIT
// Runs a command that drives a serial port, with a pseudo-terminal standing
// in for the port behind a symbolic link, and reports what the command wrote
// to the port and the line settings it left there:
//
//   pty_capture [--timeout SECONDS] [--interrupt-after TEXT] LINK -- COMMAND [ARGS...]
//
// --interrupt-after sends SIGINT to the command's process group once the
// bytes on the line end with TEXT: the interrupt then comes at a known point
// of the run (after "TX0;": while the transmitter is keyed).
//
// After the command's own output, the report on standard output is:
//
//   status: N | status: signal NAME
//   bytes: TEXT        printable ASCII as is, backslash as \\, others as \xNN
//   line: SPEED DPS, raw|cooked (FLAGS), no flow control|flow control (FLAGS)
//
// Exits 0 once the command ran and the report is out, whatever the command's
// status; 1 for a failure of its own or when the command outlives the time
// limit (its process group is killed, and the report still comes); 2 for a
// wrong command line. SIGINT, SIGTERM and SIGHUP go on to the command's
// process group; once it has ended, the link is gone and the report is out,
// this program ends by the same signal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *Usage =
    "usage: pty_capture [--timeout SECONDS] [--interrupt-after TEXT] LINK -- COMMAND [ARGS...]\n";
constexpr int DefaultTimeoutSeconds = 60;
constexpr int LongestTimeoutSeconds = 24 * 60 * 60;
// A command's last bytes can still be on their way when it exits, from a
// process it started; they are over once the line has been quiet this long.
constexpr auto QuietEnd = std::chrono::milliseconds(200);

class Failure : public std::runtime_error {
    using runtime_error::runtime_error;
};

class UsageError : public std::runtime_error {
    using runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string &what) {
    throw Failure(what + ": " + std::strerror(errno));
}

struct Options {
    int timeoutSeconds = DefaultTimeoutSeconds;
    std::string interruptAfter;  // empty: never
    std::string link;
    std::vector<char *> command;  // ends with a null pointer, for execvp
};

int ParseSeconds(std::string_view text) {
    int seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < 1 ||
        seconds > LongestTimeoutSeconds) {
        throw UsageError("--timeout needs a whole number of seconds from 1 to " +
                         std::to_string(LongestTimeoutSeconds) + ", not \"" + std::string(text) +
                         "\"");
    }
    return seconds;
}

Options ParseOptions(int argc, char **argv) {
    Options options;
    int next = 1;
    while (next < argc && std::string_view(argv[next]).starts_with("--") &&
           std::string_view(argv[next]) != "--") {
        const std::string_view option = argv[next];
        if (next + 1 >= argc) {
            throw UsageError(std::string(option) + " needs a value");
        }
        if (option == "--timeout") {
            options.timeoutSeconds = ParseSeconds(argv[next + 1]);
        } else if (option == "--interrupt-after" && argv[next + 1][0] != '\0') {
            options.interruptAfter = argv[next + 1];
        } else {
            throw UsageError("unknown option or empty value: " + std::string(option));
        }
        next += 2;
    }
    if (argc - next < 3 || std::string_view(argv[next + 1]) != "--") {
        throw UsageError("expected LINK, then --, then the command to run");
    }
    options.link = argv[next];
    options.command.assign(argv + next + 2, argv + argc);
    options.command.push_back(nullptr);
    return options;
}

// Both sides stay open for the whole run: the device side so that the
// settings the command leaves outlive its closing the port, the controller
// side to read what the command writes, without the end of file (EIO) that
// the last close of the device side would bring.
class PseudoTerminal {
public:
    PseudoTerminal() {
        controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (controller_ < 0) {
            Fail("cannot create a pseudo-terminal");
        }
        char name[128];
        if (grantpt(controller_) != 0 || unlockpt(controller_) != 0 ||
            ptsname_r(controller_, name, sizeof name) != 0) {
            const int error = errno;
            close(controller_);
            errno = error;
            Fail("cannot unlock the pseudo-terminal");
        }
        devicePath_ = name;
        device_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (device_ < 0) {
            const int error = errno;
            close(controller_);
            errno = error;
            Fail("cannot open " + devicePath_);
        }
        const int flags = fcntl(controller_, F_GETFL);
        fcntl(controller_, F_SETFL, flags | O_NONBLOCK);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;
    ~PseudoTerminal() {
        close(device_);
        close(controller_);
    }

    const std::string &DevicePath() const { return devicePath_; }
    int Controller() const { return controller_; }

    // Appends what has arrived so far; returns whether anything had.
    bool ReadArrived(std::string &received) const {
        bool any = false;
        char buffer[4096];
        for (;;) {
            const ssize_t count = read(controller_, buffer, sizeof buffer);
            if (count > 0) {
                received.append(buffer, static_cast<size_t>(count));
                any = true;
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && errno == EAGAIN) {
                return any;
            } else {
                Fail("cannot read from the controller side of " + devicePath_);
            }
        }
    }

    termios LineSettings() const {
        termios settings{};
        if (tcgetattr(device_, &settings) != 0) {
            Fail("cannot read the line settings of " + devicePath_);
        }
        return settings;
    }

private:
    int controller_ = -1;
    int device_ = -1;
    std::string devicePath_;
};

std::string LinkTarget(const std::string &link) {
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// LINK leads to the terminal for as long as this object lives.
class DeviceLink {
public:
    DeviceLink(std::string link, std::string target)
        : link_(std::move(link)), target_(std::move(target)) {
        struct stat existing {};
        if (lstat(link_.c_str(), &existing) == 0) {
            if (!S_ISLNK(existing.st_mode)) {
                throw Failure("will not replace " + link_ +
                              ": it exists and is not a symbolic link");
            }
            if (unlink(link_.c_str()) != 0) {
                Fail("cannot remove the old link " + link_);
            }
        }
        if (symlink(target_.c_str(), link_.c_str()) != 0) {
            Fail("cannot create the link " + link_ + " to " + target_);
        }
    }
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;
    // Left alone once it leads elsewhere: another run has taken it over.
    ~DeviceLink() {
        if (LinkTarget(link_) == target_ && unlink(link_.c_str()) != 0) {
            std::fprintf(stderr, "pty_capture: cannot remove the link %s: %s\n", link_.c_str(),
                         std::strerror(errno));
        }
    }

private:
    std::string link_;
    std::string target_;
};

// The signals that matter during a run arrive as bytes on a pipe, so that one
// poll waits for them and for the terminal together.
int wakeWriteEnd = -1;

extern "C" void NoteSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(wakeWriteEnd, &byte, 1);
    errno = saved;
}

constexpr int NotedSignals[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};

class SignalPipe {
public:
    SignalPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            Fail("cannot create a pipe for signals");
        }
        readEnd_ = ends[0];
        wakeWriteEnd = ends[1];
        struct sigaction noting {};
        noting.sa_handler = NoteSignal;
        noting.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&noting.sa_mask);
        for (size_t index = 0; index < std::size(NotedSignals); ++index) {
            sigaction(NotedSignals[index], &noting, &previous_[index]);
        }
    }
    SignalPipe(const SignalPipe &) = delete;
    SignalPipe &operator=(const SignalPipe &) = delete;
    ~SignalPipe() {
        for (size_t index = 0; index < std::size(NotedSignals); ++index) {
            sigaction(NotedSignals[index], &previous_[index], nullptr);
        }
        close(readEnd_);
        close(wakeWriteEnd);
        wakeWriteEnd = -1;
    }

    int ReadEnd() const { return readEnd_; }

    std::vector<int> Take() const {
        std::vector<int> numbers;
        unsigned char bytes[64];
        ssize_t count;
        while ((count = read(readEnd_, bytes, sizeof bytes)) > 0) {
            numbers.insert(numbers.end(), bytes, bytes + count);
        }
        return numbers;
    }

private:
    int readEnd_ = -1;
    struct sigaction previous_[std::size(NotedSignals)]{};
};

// Runs action with SIGTTOU ignored: a process outside the terminal's foreground
// group may then still give the terminal to a group.
template <typename Action>
void WithoutTerminalStops(Action action) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &previous);
    action();
    sigaction(SIGTTOU, &previous, nullptr);
}

// The command runs in a process group of its own, so that a command that
// outlives the time limit goes with everything it started. When this program
// has the terminal, the command's group gets it for the run: a command in a
// background group that reads the terminal would be stopped, and Ctrl-C now
// reaches the command directly.
class TerminalForeground {
public:
    TerminalForeground()
        : ours_(isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp()) {}
    TerminalForeground(const TerminalForeground &) = delete;
    TerminalForeground &operator=(const TerminalForeground &) = delete;
    ~TerminalForeground() {
        if (ours_) {
            WithoutTerminalStops([] { tcsetpgrp(STDIN_FILENO, getpgrp()); });
        }
    }

    bool Ours() const { return ours_; }

private:
    bool ours_;
};

[[noreturn]] void ExecCommand(const std::vector<char *> &command, bool takeTerminal,
                              int execErrorPipe) {
    setpgid(0, 0);
    if (takeTerminal) {
        WithoutTerminalStops([] { tcsetpgrp(STDIN_FILENO, getpgrp()); });
    }
    execvp(command[0], command.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(execErrorPipe, &error, sizeof error);
    _exit(127);
}

class Command {
public:
    Command(const std::vector<char *> &command, bool takeTerminal) {
        int execError[2];
        if (pipe2(execError, O_CLOEXEC) != 0) {
            Fail("cannot create a pipe");
        }
        pid_ = fork();
        if (pid_ < 0) {
            const int error = errno;
            close(execError[0]);
            close(execError[1]);
            errno = error;
            Fail("cannot start a process");
        }
        if (pid_ == 0) {
            close(execError[0]);
            ExecCommand(command, takeTerminal, execError[1]);
        }
        close(execError[1]);
        // Set here too, so that the group exists whichever process runs first.
        setpgid(pid_, pid_);
        const int error = ExecError(execError[0]);
        close(execError[0]);
        if (error != 0) {
            Reap();
            errno = error;
            Fail(std::string("cannot run ") + command[0]);
        }
    }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    ~Command() {
        if (!reaped_) {
            KillGroup();
            Reap();
        }
    }

    // The command's status stays to be collected, and so its process group
    // keeps its id for KillGroup.
    bool HasExited() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    void Signal(int number) const { kill(-pid_, number); }
    void KillGroup() const { kill(-pid_, SIGKILL); }

    int Reap() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

private:
    // The errno of a failed exec, or 0 once the command runs.
    static int ExecError(int pipeEnd) {
        int error = 0;
        ssize_t count;
        while ((count = read(pipeEnd, &error, sizeof error)) < 0 && errno == EINTR) {
        }
        return count == sizeof error ? error : 0;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct Outcome {
    int waitStatus = 0;
    bool timedOut = false;
    int stopSignal = 0;  // a signal that asked this program to stop, passed on to the command
    std::string bytes;
    termios line{};
};

int MillisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Collects what arrives on the terminal until the command has exited and the
// line has been quiet for QuietEnd, or until the deadline.
void Capture(const PseudoTerminal &terminal, const SignalPipe &signals, const Command &command,
             Clock::time_point deadline, const std::string &interruptAfter, Outcome &outcome) {
    bool exited = false;
    bool interrupted = interruptAfter.empty();
    Clock::time_point quietEnd{};
    for (;;) {
        if (Clock::now() >= deadline) {
            outcome.timedOut = true;
            return;
        }
        if (exited && Clock::now() >= quietEnd) {
            return;
        }
        pollfd ready[] = {{terminal.Controller(), POLLIN, 0}, {signals.ReadEnd(), POLLIN, 0}};
        const int count = poll(ready, std::size(ready),
                               MillisecondsUntil(exited ? std::min(deadline, quietEnd) : deadline));
        if (count < 0 && errno != EINTR) {
            Fail("cannot wait for the command");
        }
        if (count <= 0) {
            continue;
        }
        if (ready[0].revents != 0 && terminal.ReadArrived(outcome.bytes) && exited) {
            quietEnd = Clock::now() + QuietEnd;
        }
        if (!interrupted && outcome.bytes.ends_with(interruptAfter)) {
            command.Signal(SIGINT);
            interrupted = true;
        }
        if (ready[1].revents == 0) {
            continue;
        }
        for (const int number : signals.Take()) {
            if (number != SIGCHLD) {
                outcome.stopSignal = number;
                command.Signal(number);
            } else if (!exited && command.HasExited()) {
                exited = true;
                quietEnd = Clock::now() + QuietEnd;
            }
        }
    }
}

Outcome Run(const Options &options) {
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    PseudoTerminal terminal;
    SignalPipe signals;
    DeviceLink link(options.link, terminal.DevicePath());
    TerminalForeground foreground;
    Command command(options.command, foreground.Ours());
    Outcome outcome;
    Capture(terminal, signals, command, deadline, options.interruptAfter, outcome);
    if (outcome.timedOut) {
        command.KillGroup();
    }
    outcome.waitStatus = command.Reap();
    terminal.ReadArrived(outcome.bytes);
    outcome.line = terminal.LineSettings();
    return outcome;
}

std::string SignalName(int number) {
    static constexpr std::pair<int, const char *> Names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGSYS, "SIGSYS"},
    };
    for (const auto &[known, name] : Names) {
        if (known == number) {
            return name;
        }
    }
    return std::to_string(number);
}

std::string StatusText(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return std::to_string(WEXITSTATUS(waitStatus));
    }
    return "signal " + SignalName(WTERMSIG(waitStatus));
}

std::string Escaped(std::string_view bytes) {
    std::string text;
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '\\') {
            text += "\\\\";
        } else if (code >= 0x20 && code < 0x7f) {
            text += byte;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", code);
            text += escape;
        }
    }
    return text;
}

std::string SpeedText(speed_t speed) {
    static constexpr std::pair<speed_t, const char *> Speeds[] = {
        {B0, "0"},           {B50, "50"},         {B75, "75"},         {B110, "110"},
        {B134, "134"},       {B150, "150"},       {B200, "200"},       {B300, "300"},
        {B600, "600"},       {B1200, "1200"},     {B1800, "1800"},     {B2400, "2400"},
        {B4800, "4800"},     {B9600, "9600"},     {B19200, "19200"},   {B38400, "38400"},
#ifdef B115200
        {B57600, "57600"},   {B115200, "115200"}, {B230400, "230400"}, {B460800, "460800"},
        {B921600, "921600"},
#endif
    };
    for (const auto &[code, text] : Speeds) {
        if (code == speed) {
            return text;
        }
    }
    return "speed-code-" + std::to_string(speed);
}

char ParityLetter(tcflag_t control) {
    if ((control & PARENB) == 0) {
        return 'N';
    }
    const bool odd = (control & PARODD) != 0;
#ifdef CMSPAR
    // Mark and space parity: a fixed parity bit, which PARODD chooses.
    if ((control & CMSPAR) != 0) {
        return odd ? 'M' : 'S';
    }
#endif
    return odd ? 'O' : 'E';
}

// Data bits, parity and stop bits, as in "8N2".
std::string FrameText(tcflag_t control) {
    char dataBits = '8';
    switch (control & CSIZE) {
        case CS5: dataBits = '5'; break;
        case CS6: dataBits = '6'; break;
        case CS7: dataBits = '7'; break;
        default: break;
    }
    return {dataBits, ParityLetter(control), (control & CSTOPB) != 0 ? '2' : '1'};
}

struct NamedFlag {
    tcflag_t termios::*field;
    tcflag_t bit;
    const char *name;
};

// Any of these changes bytes on their way through the terminal, or acts on
// them, rather than passing them on as they are.
constexpr NamedFlag ProcessingFlags[] = {
    {&termios::c_lflag, ICANON, "ICANON"}, {&termios::c_lflag, ECHO, "ECHO"},
    {&termios::c_lflag, ISIG, "ISIG"},     {&termios::c_lflag, IEXTEN, "IEXTEN"},
    {&termios::c_oflag, OPOST, "OPOST"},   {&termios::c_iflag, ICRNL, "ICRNL"},
    {&termios::c_iflag, INLCR, "INLCR"},   {&termios::c_iflag, IGNCR, "IGNCR"},
    {&termios::c_iflag, ISTRIP, "ISTRIP"}, {&termios::c_iflag, BRKINT, "BRKINT"},
    {&termios::c_iflag, PARMRK, "PARMRK"},
};

constexpr NamedFlag FlowControlFlags[] = {
    {&termios::c_cflag, CRTSCTS, "CRTSCTS"},
    {&termios::c_iflag, IXON, "IXON"},
    {&termios::c_iflag, IXOFF, "IXOFF"},
};

std::string FlagsSet(const termios &line, std::span<const NamedFlag> flags) {
    std::string names;
    for (const NamedFlag &flag : flags) {
        if ((line.*flag.field & flag.bit) != 0) {
            names += names.empty() ? "" : " ";
            names += flag.name;
        }
    }
    return names;
}

std::string LineText(const termios &line) {
    const std::string processing = FlagsSet(line, ProcessingFlags);
    const std::string flowControl = FlagsSet(line, FlowControlFlags);
    return SpeedText(cfgetospeed(&line)) + " " + FrameText(line.c_cflag) + ", " +
           (processing.empty() ? "raw" : "cooked (" + processing + ")") + ", " +
           (flowControl.empty() ? "no flow control" : "flow control (" + flowControl + ")");
}

bool Report(const Outcome &outcome) {
    const std::string report = "status: " + StatusText(outcome.waitStatus) + "\n" +
                               "bytes: " + Escaped(outcome.bytes) + "\n" +
                               "line: " + LineText(outcome.line) + "\n";
    std::fputs(report.c_str(), stdout);
    return std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "pty_capture: %s\n%s", error.what(), Usage);
        return 2;
    }
    Outcome outcome;
    try {
        outcome = Run(options);
    } catch (const Failure &error) {
        std::fprintf(stderr, "pty_capture: %s\n", error.what());
        return 1;
    }
    // The link is gone by now, so nothing is left behind should writing the
    // report fail.
    if (!Report(outcome)) {
        std::fprintf(stderr, "pty_capture: cannot write the report to standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (outcome.timedOut) {
        std::fprintf(stderr,
                     "pty_capture: %s did not finish within %d s; its process group was killed\n",
                     options.command[0], options.timeoutSeconds);
        return 1;
    }
    if (outcome.stopSignal != 0) {
        std::fprintf(stderr, "pty_capture: stopped by %s, passed on to %s\n",
                     SignalName(outcome.stopSignal).c_str(), options.command[0]);
        signal(outcome.stopSignal, SIG_DFL);
        raise(outcome.stopSignal);
        return 1;
    }
    return 0;
}
