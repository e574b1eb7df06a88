#!/bin/sh
# SPDX-License-Identifier: MIT
# The version resource of radiodriver.dll, read back from the DLL itself,
# says the project's version: in the fixed part (what Windows compares) and
# in the strings Windows shows in the file's properties; and its copyright
# and licence are LICENSE's.
#
#   check_dll_version.sh DLL VERSION LICENSE_FILE
set -u
dll=$1
version=$2
license_file=$3
windres=${WINDRES:-i686-w64-mingw32-windres}
. "$(dirname "$0")/../report.sh"

resources=$("$windres" --input-format=coff --output-format=rc --input="$dll") ||
    fail_now "cannot read the resources of $dll"

numbers=$(echo "$version" | tr '.' ',' | sed 's/,/, /g')
echo "$resources" | grep -qx " FILEVERSION $numbers, 0" ||
    fail "FILEVERSION is not $version: $(echo "$resources" | grep FILEVERSION)"
echo "$resources" | grep -qx " PRODUCTVERSION $numbers, 0" ||
    fail "PRODUCTVERSION is not $version: $(echo "$resources" | grep PRODUCTVERSION)"
echo "$resources" | grep -qx ' FILETYPE 0x2' || fail "the resource does not describe a DLL"

expect_string() {
    echo "$resources" | grep -qx "[[:space:]]*VALUE \"$1\", \"$2\"" ||
        fail "$1 is not \"$2\": $(echo "$resources" | grep "\"$1\"")"
}
expect_string FileVersion "$version"
expect_string ProductVersion "$version"
expect_string ProductName radiodriver
expect_string InternalName radiodriver
expect_string OriginalFilename radiodriver.dll
echo "$resources" | grep -q 'VALUE "FileDescription", "..*"' || fail "has no FileDescription"

copyright=$(grep '^Copyright (c) ' "$license_file")
licence=$(sed -n '1s/ License$//p' "$license_file")
[ -n "$copyright" ] && [ -n "$licence" ] ||
    fail_now "$license_file has no \"Copyright (c)\" line or no \"<licence> License\" title"
expect_string LegalCopyright "$copyright. $licence License."

finish "the version resource of $dll says $version"
