#!/usr/bin/env bash
# Every test: installs what is missing, then configures, builds and tests
# every preset (Linux release, sanitizers, 32-bit Windows under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

presets=(default asan win32)
jobs=$(nproc)
for preset in "${presets[@]}"; do
    echo "== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" --parallel "$jobs"
    ctest --preset "$preset" --parallel "$jobs"
done
echo "== all presets passed: ${presets[*]}"
