#include "support/base/Guid.h"

#include "support/base/String.h"

BOOLEAN GuidEqual(const EFI_GUID* A, const EFI_GUID* B) {
  UINT64 a[2], b[2];
  __builtin_memcpy(a, A, 16);
  __builtin_memcpy(b, B, 16);
  return (a[0] == b[0] && a[1] == b[1]) ? TRUE : FALSE;
}

EFI_GUID* GuidArrayFind(const VOID* Array, UINTN ArraySize, const EFI_GUID* Guid) {
  auto* entry = static_cast<const EFI_GUID*>(Array);
  for (UINTN n = ArraySize / sizeof(EFI_GUID); n != 0; --n, ++entry)
    if (GuidEqual(entry, Guid)) return const_cast<EFI_GUID*>(entry);
  return nullptr;
}

EFI_STATUS TextToGuid(const CHAR16* Text, EFI_GUID* Guid) {
  if (Text == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // Five groups of hex digits; the first three are little-endian fields written most
  // significant first, the last two are the Data4 bytes in order.
  static constexpr UINTN kDigits[5] = {8, 4, 4, 4, 12};
  UINT8 bytes[16];
  UINT8* out = bytes;
  const CHAR16* p = Text;
  for (UINTN g = 0; g < 5; ++g) {
    if (g != 0) {
      if (*p != u'-') return EFI_UNSUPPORTED;
      ++p;
    }
    // Checks digit by digit, so a short text stops at its terminator.
    EFI_STATUS status = WideHexToBytes(p, kDigits[g], out, kDigits[g] / 2);
    if (status != EFI_SUCCESS) return EFI_UNSUPPORTED;
    p += kDigits[g];
    out += kDigits[g] / 2;
  }
  EFI_GUID guid;
  guid.Data1 = UINT32(bytes[0]) << 24 | UINT32(bytes[1]) << 16 | UINT32(bytes[2]) << 8 | bytes[3];
  guid.Data2 = UINT16(bytes[4] << 8 | bytes[5]);
  guid.Data3 = UINT16(bytes[6] << 8 | bytes[7]);
  for (UINTN i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  *Guid = guid;
  return EFI_SUCCESS;
}
