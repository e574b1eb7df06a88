#!/usr/bin/env bash
# Builds the Linux driver library, build/default/src/libradiodriver.so,
# installing what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
cmake --preset default -DRADIODRIVER_BUILD_TESTS=OFF
cmake --build --preset default --parallel "$(nproc)"
echo "built $(pwd)/build/default/src/libradiodriver.so"
