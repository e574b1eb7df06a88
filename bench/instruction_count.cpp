// SPDX-License-Identifier: MIT
#include "instruction_count.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// The total of instructions that callgrind wrote in its "summary:" line.
std::optional<uint64_t> ReadTotal(const std::filesystem::path &file) {
    // Reads until the first line beginning with "summary: ". A missing file, or no such line,
    // gives empty.
    std::ifstream input(file);
    std::string line;
    while (std::getline(input, line)) {
        if (line.rfind("summary: ", 0) == 0) {
            // 9 is the length of "summary: ". strtoull reads the digits after it and stops at the
            // first non-digit.
            return std::strtoull(line.c_str() + 9, nullptr, 10);
        }
    }
    return std::nullopt;
}

// Runs the program under callgrind and waits for it; its output goes to
// /dev/null, callgrind's counts to `output`.
bool RunUnderCallgrind(const std::vector<std::string> &command,
                       const std::filesystem::path &output) {
    const std::string outputOption = "--callgrind-out-file=" + output.string();
    // The program's own words follow these, so callgrind runs the whole command, and -q keeps
    // valgrind's messages down.
    std::vector<const char *> arguments = {"valgrind", "--tool=callgrind", "-q",
                                           outputOption.c_str()};
    for (const std::string &word : command) {
        arguments.push_back(word.c_str());
    }
    arguments.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    // In the child, both standard output and standard error go to /dev/null. execvp searches PATH
    // for valgrind, and 127 reports that it could not start.
    if (child == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execvp(arguments[0], const_cast<char *const *>(arguments.data()));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // Only a normal exit with status 0 counts as a run. A signal or any other status gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<uint64_t> CountInstructions(std::vector<std::string> command,
                                          const std::string &option, uint64_t calls,
                                          std::string &problem) {
    const std::filesystem::path output = std::filesystem::temp_directory_path() /
                                         ("tune_benchmark.callgrind." + std::to_string(getpid()));
    command.push_back(option + "=" + std::to_string(calls));
    const bool ran = RunUnderCallgrind(command, output);
    const std::optional<uint64_t> total = ran ? ReadTotal(output) : std::nullopt;
    std::error_code ignored;
    // The counts file is removed whether or not it was read, and a removal error is ignored.
    std::filesystem::remove(output, ignored);
    if (!total) {
        std::string shown = "valgrind --tool=callgrind";
        for (const std::string &word : command) {
            shown += " " + word;
        }
        // problem is written only on failure.
        problem = shown + (ran ? " wrote no summary" : " did not run (is valgrind installed?)");
    }
    return total;
}

}  // namespace

std::optional<double> InstructionsPerCall(const std::string &program,
                                          const std::vector<std::string> &arguments,
                                          const std::string &option, uint64_t calls,
                                          std::string &problem) {
    std::vector<std::string> command = {program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // With CALLS=0 the count is start-up and loading alone, and subtracting it leaves only the
    // calls. For example, 1,200,000 and 6,200,000 for 100,000 calls give 50 per call.
    const std::optional<uint64_t> empty = CountInstructions(command, option, 0, problem);
    if (!empty) {
        return std::nullopt;
    }
    const std::optional<uint64_t> full = CountInstructions(command, option, calls, problem);
    if (!full) {
        return std::nullopt;
    }
    return static_cast<double>(*full - *empty) / static_cast<double>(calls);
}
