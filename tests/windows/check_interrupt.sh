#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ctrl-C while radiohost.exe holds the transmitter keyed, under Wine, on a COM
# port of the prefix that is a pseudo-terminal: "RX0;" must follow "TX0;" on
# the line, and the run must end with status 1 and say why.
#
#   check_interrupt.sh PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER
#
# Wine turns SIGINT into the console's Ctrl-C event; pty_capture sends it once
# "TX0;" has arrived, while standard input (a FIFO held open here) keeps the
# run waiting for more commands.
set -euo pipefail
. "$(dirname "$0")/../report.sh"
. "$(dirname "$0")/wine_ctrl_c.sh"
if [ $# -ne 5 ]; then
    echo "usage: check_interrupt.sh PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER" >&2
    exit 2
fi
capture=$1 session=$2 prefix=$3 program=$4 number=$5

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT

skip_unless_ctrl_c_is_reliable "$program"

mkfifo "$work/input"
# Read and write: opening does not wait for the reader, and the input stays
# open, with no end, until the run is over.
exec 3<>"$work/input"
printf 'tune 14250000 1\ntx\n' >&3

status=0
"$capture" --timeout 300 --interrupt-after "TX0;" "$prefix/dosdevices/com$number" -- \
    "$session" "$prefix" run --input "$work/input" "$program" --port "COM$number" \
    >"$work/out" 2>"$work/err" || status=$?
exec 3>&-
report=$(tr -d '\r' <"$work/out")
errors=$(tr -d '\r' <"$work/err")
printf '%s\n--- standard error:\n%s\n' "$report" "$errors"
if [ $status -ne 0 ]; then
    fail_now "pty_capture failed (status $status)"
fi

if ! grep -qxF 'bytes: FA00014250000;MD2;TX0;RX0;' <<<"$report"; then
    fail 'the bytes on the line are not FA00014250000;MD2;TX0;RX0;'
fi
if ! grep -qxF 'radiohost: stopped by Ctrl-C; the transmitter was put back to receive' \
    <<<"$errors"; then
    fail 'no line: radiohost: stopped by Ctrl-C; the transmitter was put back to receive'
fi
if ! grep -qxF 'status: 1' <<<"$report"; then
    fail 'the status is not 1'
fi
finish "Ctrl-C while keyed: RX0; sent, stopped, status 1"
