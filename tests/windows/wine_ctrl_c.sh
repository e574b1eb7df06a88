# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that send Ctrl-C (SIGINT, which Wine turns into the
# console's Ctrl-C event) to a Windows program under Wine, after report.sh:
#
#   ctrl_c_is_reliable PROGRAM              true where Ctrl-C can be tested
#   skip_unless_ctrl_c_is_reliable PROGRAM  skips the test where it cannot
#
# Wine delivers the console's Ctrl-C on a thread it starts for it, and under
# qemu-i386 a second thread of a 32-bit Wine process breaks down (an illegal
# instruction reported at an ordinary store, a failed assertion in Wine's
# locking, a lost connection to wineserver, a hang): the emulator's limit,
# not the program's. Ctrl-C is tested where Wine runs the program natively:
# a 64-bit program always (the win64 stage runs the same tests), a 32-bit one
# where the kernel runs 32-bit code itself and RADIODRIVER_EMULATE_I386 does
# not force qemu-i386; elsewhere these tests say plainly that they did not
# run.

# The machine a Windows program is built for: the PE header's Machine field
# (014c for 32-bit x86, 8664 for x64), at the offset that 0x3c holds, plus 4.
pe_machine() {
    local header
    header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
    od -An -tx2 -j $((header + 4)) -N 2 "$1" | tr -d ' '
}

ctrl_c_is_reliable() {
    local machine
    machine=$(pe_machine "$1") || fail_now "cannot read the PE header of $1"
    case "$machine" in
        8664) return 0 ;;
        014c) [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" != enabled ] ;;
        *) fail_now "$1: not a 32-bit x86 or x64 program (PE machine $machine)" ;;
    esac
}

skip_unless_ctrl_c_is_reliable() {
    ctrl_c_is_reliable "$1" ||
        skip "Ctrl-C: this 32-bit program's Wine runs under qemu-i386 here, which breaks the thread Wine delivers Ctrl-C on; the win64 stage runs this test natively"
}
