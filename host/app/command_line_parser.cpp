// SPDX-License-Identifier: MIT
#include "app/command_line_parser.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <vector>

#include "app/help_layout.h"

namespace radiohost {

// The help's layout.

namespace {

// The column where option and subcommand texts start: room for the longest
// option, "--connect [ADDRESS:]PORT".
constexpr size_t TextColumn = 30;

bool TakesOptions(const CLI::App &app) {
    return !app.get_options([&app](const CLI::Option *option) {
                   return option->nonpositional() && option != app.get_help_ptr() &&
                          option != app.get_help_all_ptr();
               })
                .empty();
}

// A subcommand's one-line summary, read on its own as a sentence.
std::string AsSentence(std::string text) {
    if (text.empty()) {
        return text;
    }
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    if (text.back() != '.' && text.back() != ')') {
        text += '.';
    }
    return text;
}

// The parser's parts each start or end with a blank line of their own;
// the sections are parted by one.
std::string OneBlankLineBetween(std::string text) {
    size_t run = 0;
    while ((run = text.find("\n\n\n", run)) != std::string::npos) {
        text.erase(run, 1);
    }
    return text;
}

std::string WithoutTrailingNewlines(std::string text) {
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
        return make_expanded(app);
    }
    std::string help = make_usage(app, std::move(name));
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
    return footer.empty() ? std::string() : WrapLines(footer) + "\n";
}

void UseHelpFormatter(CLI::App &app, std::vector<std::string> forms) {
    app.formatter(std::make_shared<HelpFormatter>(std::move(forms)));
}

// The refusals.

namespace {

// An option meant to be given many times (--allow-origin) says so by
// taking all its values.
bool IsRepeatable(const CLI::Option &option) {
    return option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

// An option that takes a value, as opposed to a flag or the command words.
bool TakesValue(const CLI::Option &option) {
    return !option.get_positional() && option.get_expected_max() > 0;
}

std::vector<const CLI::App *> AppAndSubcommands(const CLI::App &app) {
    std::vector<const CLI::App *> apps{&app};
    for (const CLI::App *subcommand : app.get_subcommands([](const CLI::App *) { return true; })) {
        apps.push_back(subcommand);
    }
    return apps;
}

bool IsOptionName(const CLI::App &app, const std::string &word) {
    for (const CLI::App *each : AppAndSubcommands(app)) {
        for (const CLI::Option *option : each->get_options()) {
            if (!option->get_positional() && option->check_name(word)) {
                return true;
            }
        }
    }
    return false;
}

// "--listen ADDRESS:PORT", as the help writes it.
std::string Usage(const CLI::Option &option) {
    const std::string &text = option.get_option_text();
    return option.get_name() + (text.empty() ? "" : " " + text);
}

std::string TimesGiven(size_t count) {
    return count == 2 ? "twice" : std::to_string(count) + " times";
}

// The value option the parser's message is about: the message starts with
// its name.
const CLI::Option *OptionNamedIn(const CLI::App &app, std::string_view message) {
    for (const CLI::App *each : AppAndSubcommands(app)) {
        for (const CLI::Option *option : each->get_options()) {
            if (TakesValue(*option) && message.starts_with(option->get_name() + ":")) {
                return option;
            }
        }
    }
    return nullptr;
}

// What the parser could not place, and the subcommand it came after (nullptr
// for the app itself).
struct Extra {
    std::string text;
    const CLI::App *after = nullptr;
};

std::optional<Extra> FirstExtra(const CLI::App &app) {
    for (const CLI::App *each : AppAndSubcommands(app)) {
        const std::vector<std::string> extras = each->remaining();
        if (!extras.empty()) {
            return Extra{extras.front(), each == &app ? nullptr : each};
        }
    }
    return std::nullopt;
}

std::string ExtraRefusal(const Extra &extra) {
    if (extra.text.size() > 1 && extra.text.front() == '-') {
        return "unknown option " + extra.text + " (radiohost --help lists the options)";
    }
    if (extra.after != nullptr) {
        return extra.after->get_name() + " takes no arguments (\"" + extra.text + "\" was given)";
    }
    return "unexpected \"" + extra.text + "\" (radiohost --help shows the usage)";
}

}  // namespace

void TakeRepeatedValues(CLI::App &app) {
    for (CLI::App *each : app.get_subcommands([](const CLI::App *) { return true; })) {
        TakeRepeatedValues(*each);
    }
    for (CLI::Option *option : app.get_options()) {
        if (TakesValue(*option) && !IsRepeatable(*option)) {
            option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
    }
}

std::optional<std::string> RefusedValue(const CLI::App &app) {
    std::vector<const CLI::App *> parsed{&app};
    for (const CLI::App *subcommand : app.get_subcommands()) {
        parsed.push_back(subcommand);
    }
    for (const CLI::App *each : parsed) {
        for (const CLI::Option *option : each->get_options()) {
            if (!TakesValue(*option)) {
                continue;
            }
            if (option->count() > 1 && !IsRepeatable(*option)) {
                return option->get_name() + " was given " + TimesGiven(option->count());
            }
            // Each value of an option given many times, as of one given once.
            for (const std::string &value : option->results()) {
                // An empty value is never what was meant: a variable left
                // unset would otherwise stand for the default.
                if (value.empty()) {
                    return option->get_name() + " was given an empty value: write " +
                           Usage(*option);
                }
                // The parser hands an option missing its value the next
                // word, even when that word is another option.
                if (IsOptionName(app, value)) {
                    return option->get_name() + " needs a value (\"" + value +
                           "\" is an option): write " + Usage(*option);
                }
            }
        }
    }
    return std::nullopt;
}

std::string ParserRefusal(const CLI::App &app, const CLI::ParseError &error) {
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
        if (const std::optional<Extra> extra = FirstExtra(app)) {
            return ExtraRefusal(*extra);
        }
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr) {
        if (const CLI::Option *option = OptionNamedIn(app, error.what())) {
            return option->get_name() + " needs a value: write " + Usage(*option);
        }
    }
    return std::string(error.what()) + " (radiohost --help shows the usage)";
}

}  // namespace radiohost
