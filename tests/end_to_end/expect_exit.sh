#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command and checks how it ended: its exit status, and its standard
# error, which must be empty (MESSAGE "") or one line holding MESSAGE.
#   expect_exit.sh STATUS MESSAGE COMMAND [ARGS...]
set -u
. "$(dirname "$0")/../report.sh"
expected_status=$1
message=$2
shift 2
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
"$@" >/dev/null 2>"$errors"
status=$?
# Windows programs may end their lines with CR LF.
text=$(tr -d '\r' <"$errors")
lines=$(printf '%s' "$text" | grep -c '')
printf 'status %s, standard error:\n%s\n' "$status" "$text"
if [ "$status" -ne "$expected_status" ]; then
    fail "the status is not $expected_status"
fi
if [ -z "$message" ]; then
    [ -z "$text" ] || fail "standard error is not empty"
elif [ "$lines" -ne 1 ] || ! printf '%s' "$text" | grep -qF -- "$message"; then
    fail "standard error is not one line holding: $message"
fi
finish "status $expected_status, standard error as expected"
