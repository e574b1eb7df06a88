// SPDX-License-Identifier: MIT
// A program linked the compiler's default way, its C++ runtime and libgcc as
// DLLs beside it: the import check must refuse it.
#include <cstdio>
#include <stdexcept>
#include <string>

int main(int argc, char ** /*argv*/) {
    try {
        const std::string text(static_cast<size_t>(argc), 'x');
        if (argc > 5) {
            throw std::runtime_error(text);
        }
        std::puts(text.c_str());
    } catch (const std::exception &error) {
        std::puts(error.what());
    }
    return 0;
}
