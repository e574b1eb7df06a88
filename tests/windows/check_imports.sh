#!/bin/sh
# SPDX-License-Identifier: MIT
# A Windows program that runs as it is on any Windows of its architecture: a
# console program for 32-bit x86 (x86, the default) or for x64 whose import
# table names only DLLs that every Windows has, so no compiler runtime
# (libstdc++, libgcc, winpthread) has to lie beside it.
#   check_imports.sh OBJDUMP PROGRAM.exe [x86|x64]
set -eu
objdump=$1
program=$2
arch=${3:-x86}
. "$(dirname "$0")/../report.sh"
# ws2_32 and mswsock are Windows' own sockets, for the server and its client.
system_dlls="kernel32.dll msvcrt.dll user32.dll advapi32.dll ntdll.dll ws2_32.dll mswsock.dll"
case "$arch" in
    x86) format=pei-i386 description="a 32-bit x86 program" ;;
    x64) format=pei-x86-64 description="an x64 program" ;;
    *)
        echo "usage: check_imports.sh OBJDUMP PROGRAM.exe [x86|x64]" >&2
        exit 2
        ;;
esac

headers=$("$objdump" -p "$program")
printf '%s\n' "$headers" | grep -q "file format $format\$" || {
    fail "$program: not $description"
}
printf '%s\n' "$headers" | grep -Eq "^Subsystem[[:space:]]+0*3[[:space:]]" || {
    fail "$program: not a console program (Subsystem 3)"
}
imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
if [ -z "$imports" ]; then
    fail "$program: no import table found"
fi
for dll in $imports; do
    lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
    case " $system_dlls " in
        *" $lower "*) echo "imports $dll: a system DLL" ;;
        *)
            fail "$program imports $dll, which is not a system DLL"
            ;;
    esac
done
finish "$program imports only system DLLs"
