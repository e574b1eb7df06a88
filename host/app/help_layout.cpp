// SPDX-License-Identifier: MIT
#include "app/help_layout.h"

#include <vector>

namespace radiohost {
namespace {

// Where a line's further lines start: under the second column of a table
// row, else under the line's first word.
size_t HangingColumn(std::string_view line) {
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    const size_t gap = line.find("  ", indent);
    if (gap == std::string_view::npos) {
        return indent;
    }
    const size_t second = line.find_first_not_of(' ', gap);
    return second == std::string_view::npos ? indent : second;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t position = 0;
    while ((position = text.find_first_not_of(' ', position)) != std::string_view::npos) {
        const size_t end = std::min(text.find(' ', position), text.size());
        words.push_back(text.substr(position, end - position));
        position = end;
    }
    return words;
}

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(' ') == std::string_view::npos;
}

std::string WithoutTrailingSpaces(std::string text) {
    text.erase(std::min(text.find_last_not_of(' ') + 1, text.size()));
    return text;
}

std::string WrapLine(std::string_view line, size_t width) {
    if (line.size() <= width) {
        return std::string(line);
    }
    const size_t hang = HangingColumn(line);
    std::string wrapped;
    // The first line keeps its columns as they were written.
    std::string current(line.substr(0, hang));
    bool holdsWords = false;
    for (const std::string_view word : Words(line.substr(hang))) {
        const size_t needed = current.size() + (holdsWords ? 1 : 0) + word.size();
        if (needed > width && (holdsWords || !IsBlank(current))) {
            wrapped += WithoutTrailingSpaces(std::move(current)) + "\n";
            current.assign(hang, ' ');
            holdsWords = false;
        }
        if (!holdsWords && current.size() + word.size() > width) {
            current.assign(width > word.size() ? width - word.size() : 0, ' ');
        }
        current.append(holdsWords ? " " : "").append(word);
        holdsWords = true;
    }
    return wrapped + WithoutTrailingSpaces(std::move(current));
}

}  // namespace

std::string WrapLines(std::string_view text, size_t width) {
    std::string wrapped;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        wrapped += WrapLine(text.substr(start, end - start), width);
        if (end < text.size()) {
            wrapped += '\n';
        }
        start = end + 1;
    }
    return wrapped;
}

std::string HelpRow(std::string_view term, std::string_view text, size_t column, size_t width) {
    std::string row = "  ";
    row.append(term);
    if (text.empty()) {
        return row + "\n";
    }
    // Two spaces at least between the columns: that gap is what marks the
    // line as a row of a table when it is wrapped.
    if (row.size() + 2 > column) {
        row += "\n";
        row.append(column, ' ');
        return WrapLines(row + std::string(text), width) + "\n";
    }
    row.resize(column, ' ');
    return WrapLines(row + std::string(text), width) + "\n";
}

}  // namespace radiohost
