// A test-only protocol through which the counter image reports to the test that loaded it.
#pragma once

#include "uefi/SystemTable.h"

// Not a standard protocol: a GUID of this bench's own.
inline constexpr EFI_GUID COUNTER_SINK_PROTOCOL_GUID = {0x4f1c7a52, 0x93d6, 0x4e0b, {0xa8, 0x1e, 0x6c, 0x25, 0x3b, 0x90, 0xd4, 0x17}};

struct COUNTER_SINK_PROTOCOL {
  const VOID* ImageData;  // the image's own file, for loading it again from inside itself
  UINTN ImageSize;
  UINT32 NestLevels;      // how many more copies to start from inside the running one
  UINT32 LeakAllocations;  // pool blocks each run allocates and never frees
  EFI_STATUS ExitStatus;  // non-zero: leave through Exit with this status and exit data u"bye"
  VOID(EFIAPI* Report)(COUNTER_SINK_PROTOCOL* This, UINT32 Count, EFI_HANDLE Image);
};
