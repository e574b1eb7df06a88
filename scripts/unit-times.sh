#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where the test command's CPU time goes: compiles every translation unit
# of the given builds (all five by default) in throwaway trees under
# build/times/, each compile and link through scripts/time-command.sh, then
# tidies every unit as scripts/static-analysis.sh does, and prints a
# Markdown table of CPU seconds (user and system) per unit and build, the
# largest first, for docs/testing.md.
#
#   scripts/unit-times.sh [--jobs N] [--rows N] [--no-tidy] [--report-only] [PRESET...]
#
# --report-only prints the table of the last measurement again.
#
# The trees are configured from the presets with the launcher added; the
# committed presets are not changed. The tidy pass reads build/default,
# build/win32 and build/win64 (configured here if they are not).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=3
rows=25
tidy=yes
build=yes
presets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --jobs) jobs=$2; shift 2 ;;
        --rows) rows=$2; shift 2 ;;
        --no-tidy) tidy=no; shift ;;
        --report-only) build=no; shift ;;
        -*) echo "usage: scripts/unit-times.sh [--jobs N] [--rows N] [--no-tidy] [--report-only] [PRESET...]" >&2; exit 2 ;;
        *) presets+=("$1"); shift ;;
    esac
done
[ ${#presets[@]} -gt 0 ] || presets=(default asan fuzz win32 win64)

times_root=$PWD/build/times
launcher=$PWD/scripts/time-command.sh
mkdir -p "$times_root"

for preset in "${presets[@]}"; do
    [ $build = yes ] || break
    tree=$times_root/$preset
    log=$times_root/$preset.log
    rm -rf "$tree"
    : >"$log"
    echo "== $preset: configuring and building in $tree with $jobs jobs" >&2
    cmake --preset "$preset" -B "$tree" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" \
        -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" -DCMAKE_C_LINKER_LAUNCHER="$launcher" \
        >"$tree.configure.log"
    # The fuzz build preset builds its two targets alone; the others, all.
    targets=()
    [ "$preset" = fuzz ] && targets=(--target fuzz_entrypoint fuzz_transceiver)
    started=$SECONDS
    RADIODRIVER_TIMES_LOG=$log cmake --build "$tree" -j "$jobs" "${targets[@]}" >"$tree.build.log"
    echo "   $((SECONDS - started)) s of wall time" >&2
done

if [ $tidy = yes ] && [ $build = yes ]; then
    for preset in default win32 win64; do
        [ -e "build/$preset/compile_commands.json" ] || cmake --preset "$preset" >/dev/null
    done
    : >"$times_root/clang-tidy.log"
    echo "== clang-tidy, every unit, $jobs at a time" >&2
    started=$SECONDS
    RADIODRIVER_TIDY_TIMES_LOG=$times_root/clang-tidy.log RADIODRIVER_TIDY_JOBS=$jobs \
        scripts/static-analysis.sh --configured >"$times_root/clang-tidy.out" 2>&1
    echo "   $((SECONDS - started)) s of wall time" >&2
fi

# One line per unit and build: build, seconds, unit; a unit's name relative
# to the checkout, links as one.
for preset in "${presets[@]}" $([ $tidy = yes ] && echo clang-tidy); do
    awk -F '\t' -v build="$preset" -v root="$PWD/" -v tree="$times_root/$preset/" '{
        unit = $2
        if (unit ~ /^link /) unit = "(links)"
        sub("^" tree, "", unit); sub("^" root, "", unit)
        print build "\t" $1 "\t" unit
    }' "$times_root/$preset.log"
done | awk -F '\t' -v rows="$rows" -v builds="${presets[*]}$([ $tidy = yes ] && echo ' clang-tidy')" '
    { seconds[$3, $1] += $2; total[$3] += $2; column[$1] += $2; units[$3] = 1 }
    END {
        n = split(builds, build, " ")
        header = "| Unit |"; rule = "|---|"
        for (b = 1; b <= n; b++) { header = header " " build[b] " |"; rule = rule "---:|" }
        print header " all |"; print rule "---:|"
        count = 0
        for (u in units) order[++count] = u
        # Largest first (insertion sort: a few hundred units).
        for (i = 2; i <= count; i++) {
            u = order[i]
            for (j = i - 1; j > 0 && total[order[j]] < total[u]; j--) order[j + 1] = order[j]
            order[j + 1] = u
        }
        for (i = 1; i <= count; i++) {
            u = order[i]
            if (i > rows) { for (b = 1; b <= n; b++) rest[build[b]] += seconds[u, build[b]]; restall += total[u]; continue }
            line = "| `" u "` |"
            for (b = 1; b <= n; b++) line = line " " ((u, build[b]) in seconds ? sprintf("%.0f", seconds[u, build[b]]) : "") " |"
            print line " " sprintf("%.0f", total[u]) " |"
        }
        if (count > rows) {
            line = "| the other " (count - rows) " units |"
            for (b = 1; b <= n; b++) line = line " " sprintf("%.0f", rest[build[b]]) " |"
            print line " " sprintf("%.0f", restall) " |"
        }
        line = "| **every unit** |"; all = 0
        for (b = 1; b <= n; b++) { line = line " **" sprintf("%.0f", column[build[b]]) "** |"; all += column[build[b]] }
        print line " **" sprintf("%.0f", all) "** |"
    }'
