#!/bin/sh
# SPDX-License-Identifier: MIT
# The Windows .zip that CPack makes from this build holds exactly the given
# files and SHA256SUMS, in one top directory named for the version, and
# SHA256SUMS lists every other file with its right checksum.
#
#   check_zip.sh BUILD_DIR WORK_DIR VERSION SYSTEM FILE...
#
# SYSTEM names the Windows the zip is for: win32 or win64.
set -eu
build=$1
work=$2
version=$3
system=$4
shift 4
. "$(dirname "$0")/../report.sh"

rm -rf "$work"
mkdir -p "$work/unpacked"
(cd "$work" && "${CPACK:-cpack}" -G ZIP --config "$build/CPackConfig.cmake" -B "$work") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail_now "cpack -G ZIP"; }
zip=$work/radiodriver-$version-$system.zip
[ -f "$zip" ] || fail_now "no $(basename "$zip"): $(ls "$work")"
(cd "$work/unpacked" && "${CMAKE:-cmake}" -E tar xf "$zip") || fail_now "cannot unpack $zip"

top=radiodriver-$version-$system
printf '%s\n' "$@" SHA256SUMS | sed "s|^|$top/|" | LC_ALL=C sort >"$work/expected.txt"
(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/files.txt"
diff -u "$work/expected.txt" "$work/files.txt" ||
    fail_now "the zip's files differ (- expected, + in the zip)"

awk '{print $2}' "$work/unpacked/$top/SHA256SUMS" | LC_ALL=C sort >"$work/listed.txt"
printf '%s\n' "$@" | LC_ALL=C sort >"$work/expected-listed.txt"
diff -u "$work/expected-listed.txt" "$work/listed.txt" ||
    fail_now "SHA256SUMS does not list exactly the other files (- expected, + listed)"
(cd "$work/unpacked/$top" && sha256sum --check --strict --quiet SHA256SUMS) ||
    fail_now "checksums in SHA256SUMS do not verify"

finish "the zip radiodriver-$version-$system"
