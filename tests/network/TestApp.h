// What the network test applications share: a line on the console and the numbers their load
// options carry.
#pragma once

#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace nettestapp {

inline VOID Say(const CHAR16* Text) {
  gImage.SystemTable->ConOut->OutputString(gImage.SystemTable->ConOut, const_cast<CHAR16*>(Text));
}

// The numbers of the load options, in order (at most Max).
inline UINTN NumbersFromOptions(EFI_HANDLE Image, UINT32* Numbers, UINTN Max) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(Image, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>,
                                                    reinterpret_cast<VOID**>(&Loaded))))
    return 0;
  const auto* Text = static_cast<const CHAR16*>(Loaded->LoadOptions);
  UINTN N = 0;
  BOOLEAN In = FALSE;
  for (UINTN I = 0; Text && I < Loaded->LoadOptionsSize / 2 && Text[I]; ++I) {
    const BOOLEAN Digit = Text[I] >= u'0' && Text[I] <= u'9';
    if (Digit && !In && N < Max) Numbers[N++] = 0;
    if (Digit && N > 0 && Numbers[N - 1] < 100000000) Numbers[N - 1] = Numbers[N - 1] * 10 + UINT32(Text[I] - u'0');
    In = Digit;
  }
  return N;
}

}  // namespace nettestapp
