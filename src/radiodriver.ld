/* SPDX-License-Identifier: MIT */
/* Section layout of radiodriver.dll: code, constants, on x64 the unwind data (.xdata, and
   .pdata, the exception directory, which covers every function), state, exports, base
   relocations and the version resource, and nothing else. The DLL imports nothing, so it has
   no import directory at all. 32-bit x86 has no unwind data, and empty sections are left out. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ : { *(.text .text.*) }
  .rdata BLOCK(__section_alignment__) : { *(.rdata .rdata.* .rodata .rodata.*) }
  .xdata BLOCK(__section_alignment__) : { *(.xdata .xdata.*) }
  .pdata BLOCK(__section_alignment__) : { *(.pdata .pdata.*) }
  .data BLOCK(__section_alignment__) : { *(.data .data.*) }
  .bss BLOCK(__section_alignment__) : { *(.bss .bss.* COMMON) }
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  .rsrc BLOCK(__section_alignment__) : { *(.rsrc) *(SORT(.rsrc$*)) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.debug*) *(.drectve) }
}
