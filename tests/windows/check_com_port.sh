#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command that drives the serial port at LINK, a pseudo-terminal set up
# by pty_capture, and compares the command's standard output, followed by
# pty_capture's report (status, bytes on the line, line settings), with
# EXPECTED_FILE, exactly:
#
#   check_com_port.sh PTY_CAPTURE LINK EXPECTED_FILE [--input SCRIPT_FILE] -- COMMAND [ARGS...]
#
# The command's standard input is SCRIPT_FILE (default: none). Carriage
# returns are dropped first: Windows programs end their lines with CR LF.
set -euo pipefail
. "$(dirname "$0")/../report.sh"

usage() {
    echo "usage: check_com_port.sh PTY_CAPTURE LINK EXPECTED_FILE [--input SCRIPT_FILE] -- COMMAND [ARGS...]" >&2
    exit 2
}

[ $# -ge 5 ] || usage
capture=$1 link=$2 expected=$3
shift 3
input=/dev/null
if [ "$1" = --input ]; then
    input=$2
    shift 2
fi
if [ "${1-}" != -- ] || [ $# -lt 2 ]; then usage; fi
shift
if [ ! -r "$input" ]; then
    fail_now "cannot read the input script $input: no such readable file"
fi

actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
status=0
"$capture" --timeout 300 "$link" -- "$@" <"$input" | tr -d '\r' >"$actual" || status=$?
if [ $status -ne 0 ]; then
    cat "$actual"
    fail_now "pty_capture exited with status $status; its output is above"
fi
if ! difference=$(diff -u --label expected --label actual "$expected" "$actual"); then
    echo "--- expected:"
    cat "$expected"
    echo "--- actual:"
    cat "$actual"
    echo "--- difference:"
    echo "$difference"
    fail_now "the output differs from $expected"
fi
finish "the output is $expected"
