// Driver-health repair before boot: drivers that report controllers needing repair,
// configuration, a reconnect or a reboot get it.
#pragma once

#include "uefi/Protocol/DriverHealth.h"

inline constexpr EFI_GUID HEALTH_CONFIG_FORMSET_GUID = {0x4296d9f4, 0xf6fc, 0x4dde, {0x86, 0x85, 0x8c, 0xe2, 0xd7, 0x9d, 0x90, 0xf0}};

// Repair passes, and reruns after a reconnect, are bounded: a driver that never settles must
// not hold the boot for ever.
inline constexpr UINTN DriverHealthMaxPasses = 8;

struct DriverHealthEntry {
  EFI_DRIVER_HEALTH_PROTOCOL* DriverHealth;
  EFI_HANDLE DriverHandle;
  EFI_HANDLE ControllerHandle;  // NULL: the driver as a whole
  EFI_HANDLE ChildHandle;
  EFI_DRIVER_HEALTH_HII_MESSAGE* MessageList;  // owned, or NULL
  EFI_HII_HANDLE FormHiiHandle;
  EFI_DRIVER_HEALTH_STATUS HealthStatus;
};

VOID RepairDriverHealth();
DriverHealthEntry* CollectDriverHealth(UINTN* Count);
// EFI_ABORTED for a driver healthy as a whole (its one entry made).
EFI_STATUS AppendDriverHealthEntry(DriverHealthEntry** Entries, UINTN* Count, EFI_HANDLE Controller,
                                   EFI_HANDLE DriverHandle, EFI_HANDLE Child);
VOID FreeDriverHealthEntries(DriverHealthEntry* Entries, UINTN Count);
VOID PrintHealthMessages(const DriverHealthEntry* Entry);
CHAR16* ControllerNameOf(EFI_HANDLE DriverHandle, EFI_HANDLE Controller, EFI_HANDLE Child);
EFI_STATUS EFIAPI RepairProgressPrint(UINTN Value, UINTN Limit);
