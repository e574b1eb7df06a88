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

# The Windows tests run in one Wine session with a prefix of its own in the
# build tree. Making the prefix takes about a minute where 32-bit x86 code
# runs under emulation, so the session starts beside the Linux builds; it is
# stopped however this script ends.
wine_session=tests/wine_session.sh
wine_prefix=build/win32/wine-prefix
wine_log=build/wine-session.log
mkdir -p build/win32

"$wine_session" "$wine_prefix" start >"$wine_log" 2>&1 &
wine_start=$!
stop_wine() {
    kill "$wine_start" 2>/dev/null || true
    wait "$wine_start" 2>/dev/null || true
    "$wine_session" "$wine_prefix" stop >>"$wine_log" 2>&1 || true
}
trap stop_wine EXIT
trap 'exit 130' INT TERM HUP

run_preset default
echo "== static analysis"
scripts/static-analysis.sh
run_preset asan
run_preset fuzz

echo "== waiting for the Wine session"
if ! wait "$wine_start"; then
    cat "$wine_log"
    echo "Wine did not start; the Windows tests cannot run" >&2
    exit 1
fi
cat "$wine_log"
run_preset win32

echo "== every preset passed: default, static analysis, asan, fuzz, win32 ($SECONDS s)"
