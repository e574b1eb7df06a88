#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every test: installs what is missing, then runs the workflow presets
# (configure, build, test) of every build: the Linux release with every
# test (the package checks too), clang-format and clang-tidy, the sanitizer
# build, the fuzz targets (a bounded time each), and the 32-bit and 64-bit
# Windows builds under Wine.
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

# The Windows tests run in one Wine session a build, with a prefix of its
# own in the win32 and the win64 build trees, started and stopped by each
# build's fixture tests wine_session_start and wine_session_stop, which name
# the prefix and its architecture. Making the 32-bit prefix takes about a
# minute where 32-bit x86 code runs under emulation (the 64-bit one runs
# some 32-bit programs too), so both sessions start beside the Linux builds;
# they are stopped however this script ends. Each start runs in a process
# group of its own, so that an early end stops all of it before the session
# is stopped. The Windows trees are configured first, here: static analysis
# configures both again later, never while this does.
mkdir -p build
wine_session() {
    ctest --preset "$1" --tests-regex "^wine_session_$2\$" --verbose
}
export -f wine_session
declare -A wine_start
stop_wine() {
    local preset
    for preset in "${!wine_start[@]}"; do
        kill -- "-${wine_start[$preset]}" 2>/dev/null || true
        wait "${wine_start[$preset]}" 2>/dev/null || true
        wine_session "$preset" stop >>"build/wine-session-$preset.log" 2>&1 || true
    done
}
trap stop_wine EXIT
trap 'exit 130' INT TERM HUP
for preset in win32 win64; do
    log=build/wine-session-$preset.log
    cmake --preset "$preset" >"$log" 2>&1 || { cat "$log"; exit 1; }
    setsid bash -c "wine_session $preset start" >>"$log" 2>&1 &
    wine_start[$preset]=$!
done

workflow default-full
echo "== static analysis"
scripts/static-analysis.sh
workflow asan
workflow fuzz

for preset in win32 win64; do
    echo "== waiting for the $preset Wine session"
    log=build/wine-session-$preset.log
    if ! wait "${wine_start[$preset]}"; then
        cat "$log"
        echo "Wine ($preset) did not start; the Windows tests cannot run" >&2
        exit 1
    fi
    cat "$log"
    workflow "$preset"
done

echo "== every preset passed: default, static analysis, asan, fuzz, win32, win64 ($SECONDS s)"
