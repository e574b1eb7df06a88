#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-format and clang-tidy over the project's own sources; fails on any
# unformatted file or any tidy warning. Needs the default preset configured
# (its compile_commands.json). What only MinGW compiles (radiohost's
# *_windows.cpp files and their test, the Windows runner and its drivers) is
# tidied through the win32 and win64 presets' compile commands, as each MinGW
# compiler sees it; both presets are configured here, so that their compile
# commands name today's sources and definitions, unless --configured says
# that they are already (scripts/test.sh configures every preset first, and
# builds them beside this).
set -euo pipefail
cd "$(dirname "$0")/.."

configured=no
case "${1:-}" in
    --configured) configured=yes ;;
    "") ;;
    *) echo "usage: scripts/static-analysis.sh [--configured]" >&2; exit 2 ;;
esac

mapfile -t sources < <(scripts/source-files.sh)

echo "== clang-format"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "Unformatted files above; fix them with: scripts/source-files.sh | xargs clang-format -i" >&2
    exit 1
fi

echo "== host/'s folders and their include rules"
scripts/check-layout.sh

echo "== clang-tidy"
if [ $configured = no ]; then
    cmake --preset win32 >/dev/null
    cmake --preset win64 >/dev/null
fi

# The sources a build's compile commands name, relative to this checkout.
compiled_in() {
    grep -o '"file": "[^"]*"' "build/$1/compile_commands.json" |
        sed -e 's/^"file": "//' -e 's/"$//' -e "s|^$PWD/||" | sort -u
}
windows_units_of() {
    comm -23 <(compiled_in "$1") <(compiled_in default) | grep -Fx -f <(printf '%s\n' "${sources[@]}")
}
mapfile -t windows_units < <(windows_units_of win32)
mapfile -t windows64_units < <(windows_units_of win64)
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' |
    grep -Fvx -f <(printf '%s\n' "${windows_units[@]}" "${windows64_units[@]}"))

# clang reads the Windows sources as the MinGW compiler does: its target,
# and its own C++ and system headers (windows.h among them), but clang's own
# intrinsics (x64's windows.h includes them; clang cannot read GCC's).
mingw_arguments_of() {
    local mingw_cxx directory
    mingw_cxx=$(grep -o -m 1 '"command": "[^ "]*g++[^ "]*' "build/$1/compile_commands.json" |
        sed 's/^"command": "//')
    echo "--extra-arg=--target=$("$mingw_cxx" -dumpmachine)"
    # The Windows headers' long constants (ERROR_*, which Asio's headers
    # use) are pasted as "0x...l" by a macro, where no NOLINT and no header
    # filter can reach them; the headers let it be given beforehand.
    echo "--extra-arg=-D__MSABI_LONG(x)=x##L"
    while read -r directory; do
        [ -e "$directory/x86intrin.h" ] && continue
        echo "--extra-arg=-isystem$(realpath -m "$directory")"
    done < <("$mingw_cxx" -E -x c++ -v - </dev/null 2>&1 |
        sed -n '/^#include <...> search starts here:$/,/^End of search list\.$/s/^ //p')
}
mapfile -t mingw_arguments < <(mingw_arguments_of win32)
mapfile -t mingw64_arguments < <(mingw_arguments_of win64)

