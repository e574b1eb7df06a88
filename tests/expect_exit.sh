#!/bin/sh
# Runs a command and checks how it ended: its exit status, and its standard
# error, which must be empty (MESSAGE "") or one line holding MESSAGE.
#   expect_exit.sh STATUS MESSAGE COMMAND [ARGS...]
set -u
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
failed=0
if [ "$status" -ne "$expected_status" ]; then
    echo "expected the status $expected_status"
    failed=1
fi
if [ -z "$message" ]; then
    [ -z "$text" ] || { echo "expected nothing on standard error"; failed=1; }
elif [ "$lines" -ne 1 ] || ! printf '%s' "$text" | grep -qF -- "$message"; then
    echo "expected one line holding: $message"
    failed=1
fi
exit $failed
