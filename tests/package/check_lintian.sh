#!/bin/sh
# SPDX-License-Identifier: MIT
# Debian's package checker on the .deb that CPack made from this build
# (make_deb.sh, in DEB_DIR), as a packager runs it: any error or warning
# fails, unless the package itself overrides it
# (usr/share/lintian/overrides/radiodriver, each with its reason).
# lintian's whole report is printed on a failure.
#
#   check_lintian.sh DEB_DIR WORK_DIR
set -eu
made=$1
work=$2
. "$(dirname "$0")/../report.sh"
. "$(dirname "$0")/package_deb.sh"

command -v lintian >/dev/null ||
    fail_now "lintian is not installed: sudo apt-get install -y lintian (scripts/setup.sh installs it)"

made_deb "$made"
rm -rf "$work"
mkdir -p "$work"

# --fail-on error,warning: the exit status says whether anything that is not
# overridden is left (with --show-overrides the overridden tags would count
# too, so they are listed only when something failed).
if ! lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1; then
    lintian --show-overrides "$deb" 2>&1
    fail_now "lintian found errors or warnings in $(basename "$deb")"
fi
# Belt and braces: an E: or W: line is a failure whatever the exit status.
if grep -q '^[EW]: ' "$work/lintian.txt"; then
    cat "$work/lintian.txt"
    fail_now "lintian reported errors or warnings in $(basename "$deb")"
fi

finish "lintian on $(basename "$deb")"
