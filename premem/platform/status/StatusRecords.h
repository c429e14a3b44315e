// The records the status-code router and the ring recorder keep in the HOB list: the handler
// tables of the router and the ring of the last 85 status codes, which reaches the driver
// stage with the HOB list.
#pragma once

#include "uefi/Pi/Hob.h"
#include "uefi/Ppi/ReportStatusCodeHandler.h"

inline constexpr EFI_GUID STATUS_HANDLER_TABLE_HOB_GUID = {0xe701458c, 0x4900, 0x4ca5, {0xb7, 0x72, 0x3d, 0x37, 0x94, 0x9f, 0x79, 0x27}};
inline constexpr EFI_GUID STATUS_CODE_RING_HOB_GUID = {0x060cc026, 0x4c0d, 0x4dda, {0x8f, 0x41, 0x59, 0x5f, 0xef, 0x00, 0xa5, 0x02}};

inline constexpr UINTN STATUS_HANDLER_TABLE_SLOTS = 64;

// The payload of a handler-table HOB. Count is the highest slot ever used + 1; a null slot
// is free.
struct StatusHandlerTable {
  UINT64 Count;
  EFI_PEI_RSC_HANDLER_CALLBACK Handlers[STATUS_HANDLER_TABLE_SLOTS];
};
static_assert(sizeof(StatusHandlerTable) == 520 && offsetof(StatusHandlerTable, Handlers) == 8);
inline constexpr UINT16 STATUS_HANDLER_TABLE_HOB_LENGTH = sizeof(EFI_HOB_GUID_TYPE) + sizeof(StatusHandlerTable);
static_assert(STATUS_HANDLER_TABLE_HOB_LENGTH == 544);

struct StatusCodeRingEntry {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
};
static_assert(sizeof(StatusCodeRingEntry) == 12);

inline constexpr UINT32 STATUS_CODE_RING_CAPACITY = 85;

// The whole ring HOB, header included.
struct StatusCodeRingHob {
  EFI_HOB_GUID_TYPE Header;
  UINT16 WrapCount;  // wraps at 16 bits
  UINT16 NextIndex;
  UINT32 Capacity;
  StatusCodeRingEntry Records[STATUS_CODE_RING_CAPACITY];
  UINT32 Spare;  // never written
};
static_assert(sizeof(StatusCodeRingHob) == 1056 && offsetof(StatusCodeRingHob, WrapCount) == 24 &&
              offsetof(StatusCodeRingHob, NextIndex) == 26 && offsetof(StatusCodeRingHob, Capacity) == 28 &&
              offsetof(StatusCodeRingHob, Records) == 32 && offsetof(StatusCodeRingHob, Spare) == 1052);
