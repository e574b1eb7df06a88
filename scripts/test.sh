#!/usr/bin/env bash
# Every test: installs what is missing, then configures, builds and tests
# every preset: the Linux release, clang-format and clang-tidy, the
# sanitizer build, the fuzz targets (a bounded time each), and the 32-bit
# Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

jobs=$(nproc)
run_preset() {
    echo "== $1"
    cmake --preset "$1"
    cmake --build --preset "$1" --parallel "$jobs"
    ctest --preset "$1" --parallel "$jobs"
}

# Wine's first start on a machine takes many minutes when 32-bit code runs
# under emulation: it boots beside the Linux builds instead of after them.
mkdir -p build
wine_log=build/wine-session.log
tests/wine_session.sh start >"$wine_log" 2>&1 &
wine_boot=$!
trap 'kill $wine_boot 2>/dev/null || true' EXIT

run_preset default
echo "== static analysis"
scripts/static-analysis.sh
run_preset asan
run_preset fuzz

echo "== waiting for Wine to finish starting"
if ! wait "$wine_boot"; then
    cat "$wine_log"
    echo "Wine did not start; the Windows tests cannot run" >&2
    exit 1
fi
trap - EXIT
export RADIODRIVER_WINE_SESSION=ready
run_preset win32

echo "== every preset passed: default, static analysis, asan, fuzz, win32"
