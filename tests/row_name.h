// SPDX-License-Identifier: MIT
// Table rows by their names: in test names, in test listings and in
// failure messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

template <typename Row>
std::string RowName(const testing::TestParamInfo<Row> &row) {
    return row.param.name;
}

namespace radiohost::testing {

// GoogleTest finds a row's printer next to the row's type: a table's file
// brings this one in with `using radiohost::testing::PrintTo;` beside its
// rows, instead of dumping the row's bytes.
template <typename Row>
requires requires(const Row &row) {
    row.name;
}
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

}  // namespace radiohost::testing
