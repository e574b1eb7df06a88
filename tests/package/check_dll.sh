#!/bin/sh
# SPDX-License-Identifier: MIT
# radiodriver.dll for the given architecture (x86: 32-bit PE32, machine
# 0x14c; x64: PE32+, machine 0x8664): EntryPoint alone, undecorated, at
# ordinal 1; no import directory; no entry point; exactly DYNAMIC_BASE and
# NX_COMPAT (and HIGH_ENTROPY_VA on x64); movable by the loader; only the
# sections that the linker script lays out, a resource directory among them;
# at most 8 KiB. On x64 the exception directory gives unwind data for every
# function that calls out, EntryPoint among them.
#
#   check_dll.sh DLL x86|x64
set -u
if [ $# -ne 2 ]; then
    echo "usage: check_dll.sh DLL x86|x64" >&2
    exit 2
fi
dll=$1
architecture=$2
case $architecture in
    x86)
        machine=014c magic=010b format=PE32 dll_characteristics=00000140
        sections_allowed=".text .rdata .data .bss .edata .reloc .rsrc"
        default_objdump=i686-w64-mingw32-objdump
        ;;
    x64)
        machine=8664 magic=020b format=PE32+ dll_characteristics=00000160
        sections_allowed=".text .rdata .xdata .pdata .data .bss .edata .reloc .rsrc"
        default_objdump=x86_64-w64-mingw32-objdump
        ;;
    *)
        echo "check_dll.sh: unknown architecture $architecture (x86 or x64)" >&2
        exit 2
        ;;
esac
objdump=${OBJDUMP:-$default_objdump}
. "$(dirname "$0")/../report.sh"

# The COFF header's machine field, read from the file itself: the PE header
# starts where the 32-bit little-endian number at byte 60 says.
[ -r "$dll" ] || fail_now "cannot read $dll"
pe_offset=$(od -An -tu4 -j60 -N4 "$dll" | tr -d ' ')
[ -n "$pe_offset" ] || fail_now "$dll is no PE file"
found_machine=$(od -An -tx1 -j$((pe_offset + 4)) -N2 "$dll" | awk '{print $2 $1}')
signature=$(od -An -tx1 -j"$pe_offset" -N4 "$dll" | tr -d ' ')
[ "$signature" = 50450000 ] || fail_now "no PE signature at byte $pe_offset"
[ "$found_machine" = "$machine" ] ||
    fail_now "is built for machine 0x$found_machine, not $architecture (0x$machine)"

headers=$("$objdump" -p "$dll") || fail_now "cannot read $dll"

echo "$headers" | grep -q "^Magic[[:space:]]*$magic" || fail "not a $format image"

echo "$headers" | grep -q '^AddressOfEntryPoint[[:space:]]*0*$' ||
    fail "has an entry point: code would run at load"
echo "$headers" | grep -q "^DllCharacteristics[[:space:]]*$dll_characteristics$" ||
    fail "DllCharacteristics are not $dll_characteristics: $(echo "$headers" |
        sed -n '/^DllCharacteristics/,/^SizeOfStack/p' | sed '$d' | tr -s '[:space:]' ' ')"
# Bit 0 of the COFF characteristics, relocations stripped, would pin the DLL
# to its preferred base: a host that has that address in use cannot load it.
characteristics=$(echo "$headers" | sed -n 's/^Characteristics 0x\([0-9a-f]*\)$/\1/p')
[ -n "$characteristics" ] || fail_now "cannot read the characteristics of $dll"
[ $((0x$characteristics & 0x1)) -eq 0 ] || fail "its relocations are stripped: it cannot be moved"
[ $((0x$characteristics & 0x2000)) -ne 0 ] || fail "is not marked a DLL"

echo "$headers" | grep -Eq '^Entry 1 0+ 0+ Import Directory' || fail "has an import directory"
if echo "$headers" | grep -q 'DLL Name:'; then
    fail "imports DLLs: $(echo "$headers" | grep 'DLL Name:' | tr -s ' ')"
