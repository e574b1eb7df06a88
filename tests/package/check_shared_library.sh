#!/bin/sh
# SPDX-License-Identifier: MIT
# libradiodriver.so exports EntryPoint and nothing else, and needs nothing:
# no NEEDED library, no undefined symbol.
set -u
library=$1
. "$(dirname "$0")/../report.sh"

exported=$(nm -D --defined-only "$library" | awk '{print $3}')
[ "$exported" = "EntryPoint" ] || fail "dynamic symbols are [$exported], expected only EntryPoint"
nm -D "$library" | grep -q ' T EntryPoint$' || fail "EntryPoint is not a defined function"

undefined=$(nm -D --undefined-only "$library")
[ -z "$undefined" ] || fail "undefined symbols: $undefined"

needed=$(readelf -d "$library" | grep NEEDED)
[ -z "$needed" ] || fail "needs libraries: $needed"

finish "$library"
