/* The whole flash image as one link: volumes are included as data at their slots, the SEC code
   in the top 64 KiB, the reset vector in the last 16 bytes. The SEC runs from flash, so it
   must have no writable data. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(ResetVector)

SECTIONS
{
  /* The trailing byte keeps the section present, so the image always starts at the flash base. */
  . = 0xFFC00000;
  .dxe_fv : { KEEP(*(.dxe_fv)) BYTE(0xFF) }
  ASSERT(SIZEOF(.dxe_fv) <= 0x300000, "driver-stage volume larger than its slot")
  . = 0xFFF00000;
  .boot_fv : { KEEP(*(.boot_fv)) }
  ASSERT(SIZEOF(.boot_fv) <= 0xE0000, "boot volume larger than its slot")
  . = 0xFFFF0000;
  .text : { *(.text16) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.* .data.rel.ro .data.rel.ro.* .got .got.plt) }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the SEC runs from flash and cannot have writable data")
  . = 0xFFFFFFF0;
  .resetvec : { KEEP(*(.resetvec)) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.rela.*) *(.dynamic) *(.dynsym) *(.dynstr) *(.interp) *(.hash) *(.gnu.hash) }
}
