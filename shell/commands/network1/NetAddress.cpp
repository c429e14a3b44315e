// Address texts and media detection shared by ping, ifconfig and tftp.
#include "shell/commands/network1/Network1.h"
#include "support/base/BaseLib.h"
#include "support/net/NicHelpers.h"

namespace {

BOOLEAN IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

INT32 HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// A decimal number starting right at Text (no blanks) of at most Limit; *End behind it.
BOOLEAN ReadDecimal(const CHAR16* Text, UINT64 Limit, UINT64* Value, const CHAR16** End) {
  if (!IsDigit(*Text)) return FALSE;
  if (WideDecimalToUint64(Text, End, Value) != EFI_SUCCESS) return FALSE;
  return *Value <= Limit;
}

// "/n" pairs behind an address, n at most Limit; a bare "/" is taken too. TRUE when the text
// ends behind them.
BOOLEAN PrefixTailValid(const CHAR16* Text, UINT64 Limit) {
  while (*Text == u'/') {
    ++Text;
    if (!IsDigit(*Text)) continue;
    UINT64 prefix = 0;
    if (!ReadDecimal(Text, Limit, &prefix, &Text)) return FALSE;
  }
  return *Text == 0;
}

}  // namespace

EFI_STATUS TextToIpv4Address(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 parts[4];
  const CHAR16* p = Text;
  for (UINTN i = 0; i < 4; ++i) {
    UINT64 value = 0;
    if (!ReadDecimal(p, 255, &value, &p)) return EFI_INVALID_PARAMETER;
    parts[i] = static_cast<UINT8>(value);
    if (i < 3) {
      if (*p != u'.') return EFI_INVALID_PARAMETER;
      ++p;
    }
  }
  if (!PrefixTailValid(p, 32)) return EFI_INVALID_PARAMETER;
  MemCopy(Address, parts, 4);
  return EFI_SUCCESS;
}

EFI_STATUS TextToIpv6Address(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 groups[8] = {};
  UINTN count = 0;
  INT32 gap = -1;  // index of the group where "::" stands
  const CHAR16* p = Text;
  if (p[0] == u':') {
    if (p[1] != u':') return EFI_INVALID_PARAMETER;
    gap = 0;
    p += 2;
  }
  while (*p != 0 && *p != u'/') {
    if (count == 8) return EFI_INVALID_PARAMETER;
    UINT32 value = 0;
    UINTN digits = 0;
    for (INT32 h; (h = HexValue(*p)) >= 0; ++p) {
      if (++digits > 4) return EFI_INVALID_PARAMETER;
      value = value * 16 + static_cast<UINT32>(h);
    }
    if (digits == 0) return EFI_INVALID_PARAMETER;  // stray character, a dotted tail among them
    groups[count++] = static_cast<UINT16>(value);
    if (*p == u':') {
      ++p;
      if (*p == u':') {
        if (gap >= 0) return EFI_INVALID_PARAMETER;
        gap = static_cast<INT32>(count);
        ++p;
      } else if (*p == 0 || *p == u'/') {
        return EFI_INVALID_PARAMETER;  // a trailing single ':'
      }
    } else if (*p != 0 && *p != u'/') {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return EFI_INVALID_PARAMETER;
  if (!PrefixTailValid(p, 128)) return EFI_INVALID_PARAMETER;
  UINT16 full[8] = {};
  UINTN head = gap < 0 ? count : static_cast<UINTN>(gap);
  for (UINTN i = 0; i < head; ++i) full[i] = groups[i];
  for (UINTN i = head; i < count; ++i) full[8 - (count - i)] = groups[i];
  for (UINTN i = 0; i < 8; ++i) {
    Address[2 * i] = static_cast<UINT8>(full[i] >> 8);
    Address[2 * i + 1] = static_cast<UINT8>(full[i]);
  }
  return EFI_SUCCESS;
}

BOOLEAN IsIpv6LinkLocal(const UINT8* Address) {
  if (Address[0] != 0xFE || Address[1] != 0x80) return FALSE;
  for (UINTN i = 2; i < 8; ++i)
    if (Address[i] != 0) return FALSE;
  return TRUE;
}

// The network library's probe is this routine: one implementation of the SNP state walk.
EFI_STATUS DetectMediaPresent(EFI_HANDLE Handle, BOOLEAN* MediaPresent) { return ProbeNicMedia(Handle, MediaPresent); }
