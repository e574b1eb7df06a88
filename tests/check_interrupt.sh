#!/usr/bin/env bash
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
if [ $# -ne 5 ]; then
    echo "usage: check_interrupt.sh PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER" >&2
    exit 2
fi
capture=$1 session=$2 prefix=$3 program=$4 number=$5
# qemu-i386 dumps core when Wine crashes (see below); nothing is to be left.
ulimit -c 0

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/input"
# Read and write: opening does not wait for the reader, and the input stays
# open, with no end, until this script closes it.
exec 3<>"$work/input"
printf 'tune 14250000 1\ntx\n' >&3

status=0
"$capture" --interrupt-after "TX0;" "$prefix/dosdevices/com$number" -- \
    "$session" "$prefix" run --input "$work/input" "$program" --port "COM$number" \
    >"$work/out" 2>"$work/err" || status=$?
exec 3>&-
report=$(tr -d '\r' <"$work/out")
errors=$(tr -d '\r' <"$work/err")
printf '%s\n--- standard error:\n%s\n' "$report" "$errors"
if [ $status -ne 0 ]; then
    echo "pty_capture failed (status $status)"
    exit 1
fi

failed=0
if ! grep -qxF 'bytes: FA00014250000;MD2;TX0;RX0;' <<<"$report"; then
    echo 'expected the bytes FA00014250000;MD2;TX0;RX0; on the line'
    failed=1
fi
if ! grep -qxF 'radiohost: stopped by Ctrl-C; the transmitter was put back to receive' \
    <<<"$errors"; then
    echo 'expected the message: radiohost: stopped by Ctrl-C; the transmitter was put back to receive'
    failed=1
fi
if ! grep -qxF 'status: 1' <<<"$report"; then
    # Under qemu-i386, Wine crashes (SIGSEGV, status 139) while the process
    # exits after a console event: after radiohost has done all of the
    # above. Where Wine runs natively the status is 1.
    if grep -qxF 'status: 139' <<<"$report" &&
        [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" = enabled ]; then
        echo "note: status 139, Wine's crash at exit under qemu-i386, after the work was done"
    else
        echo 'expected the status 1'
        failed=1
    fi
fi
exit $failed
