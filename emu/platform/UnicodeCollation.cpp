// Unicode collation for English: case folding over ASCII and Latin-1, wildcard matching, and
// FAT 8.3 name conversion. Versions 1 and 2 share the functions and differ in language code.
#include "emu/platform/Platform.h"
#include "emu/core/Machine.h"

namespace emu {
namespace {

using This = EFI_UNICODE_COLLATION_PROTOCOL;

CHAR16 ToUpper(CHAR16 c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7)) return CHAR16(c - 0x20);
  if (c == 0xff) return 0x178;  // y with diaeresis: its capital lies outside Latin-1
  return c;
}
CHAR16 ToLower(CHAR16 c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) return CHAR16(c + 0x20);
  if (c == 0x178) return 0xff;
  return c;
}

const CHAR16* OrEmpty(const CHAR16* s) { return s ? s : u""; }

INTN EFIAPI StriColl(This*, CHAR16* a, CHAR16* b) {
  EnterService("UnicodeCollation.StriColl", TPL_HIGH_LEVEL);
  const CHAR16 *x = OrEmpty(a), *y = OrEmpty(b);
  while (*x && ToUpper(*x) == ToUpper(*y)) ++x, ++y;
  return INTN(ToUpper(*x)) - INTN(ToUpper(*y));
}

// How much of the pattern at p matches c: the length of the matching pattern item, 0 for no
// match, -1 for a '[' with no ']'.
int MatchOne(const CHAR16* p, CHAR16 c) {
  if (*p == '?') return 1;
  if (*p != '[') return *p && ToUpper(*p) == ToUpper(c) ? 1 : 0;
  int n = 1;
  bool hit = false;
  CHAR16 uc = ToUpper(c), lc = ToLower(c);
  while (p[n] && p[n] != ']') {
    CHAR16 lo = p[n], hi = lo;
    if (p[n + 1] == '-' && p[n + 2] && p[n + 2] != ']') {
      hi = p[n + 2];
      n += 3;
    } else {
      n += 1;
    }
    hit = hit || (uc >= ToUpper(lo) && uc <= ToUpper(hi)) || (lc >= ToLower(lo) && lc <= ToLower(hi));
  }
  if (!p[n]) return -1;
  return hit ? n + 1 : 0;
}

// '*' any run, '?' any one character, "[set]" one of a set with ranges; case-insensitive.
// On a mismatch after a '*' the star takes one more character: linear in each star's reach.
BOOLEAN EFIAPI MetaiMatch(This*, CHAR16* string, CHAR16* pattern) {
  EnterService("UnicodeCollation.MetaiMatch", TPL_HIGH_LEVEL);
  const CHAR16 *s = OrEmpty(string), *p = OrEmpty(pattern);
  const CHAR16 *starP = nullptr, *starS = nullptr;
  while (*s) {
    if (*p == '*') {
      starP = ++p;
      starS = s;
      continue;
    }
    int n = MatchOne(p, *s);
    if (n < 0) return FALSE;
    if (n > 0) {
      p += n;
      ++s;
      continue;
    }
    if (!starP) return FALSE;
    p = starP;
    s = ++starS;
  }
  while (*p == '*') ++p;
  return *p == 0;
}

VOID EFIAPI StrLwr(This*, CHAR16* s) {
  EnterService("UnicodeCollation.StrLwr", TPL_HIGH_LEVEL);
  for (; s && *s; ++s) *s = ToLower(*s);
}
VOID EFIAPI StrUpr(This*, CHAR16* s) {
  EnterService("UnicodeCollation.StrUpr", TPL_HIGH_LEVEL);
  for (; s && *s; ++s) *s = ToUpper(*s);
}

// FAT names are 8-bit; bytes above 0x7f are taken as Latin-1.
VOID EFIAPI FatToStr(This*, UINTN fatSize, CHAR8* fat, CHAR16* string) {
  EnterService("UnicodeCollation.FatToStr", TPL_HIGH_LEVEL);
  if (!string) return;
  UINTN i = 0;
  for (; fat && i < fatSize && fat[i]; ++i) string[i] = CHAR16(uint8_t(fat[i]));
  string[i] = 0;
}

// Characters a FAT short name may hold, after upper-casing: letters, digits, space and
// ! # $ % & ' ( ) - @ ^ _ ` { } ~. Others (and anything outside ASCII) become '_'.
bool FatChar(CHAR16 c) {
  if (c < 0x20 || c > 0x7e) return false;
  for (const char* bad = "\"*+,./:;<=>?[\\]|"; *bad; ++bad)
    if (c == CHAR16(*bad)) return false;
  return true;
}

BOOLEAN EFIAPI StrToFat(This*, CHAR16* string, UINTN fatSize, CHAR8* fat) {
  EnterService("UnicodeCollation.StrToFat", TPL_HIGH_LEVEL);
  if (!fat) return FALSE;
  BOOLEAN substituted = FALSE;
  UINTN i = 0;
  for (const CHAR16* s = OrEmpty(string); *s && i < fatSize; ++s, ++i) {
    CHAR16 c = ToUpper(*s);
    if (FatChar(c)) {
      fat[i] = CHAR8(c);
    } else {
      fat[i] = '_';
      substituted = TRUE;
    }
  }
  if (i < fatSize) fat[i] = 0;
  return substituted;
}

CHAR8 gLanguages2[] = "en";
CHAR8 gLanguages1[] = "eng";
This gCollation2 = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, gLanguages2};
This gCollation1 = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, gLanguages1};

}  // namespace

EFI_UNICODE_COLLATION_PROTOCOL* UnicodeCollation2Protocol() { return &gCollation2; }
EFI_UNICODE_COLLATION_PROTOCOL* UnicodeCollationProtocol() { return &gCollation1; }

}  // namespace emu
