#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qemu's user-mode emulator for 32-bit x86 programs, through the kernel's
# binfmt_misc, which Wine's 32-bit loader needs where the kernel runs no
# 32-bit x86 code itself. Run as root.
#
#   i386-emulation.sh register        for good, under this project's name:
#                                     what scripts/setup.sh does where the
#                                     kernel cannot run the programs itself
#   i386-emulation.sh force STATE     for one test run, even where the kernel
#                                     runs 32-bit code (binfmt_misc handlers
#                                     come before its own ELF loader), so
#                                     that a machine of either kind can try
#                                     the other's 32-bit stage; writes to
#                                     the file STATE what it changed
#   i386-emulation.sh restore STATE   takes back what force changed, and only
#                                     that, then removes STATE
#
# Needs the packages qemu-user-static and binfmt-support (setup.sh installs
# them). Undo a registration by hand with
#   update-binfmts --package radiodriver --remove qemu-i386 /usr/bin/qemu-i386-static
set -euo pipefail

EMULATOR=/usr/bin/qemu-i386-static
ENTRY=qemu-i386
MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
BINFMT=/proc/sys/fs/binfmt_misc

usage() {
    echo "usage: i386-emulation.sh register | force STATE | restore STATE" >&2
    exit 2
}

say() { echo "i386-emulation: $*"; }

known() { update-binfmts --display "$ENTRY" 2>/dev/null | grep -q "^$ENTRY "; }
# The kernel's own view: the entry's file exists and its first line says so.
active() { [ "$(head -n 1 "$BINFMT/$ENTRY" 2>/dev/null)" = enabled ]; }
mounted() { [ -e "$BINFMT/register" ]; }

register() {
    update-binfmts --package radiodriver --install "$ENTRY" "$EMULATOR" \
        --magic "$MAGIC" --mask "$MASK" --fix-binary yes
}

# Makes the entry active and prints, one word a line, what that changed:
# "mounted" (binfmt_misc), "registered" (the entry is new) or "enabled".
activate() {
    if ! mounted; then
        mount -t binfmt_misc binfmt_misc "$BINFMT"
        echo mounted
    fi
    if ! known; then
        register >&2
        echo registered
    elif ! active; then
        update-binfmts --enable "$ENTRY" >&2
        echo enabled
    fi
    active
}

case "${1:-}" in
    register)
        [ $# -eq 1 ] || usage
        if known; then
            say "enabling the registered $ENTRY for 32-bit x86 programs"
            update-binfmts --enable "$ENTRY"
        else
            say "registering $EMULATOR for 32-bit x86 programs with update-binfmts"
            say "(undo: update-binfmts --package radiodriver --remove $ENTRY $EMULATOR)"
            register
        fi
        ;;
    force)
        [ $# -eq 2 ] || usage
        state=$2
        changes=$(activate) || {
            say "cannot make $EMULATOR run 32-bit x86 programs" >&2
            exit 1
        }
        if [ -n "$changes" ]; then printf '%s\n' $changes; fi >"$state"
        if [ -n "$changes" ]; then
            say "32-bit x86 programs run under $EMULATOR for this run ($(echo $changes | sed 's/ /, /g') here; taken back at its end)"
        else
            say "32-bit x86 programs already run under $EMULATOR here; nothing changed"
        fi
        ;;
    restore)
        [ $# -eq 2 ] || usage
        state=$2
        [ -f "$state" ] || exit 0
        # The reverse of the order in which they were made.
        if grep -qx registered "$state"; then
            update-binfmts --package radiodriver --remove "$ENTRY" "$EMULATOR"
            say "the registration of $ENTRY is taken back"
        elif grep -qx enabled "$state"; then
            update-binfmts --disable "$ENTRY"
            say "$ENTRY is disabled again"
        fi
        if grep -qx mounted "$state"; then
            umount "$BINFMT"
            say "binfmt_misc is unmounted again"
        fi
        rm -f "$state"
        ;;
    *) usage ;;
esac