fi

exports=$(echo "$headers" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep '\[' | tail -n +2)
[ "$(echo "$exports" | wc -l)" -eq 1 ] || fail "exports more than one name: $exports"
echo "$exports" | grep -Eq '^[[:space:]]*\[ *0\] EntryPoint$' ||
    fail "EntryPoint is not the one export: $exports"
echo "$headers" | grep -q 'Ordinal Base 1$' || fail "export ordinals do not start at 1"
entry_rva=$(echo "$headers" |
    sed -n 's/^[[:space:]]*\[ *0\] +base\[ *1\] \([0-9a-f]*\) Export RVA$/\1/p')
[ -n "$entry_rva" ] || fail "ordinal 1 is not an exported function"

# Name, size and address of each section.
section_table=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ {print $2, $3, $4}')
sections=$(echo "$section_table" | awk '{print $1}' | tr '\n' ' ')
for section in $sections; do
    case " $sections_allowed " in
        *" $section "*) ;;
        *) fail "has section $section, not in the linker script's layout (sections: $sections)" ;;
    esac
done
case " $sections" in *" .rsrc "*) ;; *) fail "has no resource section (sections: $sections)" ;; esac
echo "$headers" | grep -Eq '^Entry 2 [0-9a-f]*[1-9a-f][0-9a-f]* [0-9a-f]+ Resource Directory' ||
    fail "has no resource directory"

# x64: a return address inside a function without unwind data stops the
# system's unwinder, so a host's exception raised in a callback, or a
# debugger's stack walk, cannot pass through the driver. Every call site and
# EntryPoint itself must lie in a function of the exception directory, whose
# unwind data lies in .xdata.
check_unwind_data() {
    echo "$headers" | grep -Eq '^Entry 3 [0-9a-f]*[1-9a-f][0-9a-f]* [0-9a-f]+ Exception Directory' ||
        { fail "has no exception directory (.pdata): no unwind data"; return; }
    image_base=$(echo "$headers" | sed -n 's/^ImageBase[[:space:]]*\([0-9a-f]*\)$/\1/p')
    xdata_size=$(echo "$section_table" | awk '$1 == ".xdata" {print $2}')
    xdata=$(echo "$section_table" | awk '$1 == ".xdata" {print $3}')
    [ -n "$xdata" ] || { fail "has no .xdata section: no unwind data"; return; }
    # BeginAddress EndAddress UnwindData, as addresses in the image.
    functions=$(echo "$headers" |
        sed -n '/^The Function Table/,/^$/s/^ *[0-9a-f]*:[[:space:]]*\([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\)$/\1 \2 \3/p')
    [ -n "$functions" ] || { fail "its exception directory lists no function"; return; }
    while read -r begin end unwind; do
        if [ $((0x$unwind)) -lt $((0x$xdata)) ] || [ $((0x$unwind)) -ge $((0x$xdata + 0x$xdata_size)) ]; then
            fail "the unwind data of 0x$begin-0x$end lies outside .xdata"
        fi
    done <<EOF
$functions
EOF
    calls=$("$objdump" -d "$dll" | awk '/\tcall/ {sub(":", "", $1); print $1}')
    entry_address=${entry_rva:+$(printf '%x' $((0x$image_base + 0x$entry_rva)))}
    for address in $entry_address $calls; do
        covered=no
        while read -r begin end unwind; do
            [ $((0x$address)) -ge $((0x$begin)) ] && [ $((0x$address)) -lt $((0x$end)) ] && covered=yes
        done <<EOF
$functions
EOF
        [ $covered = yes ] || fail "0x$address lies in no function of the exception directory"
    done
}
[ "$architecture" = x64 ] && check_unwind_data

size=$(wc -c < "$dll")
[ "$size" -le 8192 ] || fail "is $size bytes, more than 8 KiB"

finish "$dll ($architecture)"
