#!/bin/sh
# Runs a command that must succeed and print exactly EXPECTED_FILE, byte for
# byte, on standard output.
#   compare_output.sh EXPECTED_FILE COMMAND [ARGS...]
set -u
expected=$1
shift
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
"$@" >"$actual"
status=$?
if [ "$status" -ne 0 ]; then
    echo "the command failed (status $status): $*"
    exit 1
fi
if ! cmp -s "$expected" "$actual"; then
    echo "the output differs from $expected:"
    diff "$expected" "$actual" | cat -A
    exit 1
fi
echo "as expected: $expected"
