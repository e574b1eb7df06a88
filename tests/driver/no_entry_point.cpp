// SPDX-License-Identifier: MIT
// A shared library that is not a driver: it exports no EntryPoint.
extern "C" __attribute__((visibility("default"))) int NotADriver() {
    return 0;
}
