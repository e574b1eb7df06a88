#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every test: installs what is missing, then configures, builds and tests
# every build: the Linux release with every test (the package checks too)
# and then clang-format and clang-tidy, the sanitizer build, the fuzz
# targets (a bounded time each), and the 32-bit and 64-bit Windows builds
# under Wine, and radiohost on a real UART in virtual machines. Once every
# build has ended, proves that the set-up installs all that they used
# (scripts/check-dependencies.py). Ends with a table of each stage's time.
#
# The builds go side by side, in five lanes that share the machine's cores,
# each writing a log of its own under build/; a lane's log is shown once it
# has ended, whole, so that nothing interleaves. One lane failing does not
# stop the others: every failure is reported.
#
# RADIODRIVER_EMULATE_I386=1 runs the 32-bit Windows stage under qemu-i386
# even where the kernel runs 32-bit x86 code itself, as it runs on a machine
# whose kernel cannot (scripts/i386-emulation.sh); what that changes on the
# machine is taken back at the end, passed or failed.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
stage_table=build/stage-times.txt
: >"$stage_table"

# Sets children_cpu to the CPU seconds (user and system) of every child of
# this shell that has ended: bash's times, whose second line is the
# children's. Run in this shell and written to a file, since a subshell
# would count its own children instead.
children_cpu_seconds() {
    local file line user system
    file=$(mktemp)
    times >"$file"
    line=$(tail -n 1 "$file")
    rm -f "$file"
    children_cpu=0
    [[ $line =~ ^([0-9]+)m([0-9]+)[.0-9]*s\ ([0-9]+)m([0-9]+)[.0-9]*s$ ]] || return 0
    user=$((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}))
    system=$((10#${BASH_REMATCH[3]} * 60 + 10#${BASH_REMATCH[4]}))
    children_cpu=$((user + system))
}

# Runs a stage, noting its time, its CPU time and its result in the table.
stage() {
    local name=$1 started=$SECONDS status=0 cpu_before
    shift
    children_cpu_seconds
    cpu_before=$children_cpu
    "$@" || status=$?
    children_cpu_seconds
    printf '%s\t%s\t%s\t%s\n' "$name" $((SECONDS - started)) $((children_cpu - cpu_before)) \
        "$([ $status -eq 0 ] && echo passed || echo "FAILED (status $status)")" >>"$stage_table"
    return $status
}

print_stage_table() {
    echo "== stage times (lanes run side by side, so their stages overlap; CPU: user and system seconds)"
    printf '%-34s %8s %8s  %s\n' stage seconds CPU result
    local name seconds cpu result
    while IFS=$'\t' read -r name seconds cpu result; do
        printf '%-34s %8s %8s  %s\n' "$name" "$seconds" "$cpu" "$result"
    done <"$stage_table"
    printf '%-34s %8s\n' "the whole command" "$SECONDS"
}

stage set-up scripts/setup.sh test

# The lanes share the machine's cores. Each build, and clang-tidy, runs as
# many compilers at once as its share of the CPU time that they all take
# together (docs/testing.md, "Where the time goes"), half again so that the
# cores of a lane that has ended are taken up, rounded up: with as many
# as there are cores each, five lanes would start 40 compilers of up to a
# gigabyte each on 8 cores. CMAKE_BUILD_PARALLEL_LEVEL, where it is set,
# gives every build that number instead.
#
# Tests: the GoogleTest cases, most of the Linux lanes' tests, wait on
# pseudo-terminals, sockets and timers far more than they compute (0.6 s a
# case, mostly waiting), so that running fewer at once makes a lane longer
# rather than the others shorter: each lane's tests run as many at once as
# the given share of the cores, at least two, and the heavy ones count for
# more (CTest PROCESSORS: a browser test two). CTEST_PARALLEL_LEVEL, where it
# is set, gives every lane that number instead.
cores=$(nproc)
jobs_for() {
    if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
        echo "$CMAKE_BUILD_PARALLEL_LEVEL"
    else
        echo $(((cores * $1 + 99) / 100))
    fi
}
tests_for() {
    if [ -n "${CTEST_PARALLEL_LEVEL:-}" ]; then
        echo "$CTEST_PARALLEL_LEVEL"
    else
        local share=$(((cores * $1 + 99) / 100))
        echo $((share < 2 ? 2 : share))
    fi
}

emulation_state=$PWD/build/i386-emulation.state
emulating=no
if [ "${RADIODRIVER_EMULATE_I386:-0}" = 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "RADIODRIVER_EMULATE_I386=1 needs root: it registers qemu-i386 with binfmt_misc for the run" >&2
        exit 1
    fi
    emulating=yes
fi

# The Windows tests run in one Wine session a build, with a prefix of its
# own in the win32 and the win64 build trees, started and stopped by each
# build's fixture tests wine_session_start and wine_session_stop, which name
# the prefix and its architecture. Making the 32-bit prefix takes about a
# minute where 32-bit x86 code runs under emulation, so both sessions start
# at once, beside the builds; they are stopped however this script ends.
# Each start runs in a process group of its own, so that an early end stops
# all of it before the session is stopped.
wine_session() {
    ctest --preset "$1" --tests-regex "^wine_session_$2\$" --verbose
}
export -f wine_session
declare -A wine_start
declare -A lane_pid
stop_everything() {
    local pid preset
    for pid in "${lane_pid[@]}"; do
        kill -- "-$pid" 2>/dev/null || true
    done
    for preset in "${!wine_start[@]}"; do
        kill -- "-${wine_start[$preset]}" 2>/dev/null || true
        wait "${wine_start[$preset]}" 2>/dev/null || true
        wine_session "$preset" stop >>"build/wine-session-$preset.log" 2>&1 || true
    done
    if [ $emulating = yes ]; then
        scripts/i386-emulation.sh restore "$emulation_state" || true
    fi
    print_stage_table
}
trap stop_everything EXIT
trap 'exit 130' INT TERM HUP

if [ $emulating = yes ]; then
    scripts/i386-emulation.sh force "$emulation_state"
fi

# Every tree is configured first, one at a time: static analysis reads the
# trees' compile commands from the start, and must not configure the Windows
# trees again while they build.
configure() {
    local preset
    for preset in default asan fuzz win32 win64; do
        cmake --preset "$preset" >"build/configure-$preset.log" 2>&1 ||
            { cat "build/configure-$preset.log"; return 1; }
    done
}
stage configure configure

# Exported for the lanes, which run in shells of their own.
export stage_table
export -f stage children_cpu_seconds

for preset in win32 win64; do
    rm -f "build/wine-session-$preset.status"
    setsid bash -c "stage '$preset Wine session start' wine_session $preset start;
                    echo \$? >build/wine-session-$preset.status" \
        >"build/wine-session-$preset.log" 2>&1 &
    wine_start[$preset]=$!
done

# One lane: a name, then its steps, each a stage; the first failure ends it.
lane() {
    local name=$1
    shift
    setsid bash -c "set -eo pipefail; $*" >"build/lane-$name.log" 2>&1 &
    lane_pid[$name]=$!
}

# A build, and its share of the cores in percent.
build() { echo "stage '$1 build' cmake --build --preset $1 --parallel $(jobs_for "$2")"; }
run_tests() { echo "stage '$1 tests' ctest --preset $1 --parallel $(tests_for "$2")"; }

# A Windows build's tests wait for its session, whose log comes first.
wine_ready() {
    echo "while kill -0 ${wine_start[$1]} 2>/dev/null; do sleep 1; done;
          cat build/wine-session-$1.log;
          [ \"\$(cat build/wine-session-$1.status 2>/dev/null)\" = 0 ] ||
              { echo 'Wine ($1) did not start; the Windows tests cannot run' >&2; exit 1; }"
}

# The Linux lane ends with radiohost on a real UART, each scenario in a
# virtual machine of its own, in parallel; the kernel they boot is fetched
# (once, then cached under build/) while the lane builds. The guests are
# emulated CPUs: beside the lane's other tests they took up to 218 s of
# their 300 s limit, after them 36 s.
lane linux "stage 'real UART kernel' tests/uart/uart_guest.py build/uart-kernel & kernel=\$!;
            $(build default 29); $(run_tests default-full 100);
            wait \$kernel; $(run_tests uart 100)"
lane static "export RADIODRIVER_TIDY_JOBS=$(jobs_for 53); stage 'static analysis' scripts/static-analysis.sh --configured"
lane asan "$(build asan 42); $(run_tests asan 100)"
lane fuzz "$(build fuzz 1); $(run_tests fuzz 100)"
# The Windows lane: the 32-bit tests (under qemu-i386 where the kernel runs
# no 32-bit code, the longest tests of the command) start as soon as their
# build has ended, beside the 64-bit build and tests, each in a prefix of its
# own; their log follows the 64-bit tests' once both have ended. The 64-bit
# tests, native programs, run a quarter as many at once, so as not to take
# the cores from the emulated ones.
win32_log=build/lane-windows-win32-tests.log
lane windows "$(build win32 27);
              ( $(wine_ready win32); $(run_tests win32 100) ) >$win32_log 2>&1 & win32_tests=\$!;
              ( $(build win64 27); $(wine_ready win64); $(run_tests win64 25) ) & win64_part=\$!;
              win64_status=0; wait \$win64_part || win64_status=\$?;
              win32_status=0; wait \$win32_tests || win32_status=\$?;
              echo '== the win32 tests'; cat $win32_log;
              [ \$win32_status -eq 0 ] && [ \$win64_status -eq 0 ]"

failed=()
for name in linux static asan fuzz windows; do
    status=0
    wait "${lane_pid[$name]}" || status=$?
    unset "lane_pid[$name]"
    echo "== lane $name"
    cat "build/lane-$name.log"
    [ $status -eq 0 ] || failed+=("$name")
done

# What every build read and ran, once they have all ended: each file, library,
# program and Python module must come from a package that the set-up installs.
echo "== dependencies"
stage dependencies scripts/check-dependencies.py || failed+=(dependencies)

if [ ${#failed[@]} -gt 0 ]; then
    echo "== FAILED: the ${failed[*]} lane(s); their logs are above, and under build/" >&2
    exit 1
fi
echo "== every build passed every test: Linux, static analysis, asan, fuzz, win32, win64 ($SECONDS s)"
