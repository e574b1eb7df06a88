#!/bin/sh
# SPDX-License-Identifier: MIT
# The driver's bytes depend on the sources alone: the project's tracked
# files are copied to two directories of different names and depths, each
# copy builds the library target alone, and both results are byte for byte
# the file this build made.
#
#   check_reproducible.sh SOURCE_DIR WORK_DIR BUILT_FILE [CMAKE_ARGUMENT...]
set -eu
source=$1
work=$2
built=$3
shift 3
. "$(dirname "$0")/../report.sh"

copy_sources() {
    mkdir -p "$2"
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$1" && git ls-files -z | xargs -0 tar -cf -) | tar -C "$2" -xf -
    else
        (cd "$1" && tar --exclude=./build --exclude=./.git -cf - .) | tar -C "$2" -xf -
    fi
}

build_copy() {
    copy=$1
    shift
    copy_sources "$source" "$copy/source"
    "${CMAKE:-cmake}" -S "$copy/source" -B "$copy/build" -DRADIODRIVER_BUILD_TESTS=OFF "$@" \
        >"$copy/build.log" 2>&1 &&
        "${CMAKE:-cmake}" --build "$copy/build" --target radiodriver >>"$copy/build.log" 2>&1 ||
        { cat "$copy/build.log"; fail_now "the copy in $copy did not build"; }
}

rm -rf "$work"
name=$(basename "$built")
first=$work/one
second=$work/second-copy/at/another/depth
# The two copies build side by side: each is one configure and a handful
# of compilers run one after another, which leave the other's cores free.
# A copy that fails has said why (fail_now, in its own subshell).
build_copy "$first" "$@" &
first_build=$!
build_copy "$second" "$@" &
second_build=$!
copies_built=yes
wait "$first_build" || copies_built=no
wait "$second_build" || copies_built=no
[ "$copies_built" = yes ] || fail_now "the two copies did not both build (above)"
for copy in "$first" "$second"; do
    found=$(find "$copy/build" -name "$name" -type f)
    [ -n "$found" ] || fail_now "the copy in $copy made no $name"
    cmp "$built" "$found" || fail_now "$found differs from $built"
done

finish "$(basename "$built") built alike in two other directories"
