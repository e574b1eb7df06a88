// SPDX-License-Identifier: MIT
// The command-line parser (CLI11) made to speak as radiohost does: its help
// laid out, and its refusals worded, as the rest of radiohost's. With
// main.cpp, the only file that includes the parser: its header alone takes
// about 12 s of CPU to compile in each file that includes it, so what adapts
// it to radiohost is kept together here.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace radiohost {

// The help as radiohost lays it out: the usage first, then what the command
// does, its options and subcommands, then its footer; every line wrapped
// within HelpWidth (help_layout.h).
class HelpFormatter : public CLI::Formatter {
public:
    // forms: the ways to run the command ("radiohost serve [OPTIONS]"), the
    // first after "Usage:", the others each after "or:". Without them, the
    // usage is made from the app's options; a subcommand that takes none
    // shows no [OPTIONS].
    explicit HelpFormatter(std::vector<std::string> forms = {});

    std::string make_help(const CLI::App *app, std::string name,
                          CLI::AppFormatMode mode) const override;
    std::string make_usage(const CLI::App *app, std::string name) const override;
    std::string make_description(const CLI::App *app) const override;
    std::string make_option(const CLI::Option *option, bool positional) const override;
    std::string make_subcommand(const CLI::App *subcommand) const override;
    std::string make_footer(const CLI::App *app) const override;

private:
    std::vector<std::string> forms_;
};

// Lays out the app's help, and a subcommand's, with a HelpFormatter that
// has these usage forms.
void UseHelpFormatter(CLI::App &app, std::vector<std::string> forms = {});

// What the parser refuses, said as the rest of radiohost says its refusals:
// "radiohost: --listen was given twice", not the parser's own words. The
// parser finds the fault; these name the option and the reason.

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
