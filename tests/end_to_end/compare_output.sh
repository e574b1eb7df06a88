#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command that must succeed and print exactly EXPECTED_FILE, byte for
# byte, on standard output.
#   compare_output.sh EXPECTED_FILE COMMAND [ARGS...]
set -u
. "$(dirname "$0")/../report.sh"
expected=$1
shift
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
"$@" >"$actual"
status=$?
if [ "$status" -ne 0 ]; then
    fail_now "the command failed (status $status): $*"
fi
if ! cmp -s "$expected" "$actual"; then
    diff "$expected" "$actual" | cat -A
    fail_now "the output differs from $expected (above)"
fi
finish "the output is $expected"
