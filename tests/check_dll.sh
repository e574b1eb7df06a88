#!/bin/sh
# radiodriver.dll: EntryPoint alone, undecorated, at ordinal 1; no import
# directory; no entry point; DYNAMIC_BASE and NX_COMPAT; only the sections
# that the linker script lays out, a resource directory among them; at most
# 8 KiB.
set -u
dll=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
. "$(dirname "$0")/report.sh"

headers=$("$objdump" -p "$dll") || fail_now "cannot read $dll"

echo "$headers" | grep -q '^Magic[[:space:]]*010b' || fail "not a 32-bit (PE32) image"
echo "$headers" | grep -q '^AddressOfEntryPoint[[:space:]]*00000000$' ||
    fail "has an entry point: code would run at load"
echo "$headers" | grep -q '^[[:space:]]*DYNAMIC_BASE$' || fail "DYNAMIC_BASE is not set"
echo "$headers" | grep -q '^[[:space:]]*NX_COMPAT$' || fail "NX_COMPAT is not set"
echo "$headers" | grep -q '^Entry 1 00000000 00000000 Import Directory' ||
    fail "has an import directory"
if echo "$headers" | grep -q 'DLL Name:'; then
    fail "imports DLLs: $(echo "$headers" | grep 'DLL Name:' | tr -s ' ')"
fi

exports=$(echo "$headers" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep '\[' | tail -n +2)
[ "$(echo "$exports" | wc -l)" -eq 1 ] || fail "exports more than one name: $exports"
echo "$exports" | grep -Eq '^[[:space:]]*\[ *0\] EntryPoint$' ||
    fail "EntryPoint is not the one export: $exports"
echo "$headers" | grep -q 'Ordinal Base 1$' || fail "export ordinals do not start at 1"
echo "$headers" | grep -Eq '^[[:space:]]*\[ *0\] \+base\[ *1\] [0-9a-f]+ Export RVA$' ||
    fail "ordinal 1 is not an exported function"

sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ {print $2}' | tr '\n' ' ')
for section in $sections; do
    case $section in
        .text | .rdata | .data | .bss | .edata | .reloc | .rsrc) ;;
        *) fail "has section $section, not in the linker script's layout (sections: $sections)" ;;
    esac
done
case " $sections" in *" .rsrc "*) ;; *) fail "has no resource section (sections: $sections)" ;; esac
echo "$headers" | grep -Eq '^Entry 2 [0-9a-f]*[1-9a-f][0-9a-f]* [0-9a-f]+ Resource Directory' ||
    fail "has no resource directory"

size=$(wc -c < "$dll")
[ "$size" -le 8192 ] || fail "is $size bytes, more than 8 KiB"

finish "$dll"
