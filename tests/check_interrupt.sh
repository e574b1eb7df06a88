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
. "$(dirname "$0")/report.sh"
if [ $# -ne 5 ]; then
    echo "usage: check_interrupt.sh PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER" >&2
    exit 2
fi
capture=$1 session=$2 prefix=$3 program=$4 number=$5

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT

# The machine a Windows program is built for: the PE header's Machine field
# (014c for 32-bit x86, 8664 for x64), at the offset that 0x3c holds, plus 4.
pe_machine() {
    local header
    header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
    od -An -tx2 -j $((header + 4)) -N 2 "$1" | tr -d ' '
}

# Under qemu-i386, Wine's own handling of the signal breaks down in about
# half the runs, inside Wine, before any Windows code sees the Ctrl-C (a
# failed assertion in its locking, a lost connection to wineserver, a crash
# at exit); a console event raised from inside Wine fares no better. The
# test runs where Wine runs the program natively: a 64-bit program always,
# a 32-bit one where the kernel runs 32-bit code itself; it says plainly
# that it did not run elsewhere.
machine=$(pe_machine "$program") || fail_now "cannot read the PE header of $program"
case "$machine" in
    8664) ;;
    014c)
        if [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" = enabled ]; then
            skip "this 32-bit program's Wine runs under qemu-i386 here, where its signal handling is unreliable"
        fi
        ;;
    *) fail_now "$program: not a 32-bit x86 or x64 program (PE machine $machine)" ;;
esac

mkfifo "$work/input"
# Read and write: opening does not wait for the reader, and the input stays
# open, with no end, until the run is over.
exec 3<>"$work/input"
printf 'tune 14250000 1\ntx\n' >&3

status=0
"$capture" --timeout 30 --interrupt-after "TX0;" "$prefix/dosdevices/com$number" -- \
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
