// EFI_SIMPLE_POINTER_PROTOCOL (UEFI specification, section 12.5).
#pragma once

#include "uefi/Base.h"

struct EFI_SIMPLE_POINTER_STATE {
  INT32 RelativeMovementX;
  INT32 RelativeMovementY;
  INT32 RelativeMovementZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_STATE) == 16);

// Counts per millimetre of each axis; 0 when the device does not report that axis.
struct EFI_SIMPLE_POINTER_MODE {
  UINT64 ResolutionX;
  UINT64 ResolutionY;
  UINT64 ResolutionZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_MODE) == 32);

struct EFI_SIMPLE_POINTER_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_POINTER_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // EFI_NOT_READY when nothing moved and no button changed since the last call.
  EFI_STATUS(EFIAPI* GetState)(EFI_SIMPLE_POINTER_PROTOCOL* This, EFI_SIMPLE_POINTER_STATE* State);
  EFI_EVENT WaitForInput;
  EFI_SIMPLE_POINTER_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_PROTOCOL) == 32);
static_assert(offsetof(EFI_SIMPLE_POINTER_PROTOCOL, Mode) == 24);

inline constexpr EFI_GUID EFI_SIMPLE_POINTER_PROTOCOL_GUID = {
    0x31878c87, 0x0b75, 0x11d5, {0x9a, 0x4f, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
EFI_GUID_OF(EFI_SIMPLE_POINTER_PROTOCOL, EFI_SIMPLE_POINTER_PROTOCOL_GUID);
