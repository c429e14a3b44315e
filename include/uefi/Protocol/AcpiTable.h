// EFI_ACPI_TABLE_PROTOCOL (UEFI specification, section 20.2), EFI_ACPI_SDT_PROTOCOL (PI
// specification, volume 5) and the ACPI description header (ACPI specification, section 5.2.6).
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {0xffe06bdd, 0x6107, 0x46a6, {0x7b, 0xb2, 0x5a, 0x9c, 0x7e, 0xc5, 0x27, 0x5c}};
inline constexpr EFI_GUID EFI_ACPI_SDT_PROTOCOL_GUID = {0xeb97088e, 0xcfdf, 0x49c6, {0xbe, 0x4b, 0xd9, 0x06, 0xa5, 0xb2, 0x0e, 0x86}};
// The RSDP of ACPI 2.0 and later in the system table.
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
// The RSDP of ACPI 1.0 (revision 0, RSDT only).
inline constexpr EFI_GUID EFI_ACPI_10_TABLE_GUID = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

#pragma pack(push, 1)
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;  // of the whole table, header included
  UINT8 Revision;
  UINT8 Checksum;  // the byte sum of Length bytes is 0
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);

struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;  // "RSD PTR "
  UINT8 Checksum;    // of the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;  // 2 for ACPI 2.0 and later
  UINT32 RsdtAddress;
  UINT32 Length;  // 36
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;  // of all 36 bytes
  UINT8 Reserved[3];
};
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);
#pragma pack(pop)

using EFI_ACPI_SDT_HEADER = EFI_ACPI_DESCRIPTION_HEADER;
using EFI_ACPI_TABLE_VERSION = UINT32;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1 << 2;

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_STATUS(EFIAPI* InstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, const VOID* AcpiTableBuffer,
                                       UINTN AcpiTableBufferSize, UINTN* TableKey);
  EFI_STATUS(EFIAPI* UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);
};
static_assert(sizeof(EFI_ACPI_TABLE_PROTOCOL) == 16);
EFI_GUID_OF(EFI_ACPI_TABLE_PROTOCOL, EFI_ACPI_TABLE_PROTOCOL_GUID);

using EFI_ACPI_HANDLE = VOID*;
using EFI_ACPI_NOTIFICATION_FN = EFI_STATUS(EFIAPI*)(EFI_ACPI_SDT_HEADER* Table, EFI_ACPI_TABLE_VERSION Version,
                                                    UINTN TableKey);

struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  // Index counts the installed tables from 0; EFI_NOT_FOUND past the last.
  EFI_STATUS(EFIAPI* GetAcpiTable)(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                   UINTN* TableKey);
  EFI_STATUS(EFIAPI* RegisterNotify)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
  EFI_STATUS(EFIAPI* Open)(VOID* Buffer, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* OpenSdt)(UINTN TableKey, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* Close)(EFI_ACPI_HANDLE Handle);
  EFI_STATUS(EFIAPI* GetChild)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* GetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, UINT32* DataType, const VOID** Data,
                                UINTN* DataSize);
  EFI_STATUS(EFIAPI* SetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID* Data, UINTN DataSize);
  EFI_STATUS(EFIAPI* FindPath)(EFI_ACPI_HANDLE HandleIn, VOID* AcpiPath, EFI_ACPI_HANDLE* HandleOut);
};
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80);
EFI_GUID_OF(EFI_ACPI_SDT_PROTOCOL, EFI_ACPI_SDT_PROTOCOL_GUID);
