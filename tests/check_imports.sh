#!/bin/sh
# A Windows program that runs as it is on any Windows: a 32-bit x86 console
# program whose import table names only DLLs that every Windows has, so no
# compiler runtime (libstdc++, libgcc, winpthread) has to lie beside it.
#   check_imports.sh OBJDUMP PROGRAM.exe
set -eu
objdump=$1
program=$2
. "$(dirname "$0")/report.sh"
system_dlls="kernel32.dll msvcrt.dll user32.dll advapi32.dll ntdll.dll"

headers=$("$objdump" -p "$program")
printf '%s\n' "$headers" | grep -q "^architecture: i386" ||
    printf '%s\n' "$headers" | grep -q "file format pei-i386" || {
    fail "$program: not a 32-bit x86 program"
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
