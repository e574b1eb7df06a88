// Names a parameterised test after its table row's name field.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <typename Row>
std::string RowName(const testing::TestParamInfo<Row> &row) {
    return row.param.name;
}
