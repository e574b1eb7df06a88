#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One row of refusals.txt for radiohost.exe under Wine, on a COM port of the
# prefix that is a pseudo-terminal: the row's exit status, one line of
# standard error holding its message, nothing on standard output and
# nothing sent on the port.
#
#   windows_refusal.sh REFUSAL_ROWS TABLE NAME PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER
#
# REFUSAL_ROWS reads the table (tests/end_to_end/refusal_rows.cpp). NUMBER is the COM
# port's; tests that run at once use different ones.
set -euo pipefail
. "$(dirname "$0")/../report.sh"
if [ $# -ne 8 ]; then
    echo "usage: windows_refusal.sh REFUSAL_ROWS TABLE NAME PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER" >&2
    exit 2
fi
rows=$1 table=$2 name=$3 capture=$4 session=$5 prefix=$6 program=$7 number=$8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$rows" "$table" "$name" >"$work/row" || fail_now "cannot read row $name of $table"
mapfile -d '' -t fields <"$work/row"
status=${fields[0]} message=${fields[1]}
printf '%s' "${fields[2]}" >"$work/input"
arguments=("${fields[@]:3}")

"$capture" --timeout 300 "$prefix/dosdevices/com$number" -- \
    "$session" "$prefix" run --input "$work/input" "$program" --port "COM$number" "${arguments[@]}" \
    >"$work/out" 2>"$work/err" || {
    cat "$work/out" "$work/err"
    fail_now "pty_capture failed"
}
report=$(tr -d '\r' <"$work/out")
errors=$(tr -d '\r' <"$work/err")
printf '%s\n--- standard error:\n%s\n' "$report" "$errors"

expected_start=$(printf 'status: %s\nbytes: ' "$status")
case "$report" in
    "$expected_start"$'\n'"line: "*) ;;
    *) fail "not status $status with no output and no bytes on the port" ;;
esac
if [ "$(printf '%s' "$errors" | grep -c '')" -ne 1 ] ||
    ! printf '%s' "$errors" | grep -qF -- "$message"; then
    fail "standard error is not one line holding: $message"
fi
finish "$name refused: status $status, the message, nothing sent"
