#!/usr/bin/env bash
# Every test: installs what is missing, then runs the workflow presets
# (configure, build, test) of every build: the Linux release with every
# test (the package checks too), clang-format and clang-tidy, the sanitizer
# build, the fuzz targets (a bounded time each), and the 32-bit Windows
# build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

# Every build and test step uses the machine's cores (the presets leave the
# number to these two variables).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

workflow() {
    echo "== $1"
    cmake --workflow --preset "$1"
}

# The Windows tests run in one Wine session with a prefix of its own in the
# win32 build tree, started and stopped by that build's fixture tests
# wine_session_start and wine_session_stop, which name the prefix. Making
# the prefix takes about a minute where 32-bit x86 code runs under
# emulation, so the session starts beside the Linux builds; it is stopped
# however this script ends. The start runs in a process group of its own,
# so that an early end stops all of it before the session is stopped. The
# win32 tree is configured first, here: static analysis configures it again
# later, never while this does.
wine_log=build/wine-session.log
mkdir -p build
cmake --preset win32 >"$wine_log" 2>&1 || { cat "$wine_log"; exit 1; }
wine_session() {
    ctest --preset win32 --tests-regex "^wine_session_$1\$" --verbose
}
export -f wine_session
setsid bash -c 'wine_session start' >>"$wine_log" 2>&1 &
wine_start=$!
stop_wine() {
    kill -- "-$wine_start" 2>/dev/null || true
    wait "$wine_start" 2>/dev/null || true
    wine_session stop >>"$wine_log" 2>&1 || true
}
trap stop_wine EXIT
trap 'exit 130' INT TERM HUP

workflow default-full
echo "== static analysis"
scripts/static-analysis.sh
workflow asan
workflow fuzz

echo "== waiting for the Wine session"
if ! wait "$wine_start"; then
    cat "$wine_log"
    echo "Wine did not start; the Windows tests cannot run" >&2
    exit 1
fi
cat "$wine_log"
workflow win32

echo "== every preset passed: default, static analysis, asan, fuzz, win32 ($SECONDS s)"
