// SPDX-License-Identifier: MIT
// The refusals table for the Windows tests, through the same reader as the
// Linux end-to-end test (refusals_table.h). Built for this machine:
//
//   refusal_rows TABLE          every row's name, one a line
//   refusal_rows TABLE NAME     that row's fields, each ended by a zero byte:
//                               status, message, standard input (its \n
//                               already a newline), then the arguments
//
// Exits 1 when the table has no row NAME, 2 for a wrong command line.
#include <cstdio>
#include <string>

#include "end_to_end/refusals_table.h"

namespace {

void PutField(const std::string &field) {
    std::fwrite(field.data(), 1, field.size(), stdout);
    std::fputc('\0', stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: refusal_rows TABLE [NAME]\n", stderr);
        return 2;
    }
    const auto rows = radiohost::testing::ReadRefusals(argv[1]);
    if (argc == 2) {
        for (const auto &row : rows) {
            std::printf("%s\n", row.name.c_str());
        }
        return 0;
    }
    for (const auto &row : rows) {
        if (row.name == argv[2]) {
            PutField(std::to_string(row.status));
            PutField(row.message);
            PutField(row.input);
            for (const auto &argument : row.arguments) {
                PutField(argument);
            }
            return 0;
        }
    }
    std::fprintf(stderr, "no row %s in %s\n", argv[2], argv[1]);
    return 1;
}
