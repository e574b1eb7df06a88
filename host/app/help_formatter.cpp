// SPDX-License-Identifier: MIT
#include "app/help_formatter.h"

#include <algorithm>
#include <cctype>

#include "app/help_layout.h"

namespace radiohost {
namespace {

// The column where option and subcommand texts start: room for the longest
// option, "--connect [ADDRESS:]PORT".
constexpr size_t TextColumn = 30;

// True when the app has a non-positional option besides its help flags; make_usage adds "
// [OPTIONS]" only then, so a subcommand with none, such as simulate, shows a bare usage.
bool TakesOptions(const CLI::App &app) {
    return !app.get_options([&app](const CLI::Option *option) {
                   return option->nonpositional() && option != app.get_help_ptr() &&
                          option != app.get_help_all_ptr();
               })
                .empty();
}

// A subcommand's one-line summary, read on its own as a sentence.
std::string AsSentence(std::string text) {
    // An empty summary stays empty, so front() and back() below always have a character.
    if (text.empty()) {
        return text;
    }
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    // A summary ending in a parenthesis keeps it as its end: "runs a radio (Linux)" becomes "Runs
    // a radio (Linux)", while "runs a radio" becomes "Runs a radio.".
    if (text.back() != '.' && text.back() != ')') {
        text += '.';
    }
    return text;
}

// The parser's parts each start or end with a blank line of their own;
// the sections are parted by one.
std::string OneBlankLineBetween(std::string text) {
    size_t run = 0;
    // The search resumes at the same place, so a longer run shrinks one newline at a time:
    // "a\n\n\n\nb" becomes "a\n\n\nb", then "a\n\nb".
    while ((run = text.find("\n\n\n", run)) != std::string::npos) {
        text.erase(run, 1);
    }
    return text;
}

std::string WithoutTrailingNewlines(std::string text) {
    // If the text is all newlines, find_last_not_of gives npos, npos + 1 wraps to 0, and the whole
    // text is erased.
    text.erase(std::min(text.find_last_not_of('\n') + 1, text.size()));
    return text;
}

}  // namespace

HelpFormatter::HelpFormatter(std::vector<std::string> forms) : forms_(std::move(forms)) {
    column_width(TextColumn);
}

std::string HelpFormatter::make_help(const CLI::App *app, std::string name,
                                     CLI::AppFormatMode mode) const {
    if (mode == CLI::AppFormatMode::Sub) {
        // Sub mode is handed to the base formatter's make_expanded, not to this usage-first
        // layout.
        return make_expanded(app);
    }
    std::string help = make_usage(app, std::move(name));
    // The leading newline leaves a blank line after the usage; OneBlankLineBetween then merges any
    // extra blank lines where the parts meet.
    help += "\n" + make_description(app);
    help += make_positionals(app);
    help += make_groups(app, mode);
    help += make_subcommands(app, mode);
    help += "\n" + make_footer(app);
    return OneBlankLineBetween(std::move(help));
}

std::string HelpFormatter::make_usage(const CLI::App *app, std::string name) const {
    // help2man makes "Usage:" and its "or:" lines the man page's synopsis.
    if (!forms_.empty()) {
        std::string usage;
        for (const std::string &form : forms_) {
            // "Usage: " and "  or:  " are both seven characters, so the forms start in the same
            // column.
            usage += WrapLines((usage.empty() ? "Usage: " : "  or:  ") + form) + "\n";
        }
        return usage;
    }
    std::string usage = "Usage: " + name;
    if (TakesOptions(*app)) {
        usage += " [OPTIONS]";
    }
    for (const CLI::Option *positional :
         app->get_options([](const CLI::Option *option) { return option->get_positional(); })) {
        usage += " " + make_option_usage(positional);
    }
    return WrapLines(usage) + "\n";
}

std::string HelpFormatter::make_description(const CLI::App *app) const {
    const std::string &description = app->get_description();
    if (description.empty()) {
        return {};
    }
    // A subcommand's description is its one-line summary, made a sentence; the app's description
    // is already written as full text.
    const bool subcommand = app->get_parent() != nullptr;
    return WrapLines(WithoutTrailingNewlines(subcommand ? AsSentence(description) : description)) +
           "\n";
}

std::string HelpFormatter::make_option(const CLI::Option *option, bool positional) const {
    return HelpRow(make_option_name(option, positional) + make_option_opts(option),
                   make_option_desc(option), get_column_width());
}

std::string HelpFormatter::make_subcommand(const CLI::App *subcommand) const {
    return HelpRow(subcommand->get_display_name(), subcommand->get_description(),
                   get_column_width());
}

std::string HelpFormatter::make_footer(const CLI::App *app) const {
    const std::string footer = app->get_footer();
    // An empty footer adds nothing, not even a newline.
    return footer.empty() ? std::string() : WrapLines(footer) + "\n";
}

void UseHelpFormatter(CLI::App &app, std::vector<std::string> forms) {
    app.formatter(std::make_shared<HelpFormatter>(std::move(forms)));
}

}  // namespace radiohost
