// SPDX-License-Identifier: MIT
// How radiohost's help is laid out: every line within a terminal's 80
// columns, broken by code rather than by hand, so that a phrase that differs
// from one system to the next (what stops a run) never leaves a stub of a
// line behind it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace radiohost {

// The width of the help's lines: a terminal's, and help2man's.
inline constexpr size_t HelpWidth = 80;

// Breaks each line of text longer than width at spaces. A line's further
// lines start under its text: under its first word after its indent, or,
// for a row of a table ("  --port DEVICE   serial device to ..."), under
// the second column, which starts after the first run of two or more
// spaces. A word too long to fit there is moved left, just enough to end
// at the width. Lines that fit are kept as they are.
std::string WrapLines(std::string_view text, size_t width = HelpWidth);

// A row of a table: "  TERM" with TEXT from column on, wrapped under it;
// TEXT starts a line of its own when TERM leaves no room before column.
std::string HelpRow(std::string_view term, std::string_view text, size_t column,
                    size_t width = HelpWidth);

}  // namespace radiohost
