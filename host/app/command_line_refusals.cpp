// SPDX-License-Identifier: MIT
#include "app/command_line_refusals.h"

#include <functional>
#include <string_view>
#include <vector>

namespace radiohost {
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
