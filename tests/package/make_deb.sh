#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the .deb that CPack makes from this build, once, for every check of
# the package (CTest fixture debian_package): each check then reads the one
# file rather than making its own.
#
#   make_deb.sh BUILD_DIR WORK_DIR
set -eu
build=$1
work=$2
. "$(dirname "$0")/../report.sh"
. "$(dirname "$0")/package_deb.sh"

package_deb "$build" "$work"
finish "made $(basename "$deb")"