# One pool of clang-tidy runs for the three builds' units, the largest files
# first, so that the machine's cores stay busy to the end. clang-tidy counts
# the warnings it suppressed in system headers; only the project's own are
# shown, and they fail the check.
#
# A unit that passed is not tidied again while nothing it read has changed:
# its pass is recorded under a key of clang-tidy's version and settings,
# the names of the checkout's C and C++ files (a new header may be found
# first), the build's compile commands, the arguments and the installed
# packages (dpkg's status file), and holds the checksums of every file of
# the checkout that the unit read (its own, the headers it included,
# generated ones in the build trees too), as clang reported them. A change
# to one source then tidies only the units that read it.
tidy_unit() {
    local build=$1 unit=$2 arguments=() record read status
    # Warnings are shown for the checkout's own headers alone (the
    # settings' filter, relative, would take /usr/include's as well).
    arguments=("--header-filter=^$TIDY_ROOT/(include|src|host|tests|fuzz|bench)/")
    case "$build" in
        win32) mapfile -t -O 1 arguments <<<"$MINGW_ARGUMENTS" ;;
        win64) mapfile -t -O 1 arguments <<<"$MINGW64_ARGUMENTS" ;;
    esac
    record=$TIDY_PASSES/$({
        echo "$TIDY_INPUTS $build $unit"
        sha256sum "build/$build/compile_commands.json"
        printf '%s\n' "${arguments[@]}"
    } | sha256sum | cut -d ' ' -f 1)
    # A measuring run (scripts/unit-times.sh) tidies every unit, and notes
    # the CPU seconds of each.
    if [ -z "$TIDY_TIMES_LOG" ] && [ -e "$record" ] &&
        sed 1d "$record" | tidy_read_checksum | cmp -s - <(head -n 1 "$record"); then
        return 0
    fi
    read=$(mktemp)
    status=0
    # clang names every header the unit includes that is not a system
    # header (the checkout's own, generated ones too) in the file given.
    TIMEFORMAT="%U %S"
    { time clang-tidy -p "build/$build" --quiet "${arguments[@]}" \
        --extra-arg=-Xclang --extra-arg=-header-include-file --extra-arg=-Xclang \
        --extra-arg="$read" "$unit" 2>&3 || status=$?; } 3>&2 2>"$read.time"
    if [ -n "$TIDY_TIMES_LOG" ]; then
        awk -v unit="$unit" '{ printf "%.2f\t%s\n", $1 + $2, unit }' "$read.time" >>"$TIDY_TIMES_LOG"
    fi
    if [ $status -eq 0 ]; then
        { echo "$PWD/$unit"; cat "$read"; } | grep -F "$PWD/" | sort -u >"$read.list"
        { tidy_read_checksum <"$read.list"; cat "$read.list"; } >"$record"
    fi
    rm -f "$read" "$read.list" "$read.time"
    return $status
}
# One checksum of the files named on standard input, one a line; a file
# that is gone changes it as well.
tidy_read_checksum() {
    xargs -r -d '\n' sha256sum -- 2>&1 | sha256sum | cut -d ' ' -f 1
}
export -f tidy_unit tidy_read_checksum
export MINGW_ARGUMENTS MINGW64_ARGUMENTS TIDY_INPUTS TIDY_PASSES TIDY_TIMES_LOG TIDY_ROOT
TIDY_ROOT=$(printf '%s' "$PWD" | sed 's/[][\.*^$()+?{}|]/\\&/g')
TIDY_TIMES_LOG=${RADIODRIVER_TIDY_TIMES_LOG:-}
MINGW_ARGUMENTS=$(printf '%s\n' "${mingw_arguments[@]}")
MINGW64_ARGUMENTS=$(printf '%s\n' "${mingw64_arguments[@]}")
TIDY_INPUTS=$({
    clang-tidy --version
    cat .clang-tidy
    git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cpp' '*.inc'
    sha256sum /var/lib/dpkg/status
} | sha256sum | cut -d ' ' -f 1)
TIDY_PASSES=build/tidy-passes
mkdir -p "$TIDY_PASSES"
{
    printf 'default %s\n' "${units[@]}"
    printf 'win32 %s\n' "${windows_units[@]}"
    printf 'win64 %s\n' "${windows64_units[@]}"
} | while read -r build unit; do
    echo "$(stat -c %s "$unit") $build $unit"
done | sort -rn | cut -d ' ' -f 2- |
    xargs -P "${RADIODRIVER_TIDY_JOBS:-$(nproc)}" -L 1 bash -c 'tidy_unit "$@"' tidy_unit 2>&1 |
    { grep -v ' warnings generated\.$' || true; }
echo "clang-format and clang-tidy: ${#sources[@]} files formatted," \
    "$((${#units[@]} + ${#windows_units[@]} + ${#windows64_units[@]})) tidied" \
    "(${#windows_units[@]} as MinGW compiles them for win32, ${#windows64_units[@]} for win64)"
