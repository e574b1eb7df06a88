#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lists the project's own C and C++ sources, for the format and tidy checks.
cd "$(dirname "$0")/.." && git ls-files -- '*.h' '*.cpp'
