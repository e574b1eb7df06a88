#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command that must fail: a non-zero exit status and a line of its
# output matching PATTERN (an extended regular expression).
#   expect_failure.sh PATTERN COMMAND [ARGS...]
set -u
. "$(dirname "$0")/../report.sh"
pattern=$1
shift
output=$("$@" 2>&1)
status=$?
# Windows programs end their lines with CR LF.
output=$(printf '%s\n' "$output" | tr -d '\r')
printf '%s\n' "$output"
if [ "$status" -eq 0 ]; then
    fail_now "the command succeeded, but must fail: $*"
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
    fail_now "the command failed (status $status), but no line matches: $pattern"
fi
finish "the command failed as it must (status $status)"
