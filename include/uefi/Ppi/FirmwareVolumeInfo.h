// The firmware-volume information PPIs (PI volume 1) through which a module tells the
// pre-memory core about a volume to dispatch, and the file-system format GUIDs they carry.
#pragma once

#include "uefi/Pi/FirmwareVolume.h"

struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
  EFI_GUID FvFormat;
  VOID* FvInfo;
  UINT32 FvInfoSize;
  EFI_GUID* ParentFvName;    // NULL when the volume has no parent
  EFI_GUID* ParentFileName;  // NULL when the volume has no parent
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 48 && offsetof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFvName) == 32);

struct EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI {
  EFI_GUID FvFormat;
  VOID* FvInfo;
  UINT32 FvInfoSize;
  EFI_GUID* ParentFvName;
  EFI_GUID* ParentFileName;
  UINT32 AuthenticationStatus;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) == 56 &&
              offsetof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, AuthenticationStatus) == 48);

inline constexpr EFI_GUID EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID = {0x49edb1c1, 0xbf21, 0x4761, {0xbb, 0x12, 0xeb, 0x00, 0x31, 0xaa, 0xbb, 0x39}};
inline constexpr EFI_GUID EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID = {0xea7ca24b, 0xded5, 0x4dad, {0xa3, 0x89, 0xbf, 0x82, 0x7e, 0x8f, 0x9b, 0x38}};
EFI_GUID_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID);
EFI_GUID_OF(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID);
