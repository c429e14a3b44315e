// EFI_DRIVER_HEALTH_PROTOCOL (UEFI specification, "Driver Health Protocol"): a driver's account
// of the controllers it manages, and their repair.
#pragma once

#include "uefi/Hii.h"

using EFI_DRIVER_HEALTH_STATUS = UINT32;
// Plain UINT32 constants fix the width the driver writes through HealthStatus, and a value outside
// this list can still be held and compared.
inline constexpr EFI_DRIVER_HEALTH_STATUS EfiDriverHealthStatusHealthy = 0;
inline constexpr EFI_DRIVER_HEALTH_STATUS EfiDriverHealthStatusRepairRequired = 1;
inline constexpr EFI_DRIVER_HEALTH_STATUS EfiDriverHealthStatusConfigurationRequired = 2;
inline constexpr EFI_DRIVER_HEALTH_STATUS EfiDriverHealthStatusFailed = 3;
inline constexpr EFI_DRIVER_HEALTH_STATUS EfiDriverHealthStatusReconnectRequired = 4;
inline constexpr EFI_DRIVER_HEALTH_STATUS EfiDriverHealthStatusRebootRequired = 5;

// The 2-byte StringId is followed by 6 bytes of padding, so MessageCode lies at 16 and the list
// advances by 24 bytes. The string is looked up in the package list of its own HiiHandle.
struct EFI_DRIVER_HEALTH_HII_MESSAGE {
  EFI_HII_HANDLE HiiHandle;  // NULL ends a list
  EFI_STRING_ID StringId;
  UINT64 MessageCode;
};
static_assert(sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE) == 24);

using EFI_DRIVER_HEALTH_REPAIR_NOTIFY = EFI_STATUS(EFIAPI*)(UINTN Value, UINTN Limit);

struct EFI_DRIVER_HEALTH_PROTOCOL {
  // A NULL ControllerHandle asks for the combined health of everything the driver manages, and a
  // NULL ChildHandle for the controller itself. A message list returned through MessageList is
  // pool memory for the caller to free.
  EFI_STATUS(EFIAPI* GetHealthStatus)(EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                      EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_STATUS* HealthStatus,
                                      EFI_DRIVER_HEALTH_HII_MESSAGE** MessageList, EFI_HII_HANDLE* FormHiiHandle);
  // Health is to be queried again afterwards, as a finished repair can leave another status, such
  // as one asking for a reconnect or reboot. ProgressNotify receives Value out of Limit, so 25 of
  // 100 means a quarter done.
  EFI_STATUS(EFIAPI* Repair)(EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                             EFI_DRIVER_HEALTH_REPAIR_NOTIFY ProgressNotify);
};
static_assert(sizeof(EFI_DRIVER_HEALTH_PROTOCOL) == 16);

inline constexpr EFI_GUID EFI_DRIVER_HEALTH_PROTOCOL_GUID = {0x2a534210, 0x9280, 0x41d8, {0xae, 0x79, 0xca, 0xda, 0x01, 0xa2, 0xb1, 0x27}};
EFI_GUID_OF(EFI_DRIVER_HEALTH_PROTOCOL, EFI_DRIVER_HEALTH_PROTOCOL_GUID);
