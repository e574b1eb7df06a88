/* Section layout of radiodriver.dll: code, constants, state, exports, base
   relocations and the version resource, and nothing else. The DLL imports nothing, so it has
   no import directory at all. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ : { *(.text .text.*) }
  .rdata BLOCK(__section_alignment__) : { *(.rdata .rdata.* .rodata .rodata.*) }
  .data BLOCK(__section_alignment__) : { *(.data .data.*) }
  .bss BLOCK(__section_alignment__) : { *(.bss .bss.* COMMON) }
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  .rsrc BLOCK(__section_alignment__) : { *(.rsrc) *(SORT(.rsrc$*)) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.debug*) *(.drectve) }
}
