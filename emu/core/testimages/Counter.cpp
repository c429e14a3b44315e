// Counts its runs in a global and reports the count: with a fresh copy per load the count is
// always 1, even for a copy started from inside another.
#include "emu/core/testimages/CounterSink.h"

namespace {
UINT32 gRuns;
}

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  ++gRuns;
  COUNTER_SINK_PROTOCOL* sink = nullptr;
  if (bs->LocateProtocol(&COUNTER_SINK_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&sink)) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  for (UINT32 i = 0; i < sink->LeakAllocations; ++i) {
    VOID* p = nullptr;
    bs->AllocatePool(EfiLoaderData, 16, &p);
  }
  if (sink->NestLevels > 0) {
    --sink->NestLevels;
    EFI_HANDLE child = nullptr;
    EFI_STATUS s = bs->LoadImage(FALSE, image, nullptr, const_cast<VOID*>(sink->ImageData), sink->ImageSize, &child);
    if (s != EFI_SUCCESS) return s;
    s = bs->StartImage(child, nullptr, nullptr);
    if (s != EFI_SUCCESS) return s;
  }
  sink->Report(sink, gRuns, image);
  if (sink->ExitStatus != EFI_SUCCESS) {
    CHAR16* data = nullptr;
    if (bs->AllocatePool(EfiLoaderData, 8, reinterpret_cast<VOID**>(&data)) == EFI_SUCCESS) {
      data[0] = u'b';
      data[1] = u'y';
      data[2] = u'e';
      data[3] = u'\0';
    }
    bs->Exit(image, sink->ExitStatus, data ? 8 : 0, data);
  }
  return EFI_SUCCESS;
}
