// SPDX-License-Identifier: MIT
// The help as radiohost lays it out: the usage first, then what the command
// does, its options and subcommands, then its footer; every line wrapped
// within HelpWidth (help_layout.h).
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace radiohost {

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

}  // namespace radiohost
