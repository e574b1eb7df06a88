#!/usr/bin/env bash
# Lists the project's own C and C++ sources, for the format and tidy checks.
cd "$(dirname "$0")/.." && git ls-files -- '*.h' '*.cpp'
