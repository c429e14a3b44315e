// The configuration form's texts: dotted-decimal addresses and lists of them.
#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "support/print/Print.h"

VOID Ipv4AddressToText(const EFI_IPv4_ADDRESS* Address, CHAR16* Text) {
  FormatWide(Text, 16 * sizeof(CHAR16), u"%d.%d.%d.%d", Address->Addr[0], Address->Addr[1], Address->Addr[2],
             Address->Addr[3]);
}

// Gathers the octets in Groups and writes Address after the whole text has passed, so a refused
// text leaves the caller's address as it was.
EFI_STATUS Ipv4TextToAddress(const CHAR16* Text, EFI_IPv4_ADDRESS* Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Groups[4] = {};
  UINTN Group = 0;
  UINT32 Value = 0;
  for (const CHAR16* P = Text;; ++P) {
    if (*P >= u'0' && *P <= u'9') {
      if (Group == 4) return EFI_INVALID_PARAMETER;  // a fifth group
      Value = Value * 10 + UINT32(*P - u'0');
      // Tested after each digit, so Value gets no higher than 2559 and cannot wrap, however long
      // the run of digits.
      if (Value > 255) return EFI_INVALID_PARAMETER;
      continue;
    }
    if (*P != u'.' && *P != 0) return EFI_INVALID_PARAMETER;
    if (Group == 4) {
      // A full stop closed the fourth group: only the end may follow.
      if (*P != 0) return EFI_INVALID_PARAMETER;
      break;
    }
    Groups[Group++] = UINT8(Value);
    Value = 0;
    if (*P == 0) break;
  }
  if (Group < 4) return EFI_INVALID_PARAMETER;
  MemCopy(Address->Addr, Groups, 4);
  return EFI_SUCCESS;
}

// Counts the words first to size one array, then parses into it. The caller frees *List with
// PoolFree; null or blank text succeeds with a null list and a count of 0.
EFI_STATUS Ipv4ParseAddressList(const CHAR16* Text, EFI_IPv4_ADDRESS** List, UINT32* Count) {
  if (List == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *List = nullptr;
  *Count = 0;
  if (Text == nullptr) return EFI_SUCCESS;
  UINT32 Words = 0;
  for (const CHAR16* P = Text; *P; ++P)
    if (*P != u' ' && (P == Text || P[-1] == u' ')) ++Words;
  if (Words == 0) return EFI_SUCCESS;
  auto* Out = static_cast<EFI_IPv4_ADDRESS*>(PoolAllocateZeroed(Words * sizeof(EFI_IPv4_ADDRESS)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 Word[16];
  UINT32 N = 0;
  for (const CHAR16* P = Text; *P;) {
    if (*P == u' ') {
      ++P;
      continue;
    }
    UINTN Len = 0;
    while (P[Len] && P[Len] != u' ') ++Len;
    // A word too long for an address cannot be one.
    EFI_STATUS St = EFI_INVALID_PARAMETER;
    if (Len < 16) {
      MemCopy(Word, P, Len * sizeof(CHAR16));
      Word[Len] = 0;
      St = Ipv4TextToAddress(Word, &Out[N]);
    }
    if (EFI_ERROR(St)) {
      PoolFree(Out);
      return EFI_INVALID_PARAMETER;
    }
    ++N;
    P += Len;
  }
  *List = Out;
  *Count = N;
  return EFI_SUCCESS;
}

UINT32 Ipv4MaskToPrefix(UINT32 Mask) {
  UINT32 Bits = 0;
  while (Bits < 32 && (Mask & (0x80000000u >> Bits))) ++Bits;
  // Ones after the first gap survive the shift and refuse the mask: 0xFF00FF00 counts 8 bits and
  // leaves 0x00FF0000, so 0 comes back. The 32 case is tested first because shifting a 32-bit
  // value by 32 is undefined.
  return (Bits == 32 || (Mask << Bits) == 0) ? Bits : 0;
}
