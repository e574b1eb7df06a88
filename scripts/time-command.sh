#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A compiler and linker launcher for scripts/unit-times.sh: runs the command
# it is given and appends one line to $RADIODRIVER_TIMES_LOG, the CPU
# seconds (user and system, the command and its children) then what was
# made: the source a compile reads, or "link FILE" for a link. CPU time,
# rather than wall time, stays the same whatever else the machine runs.
set -uo pipefail

what=""
output=""
previous=""
for argument in "$@"; do
    case "$previous" in
        -c) what=$argument ;;
        -o) output=$argument ;;
    esac
    previous=$argument
done
[ -n "$what" ] || what="link ${output##*/}"

# The time keyword reports on the group's standard error, a file of its
# own; the command's own goes where it went.
report=$(mktemp)
TIMEFORMAT='%3U %3S'
{ time "$@" 2>&4; } 4>&2 2>"$report"
status=$?
awk -v what="$what" '{ printf "%.2f\t%s\n", $1 + $2, what }' "$report" >>"${RADIODRIVER_TIMES_LOG:?}"
rm -f "$report"
exit $status
