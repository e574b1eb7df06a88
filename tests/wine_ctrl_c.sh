# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that send Ctrl-C (SIGINT, which Wine turns into the
# console's Ctrl-C event) to a Windows program under Wine, after report.sh:
#
#   skip_unless_ctrl_c_is_reliable PROGRAM
#
# Under qemu-i386, Wine's own handling of the signal breaks down in about
# half the runs, inside Wine, before any Windows code sees the Ctrl-C (a
# failed assertion in its locking, a lost connection to wineserver, a crash
# at exit); a console event raised from inside Wine fares no better. These
# tests run where Wine runs the program natively: a 64-bit program always,
# a 32-bit one where the kernel runs 32-bit code itself; elsewhere they say
# plainly that they did not run.

# The machine a Windows program is built for: the PE header's Machine field
# (014c for 32-bit x86, 8664 for x64), at the offset that 0x3c holds, plus 4.
pe_machine() {
    local header
    header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
    od -An -tx2 -j $((header + 4)) -N 2 "$1" | tr -d ' '
}

skip_unless_ctrl_c_is_reliable() {
    local machine
    machine=$(pe_machine "$1") || fail_now "cannot read the PE header of $1"
    case "$machine" in
        8664) ;;
        014c)
            if [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" = enabled ]; then
                skip "this 32-bit program's Wine runs under qemu-i386 here, where its signal handling is unreliable"
            fi
            ;;
        *) fail_now "$1: not a 32-bit x86 or x64 program (PE machine $machine)" ;;
    esac
}
