// SPDX-License-Identifier: MIT
// What the command-line parser refuses, said as the rest of radiohost says
// its refusals: "radiohost: --listen was given twice", not the parser's own
// words. The parser finds the fault; these name the option and the reason.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace radiohost {

// Has the parser take an option's value given more than once (the last
// wins) instead of refusing it in its own words, so that RefusedValue can
// refuse it in radiohost's; for the app and every subcommand. Call once
// every option is added.
void TakeRepeatedValues(CLI::App &app);

// After a parse: the first option of the app or a parsed subcommand given
// more than once or with an empty value, as a refusal ("--listen was given
// twice"); nothing if there is none. Flags are left alone: a repeated flag
// asks for the same thing twice.
std::optional<std::string> RefusedValue(const CLI::App &app);

// The parser's refusal in radiohost's words, without "radiohost: ".
std::string ParserRefusal(const CLI::App &app, const CLI::ParseError &error);

}  // namespace radiohost
