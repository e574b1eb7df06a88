// SPDX-License-Identifier: MIT
// How the Windows unit programs report under Wine, where GoogleTest is not
// built: each row checks what it must, each broken check prints a line
// naming the row and what went wrong, and the program ends with the line
// "N passed, M failed" and status 1 after any failure.
#pragma once

#include <cstdio>
#include <string>

namespace radiohost::testing {

class RowChecks {
public:
    // Starts the checks of one row.
    void Row(std::string name) {
        Close();
        row_ = std::move(name);
        rowFailed_ = false;
    }

    void Check(bool ok, const std::string &what) {
        if (ok) {
            return;
        }
        rowFailed_ = true;
        std::printf("FAILED %s: %s\n", row_.c_str(), what.c_str());
    }

    // The program's status.
    int Finish() {
        Close();
        std::printf("%d passed, %d failed\n", passed_, failed_);
        return failed_ == 0 ? 0 : 1;
    }

private:
    void Close() {
        if (!row_.empty()) {
            ++(rowFailed_ ? failed_ : passed_);
        }
        row_.clear();
    }

    std::string row_;
    bool rowFailed_ = false;
    int passed_ = 0;
    int failed_ = 0;
};

}  // namespace radiohost::testing
