// Where the bench machine's security phase puts things: flash slots and fixed RAM ranges.
// Included by the assembly too, so plain defines only.
#pragma once

// The flash image sits just below 4 GiB; QEMU maps a -bios file there.
#define SEC_FLASH_SIZE 0x00400000
#define SEC_FLASH_BASE (0x100000000 - SEC_FLASH_SIZE)

// Flash slots. The driver-stage volume is optional; the SEC code owns the top 64 KiB so the
// 16-bit entry is reachable from the reset segment (CS base 0xFFFF0000).
#define SEC_FLASH_DXE_FV 0xFFC00000
#define SEC_FLASH_DXE_FV_MAX 0x00300000
#define SEC_FLASH_BOOT_FV 0xFFF00000
#define SEC_FLASH_BOOT_FV_MAX 0x000E0000
#define SEC_FLASH_CODE 0xFFFF0000

// RAM is present from reset on QEMU, so these are plain memory, not cache-as-RAM.
#define SEC_PAGE_TABLES 0x00800000    // PML4, PDPT, four directories of 2 MiB pages
#define SEC_PAGE_TABLES_SIZE 0x6000
#define SEC_IDT_PAGE 0x00807000
#define SEC_SERVICES_SLOT 0x00807008  // the 8 bytes below the IDT
#define SEC_IDT 0x00807010
#define SEC_IDT_GATES 32
#define SEC_TEMP_RAM 0x00810000
#define SEC_TEMP_RAM_SIZE 0x10000
#define SEC_STACK SEC_TEMP_RAM         // the lower half; the core's heap takes the upper half
#define SEC_STACK_SIZE 0x8000
#define SEC_PEI_TEMP_RAM (SEC_TEMP_RAM + SEC_STACK_SIZE)
#define SEC_PEI_TEMP_RAM_SIZE (SEC_TEMP_RAM_SIZE - SEC_STACK_SIZE)
#define SEC_BOOT_FV 0x00820000         // the boot volume's copy; modules may run in place there
#define SEC_DXE_FV 0x00900000
#define SEC_CORE_IMAGE 0x00700000      // where a core that cannot run in place is loaded
#define SEC_CORE_IMAGE_MAX 0x00100000

// isa-debug-exit values; QEMU exits with (value << 1) | 1.
#define SEC_EXIT_STUB 0x10       // no boot volume: the SEC ran to its stub entry
#define SEC_EXIT_CORE_STOP 0x20  // the core reported an unrecovered error and stopped
#define SEC_EXIT_NO_CORE 0x30    // a boot volume without a usable core
#define SEC_EXIT_CORE_RETURN 0x31
#define SEC_EXIT_EXCEPTION 0x7E
#define SEC_EXIT_DXE_IPL 0x40    // the bench DXE IPL stand-in reached: the pre-memory stage is done
#define SEC_EXIT_SMBIOS_CAPTURE 0x50  // the SMBIOS capture flash printed fw_cfg's SMBIOS files
#define SEC_EXIT_PCI_CAPTURE 0x51     // the PCI capture flash printed every function's space

// What the bench memory module installs as permanent memory (the machine has 256 MiB).
#define SEC_BENCH_MEMORY 0x01000000
#define SEC_BENCH_MEMORY_SIZE 0x02000000

#define SEC_DEBUG_PORT 0x402
#define SEC_COM1 0x3F8
#define SEC_EXIT_PORT 0xF4
