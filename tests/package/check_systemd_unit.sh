#!/bin/sh
# SPDX-License-Identifier: MIT
# radiohost's systemd unit as systemd reads it, offline: `systemd-analyze
# verify` on two instances (a plain device and a by-id path below /dev,
# escaped) must be silent, and `systemd-analyze security --offline=yes` must
# find its exposure no higher than EXPOSURE_LIMIT, with the instance's device
# alone allowed. The unit names /usr/bin/radiohost, which verify wants to
# exist: a copy in WORK_DIR names the built RADIOHOST instead, and its man
# page is found in WORK_DIR (Documentation=). Nothing is installed, loaded or
# started on this machine.
#
#   check_systemd_unit.sh UNIT RADIOHOST MAN_PAGE WORK_DIR
set -eu
unit=$1
radiohost=$2
man_page=$3
work=$4
. "$(dirname "$0")/../report.sh"

# In tenths, as --threshold takes it: 2.0. Today's exposure is 1.5 (systemd
# 252); a hardening setting lost or weakened raises it past this.
EXPOSURE_LIMIT=20

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
command -v systemd-escape >/dev/null || skip "systemd-escape is not installed"

rm -rf "$work"
mkdir -p "$work/units" "$work/man/man1"
name=$(basename "$unit")
# shellcheck disable=SC2016 # the unit's own variable, not the shell's
exec_start='ExecStart=/usr/bin/radiohost serve --port /dev/%I $RADIOHOST_SERVE_OPTIONS'
grep -qxF "$exec_start" "$unit" || fail_now "$name does not say: $exec_start"
sed "s|^ExecStart=/usr/bin/radiohost |ExecStart=$radiohost |" "$unit" >"$work/units/$name"
cp "$man_page" "$work/man/man1/radiohost.1"
# Documentation= is looked up with man, where there is one.
man_check=
command -v man >/dev/null || man_check=--man=no

# A tty the kernel names, and a stable path through udev's by-id links.
by_id=serial/by-id/usb-Example_Serial_Adapter_A10K1ABC-if00-port0
for device in ttyUSB0 "$by_id"; do
    instance=$(systemd-escape --template="$name" "$device")
    # verify warns of an unknown or misspelt setting and still succeeds:
    # any word from it is a failure.
    if ! (cd "$work/units" && MANPATH="$work/man" systemd-analyze verify $man_check "./$instance") \
        >"$work/verify.txt" 2>&1 || [ -s "$work/verify.txt" ]; then
        cat "$work/verify.txt"
        fail "systemd-analyze verify $instance was not silent"
    fi

    (cd "$work/units" && systemd-analyze security --offline=yes --threshold="$EXPOSURE_LIMIT" \
        "./$instance") >"$work/security.txt" 2>&1 ||
        { cat "$work/security.txt"; fail "$instance is more exposed than $EXPOSURE_LIMIT tenths"; }
    grep 'Overall exposure level' "$work/security.txt" || true
    devices=$(sed -n 's/.*device ACL with some special devices: \(.*[^ ]\)  *[0-9.]*$/\1/p' "$work/security.txt")
    [ "$devices" = "/dev/$device:rw" ] ||
        fail "$instance allows the devices '$devices', expected /dev/$device:rw"
done

finish "the systemd unit $name"
