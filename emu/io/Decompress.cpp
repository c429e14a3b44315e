/*
 * Puts the shared decoder behind the firmware's two-step decompress protocol. A caller asks
 * GetInfo for the output and scratch sizes, allocates both buffers and passes them to Run, which
 * checks the sizes again before decoding. Install and remove share gHandle, so repeated installs
 * return the same handle and a remove without an install does nothing.
 */
#include "emu/io/Decompress.h"

#include "emu/core/Machine.h"
#include "support/formats/Decompress.h"

namespace emu {
namespace {

// The decoder keeps its tables on its own; callers still pass a scratch area of this size.
constexpr UINT32 kScratchSize = 13393;

EFI_HANDLE gHandle = nullptr;

EFI_STATUS EFIAPI GetInfo(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, UINT32* DestinationSize,
                          UINT32* ScratchSize) {
  EnterService("Decompress.GetInfo", TPL_NOTIFY);
  if (This == nullptr || Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr)
    return EFI_INVALID_PARAMETER;
  // The length is tested first, so a source too short for its header is refused before the header
  // is parsed.
  if (SourceSize < formats::kDecompressHeaderSize || !formats::DecompressGetInfo(Source, SourceSize, DestinationSize))
    return EFI_INVALID_PARAMETER;
  *ScratchSize = kScratchSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Run(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, VOID* Destination,
                      UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize) {
  EnterService("Decompress.Decompress", TPL_NOTIFY);
  // Scratch is required and measured as the protocol demands, although the decoder is not given
  // it.
  if (This == nullptr || Source == nullptr || Destination == nullptr || Scratch == nullptr ||
      ScratchSize < kScratchSize)
    return EFI_INVALID_PARAMETER;
  UINT32 original = 0;
  // The output size is read again from the source, so Run does not depend on an earlier GetInfo. A
  // larger destination is accepted, a smaller one refused.
  if (!formats::DecompressGetInfo(Source, SourceSize, &original) || DestinationSize < original)
    return EFI_INVALID_PARAMETER;
  return formats::Decompress(Source, SourceSize, Destination, DestinationSize, nullptr) ? EFI_SUCCESS
                                                                                        : EFI_INVALID_PARAMETER;
}

EFI_DECOMPRESS_PROTOCOL gProtocol = {GetInfo, Run};

}  // namespace

EFI_HANDLE InstallDecompress() {
  if (gHandle != nullptr) return gHandle;
  BenchCalls bench;
  EFI_HANDLE h = nullptr;
  if (BootServices()->InstallProtocolInterface(&h, &EFI_DECOMPRESS_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gProtocol) !=
      EFI_SUCCESS)
    return nullptr;
  gHandle = h;
  return h;
}

void RemoveDecompress() {
  if (gHandle == nullptr) return;
  BenchCalls bench;
  if (Booted()) BootServices()->UninstallProtocolInterface(gHandle, &EFI_DECOMPRESS_PROTOCOL_GUID, &gProtocol);
  // Cleared even when nothing is booted, so that a later boot can install again.
  gHandle = nullptr;
}

}  // namespace emu
