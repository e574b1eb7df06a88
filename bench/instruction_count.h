// SPDX-License-Identifier: MIT
// Instructions per call, counted by callgrind: the program runs itself again
// under valgrind, once with no calls and once with many, and the difference
// is divided by the number of calls, so that start-up and loading cancel out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Runs `valgrind --tool=callgrind PROGRAM ARGUMENTS... OPTION=CALLS` for
// CALLS = 0 and CALLS = calls. Empty when valgrind is missing or a run fails;
// the reason is in `problem`.
std::optional<double> InstructionsPerCall(const std::string &program,
                                          const std::vector<std::string> &arguments,
                                          const std::string &option, uint64_t calls,
                                          std::string &problem);
