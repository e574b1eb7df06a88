#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows unit program that starts a thread of its own, under Wine:
#
#   threaded_windows_test.sh PROGRAM COMMAND...
#
# COMMAND runs PROGRAM (the session's run). Under qemu-i386 a second thread
# of a 32-bit Wine process breaks down (wine_ctrl_c.sh says how): there the
# program is skipped, and says so; the win64 stage runs it natively on
# every machine.
set -euo pipefail
. "$(dirname "$0")/../report.sh"
. "$(dirname "$0")/wine_ctrl_c.sh"
if [ $# -lt 2 ]; then
    echo "usage: threaded_windows_test.sh PROGRAM COMMAND..." >&2
    exit 2
fi
program=$1
shift

machine=$(pe_machine "$program") || fail_now "cannot read the PE header of $program"
if [ "$machine" = 014c ] &&
    [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" = enabled ]; then
    skip "$(basename "$program") starts a thread, which qemu-i386 breaks in this 32-bit program's Wine; the win64 stage runs it natively"
fi
exec "$@"
