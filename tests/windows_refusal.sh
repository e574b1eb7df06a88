#!/usr/bin/env bash
# One row of refusals.txt for radiohost.exe under Wine, on a COM port of the
# prefix that is a pseudo-terminal: the row's exit status, one line of
# standard error holding its message, nothing on standard output and
# nothing sent on the port.
#
#   windows_refusal.sh TABLE NAME PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER
#
# NUMBER is the COM port's; tests that run at once use different ones.
set -euo pipefail
if [ $# -ne 7 ]; then
    echo "usage: windows_refusal.sh TABLE NAME PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER" >&2
    exit 2
fi
table=$1 name=$2 capture=$3 session=$4 prefix=$5 program=$6 number=$7

row=$(grep -E "^$name[[:space:]]" "$table") || {
    echo "no row $name in $table"
    exit 1
}
# The table is written in shell quoting; it is ours, so evaluating it is safe.
eval "set -- $row"
status=$2 message=$3 input=$4
shift 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%b' "$input" >"$work/input"
"$capture" "$prefix/dosdevices/com$number" -- \
    "$session" "$prefix" run --input "$work/input" "$program" --port "COM$number" "$@" \
    >"$work/out" 2>"$work/err" || {
    cat "$work/out" "$work/err"
    echo "pty_capture failed"
    exit 1
}
report=$(tr -d '\r' <"$work/out")
errors=$(tr -d '\r' <"$work/err")
printf '%s\n--- standard error:\n%s\n' "$report" "$errors"

failed=0
expected_start=$(printf 'status: %s\nbytes: ' "$status")
case "$report" in
    "$expected_start"$'\n'"line: "*) ;;
    *)
        echo "expected status $status, no output and no bytes on the port"
        failed=1
        ;;
esac
if [ "$(printf '%s' "$errors" | grep -c '')" -ne 1 ] ||
    ! printf '%s' "$errors" | grep -qF -- "$message"; then
    echo "expected one line of standard error holding: $message"
    failed=1
fi
exit $failed
