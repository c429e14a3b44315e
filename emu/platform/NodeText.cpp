// Device-path node text. Every node kind is a form: a name, the node's type, subtype and
// length, constant bytes it must carry (shortcut forms such as PciRoot) and the fields its text
// shows, in text order. Both directions walk the same table; the few kinds whose text is not a
// plain list of fields have their own converters.
#include "emu/platform/internal/NodeText.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>

#include "uefi/Protocol/DevicePathNodes.h"

// The offsets in the form table below, checked against the node records.
#define AT(Type, field, off) static_assert(offsetof(Type, field) == off)
// The form table names fields by bare byte offsets counted from the start of the node, header
// included. A wrong offset would still compile and quietly read the neighbouring bytes, so the
// ones that are easy to get wrong are pinned here.
AT(PCI_DEVICE_PATH, Device, 5);
AT(BMC_DEVICE_PATH, BaseAddress, 5);
AT(ATAPI_DEVICE_PATH, Lun, 6);
AT(INFINIBAND_DEVICE_PATH, ServiceId, 24);
AT(MAC_ADDR_DEVICE_PATH, IfType, 36);
AT(IPv4_DEVICE_PATH, RemoteIpAddress, 8);
AT(IPv4_DEVICE_PATH, RemotePort, 14);
AT(IPv4_DEVICE_PATH, StaticIpAddress, 18);
AT(IPv4_DEVICE_PATH, SubnetMask, 23);
AT(IPv6_DEVICE_PATH, RemoteIpAddress, 20);
AT(IPv6_DEVICE_PATH, RemotePort, 38);
AT(IPv6_DEVICE_PATH, PrefixLength, 43);
AT(IPv6_DEVICE_PATH, GatewayIpAddress, 44);
AT(UART_DEVICE_PATH, StopBits, 18);
AT(SAS_DEVICE_PATH, SasAddress, 24);
AT(SAS_DEVICE_PATH, DeviceTopology, 40);
AT(ISCSI_DEVICE_PATH, LoginOption, 6);
AT(ISCSI_DEVICE_PATH, TargetPortalGroupTag, 16);
AT(USB_WWID_DEVICE_PATH, VendorId, 6);
AT(HARDDRIVE_DEVICE_PATH, Signature, 24);
AT(HARDDRIVE_DEVICE_PATH, SignatureType, 41);
AT(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid, 20);
AT(MEDIA_RAM_DISK_DEVICE_PATH, Instance, 36);
AT(BBS_BBS_DEVICE_PATH, StatusFlag, 6);
#undef AT

namespace emu::platform {
namespace {

using Text = TextBuffer;
using View = std::u16string_view;
using Bytes = std::vector<uint8_t>;

// ---- Little helpers: bytes, numbers, text -----------------------------------------------

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "node fields are read as host integers");

// Little-endian fields: the usual sizes in one load.
uint64_t Get(const uint8_t* p, size_t size) {
  // The copies through memcpy let a field sit at any address: packed nodes put 8-byte values at
  // odd offsets, such as offset 5 in BMC.
  switch (size) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default: {
      uint64_t v = 0;
      // Other sizes are built from the last byte down, so bytes 01 02 03 give 0x030201.
      for (size_t i = size; i-- > 0;) v = v << 8 | p[i];
      return v;
    }
  }
}
// Stores the low `size` bytes, lowest first, and drops whatever is above them without notice.
// Callers check the range beforehand, with Fits or a limit of their own.
void Set(uint8_t* p, size_t size, uint64_t v) {
  for (size_t i = 0; i < size; ++i, v >>= 8) p[i] = uint8_t(v);
}
// Sizes of 8 and up are answered first because shifting a 64-bit value by 64 is undefined. For
// size 1 the limit is 256, so 255 fits and 256 does not.
bool Fits(uint64_t v, size_t size) { return size >= 8 || v < (uint64_t(1) << (8 * size)); }

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// Writers put text at `to`, which has room for what they may write, and return its end. The Put
// forms append to a TextBuffer.
char16_t* WriteAscii(char16_t* to, const char* s, size_t n) {
  // The cast through uint8_t keeps a char above 0x7f from being sign-extended into a 0xFFxx code
  // unit.
  for (size_t i = 0; i < n; ++i) to[i] = char16_t(uint8_t(s[i]));
  return to + n;
}
void Put(Text& out, const char* s, size_t n) { WriteAscii(out.Extend(n), s, n); }
template <size_t N>
void Put(Text& out, const char (&s)[N]) {
  // N counts the literal's closing NUL, which must not reach the text.
  Put(out, s, N - 1);
}
void PutString(Text& out, const char* s) { Put(out, s, std::strlen(s)); }
// Room the writer of `max` characters at most needs; the text ends where it stopped.
template <size_t max, typename Writer>
void PutWith(Text& out, Writer write) {
  // The start is kept as an index because Extend may move the buffer. The writer gets its pointer
  // after that move, and the unused part of the room is cut off again from the end it returns.
  size_t start = out.size();
  char16_t* to = out.Extend(max);
  out.Truncate(start + size_t(write(to) - to));
}

constexpr size_t kDecRoom = 20;  // UINT64_MAX
char16_t* WriteDec(char16_t* to, uint64_t v) {
  if (v < 10) {
    *to = char16_t('0' + v);
    return to + 1;
  }
  // Digits come out lowest first, so they fill the buffer from its end and are then copied
  // forward.
  char16_t buf[kDecRoom];
  size_t n = std::size(buf);
  do buf[--n] = char16_t('0' + v % 10); while (v /= 10);
  for (size_t i = n; i < std::size(buf); ++i) *to++ = buf[i];
  return to;
}
void PutDec(Text& out, uint64_t v) {
  PutWith<kDecRoom>(out, [v](char16_t* to) { return WriteDec(to, v); });
}
// Zero is handled apart because __builtin_clzll(0) is undefined, and it still needs one digit.
// Otherwise the bit count is rounded up to groups of four: 0x100 has 9 bits, and (9 + 3) / 4 gives
// 3 digits.
int HexDigitCount(uint64_t v) { return v ? (64 - __builtin_clzll(v) + 3) / 4 : 1; }
// Fills exactly `n` places from the right. Digits of `v` beyond `n` would be lost, so
// WriteHexDigits passes at least HexDigitCount(v).
char16_t* WriteDigits(char16_t* to, uint64_t v, int n, const char* digits) {
  for (int i = n; i-- > 0; v >>= 4) to[i] = char16_t(digits[v & 15]);
  return to + n;
}
// At least `width` digits (up to 16), more when the value needs them.
char16_t* WriteHexDigits(char16_t* to, uint64_t v, int width, bool lower = false) {
  int n = HexDigitCount(v);
  if (n < width) n = width;
  return WriteDigits(to, v, n, lower ? kLowerDigits : kUpperDigits);
}
// The room is 16 characters, which holds any 64-bit value but also means `width` must not go above
// 16.
void PutHexDigits(Text& out, uint64_t v, int width, bool lower = false) {
  PutWith<16>(out, [=](char16_t* to) { return WriteHexDigits(to, v, width, lower); });
}
// Every byte's two upper-case digits, as they are stored in text.
struct HexPairs {
  char16_t at[256][2];
};
// Built at compile time, so writing a byte is one 4-byte copy out of the table instead of two
// digit lookups.
constexpr HexPairs MakeHexPairs() {
  HexPairs t{};
  for (int b = 0; b < 256; ++b) {
    t.at[b][0] = char16_t(kUpperDigits[b >> 4]);
    t.at[b][1] = char16_t(kUpperDigits[b & 15]);
  }
  return t;
}
constexpr HexPairs kHexPairs = MakeHexPairs();
void PutByte(char16_t* to, uint8_t b) { std::memcpy(to, kHexPairs.at[b], sizeof(kHexPairs.at[b])); }
constexpr size_t kHexRoom = 18;  // "0x" and 16 digits
// Two digits a step from the last; an odd count's first digit alone.
char16_t* WriteHex(char16_t* to, uint64_t v) {
  to[0] = '0';
  to[1] = 'x';
  // For 0x123 there are 3 digits: the loop writes "23" at the end and leaves v = 1, then the odd
  // digit "1" goes right after "0x".
  const int n = HexDigitCount(v);
  char16_t* const end = to + 2 + n;
  char16_t* at = end;
  for (int left = n; left >= 2; left -= 2, v >>= 8) PutByte(at -= 2, uint8_t(v));
  if (n & 1) at[-1] = char16_t(kUpperDigits[v & 15]);
  return end;
}
void PutHex(Text& out, uint64_t v) {
  PutWith<kHexRoom>(out, [v](char16_t* to) { return WriteHex(to, v); });
}
// Keeps the bytes in memory order, unlike WriteHex, which prints a number with its highest digit
// first.
char16_t* WriteByteHex(char16_t* to, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) PutByte(to + 2 * i, p[i]);
  return to + 2 * n;
}
void PutByteHex(Text& out, const uint8_t* p, size_t n) { WriteByteHex(out.Extend(2 * n), p, n); }

// Returns -1 for anything that is not a hex digit; callers test the sign before using the value.
int HexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Case matters here. Form names and the keywords of the SAS and HD converters are matched this
// way, while the word lists of table fields go through EqualNoCase.
bool Equal(View a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != char16_t(uint8_t(b[i]))) return false;
  return true;
}
bool EqualNoCase(View a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = char16_t(uint8_t(b[i]));
    // Folds ASCII letters and nothing else, so the result does not depend on a locale.
    if (x >= 'a' && x <= 'z') x = char16_t(x - 32);
    if (y >= 'a' && y <= 'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Decimal, or hexadecimal after "0x"; the whole text, no overflow.
bool ParseNumber(View s, uint64_t* out) {
  // `out` is written only on success, so a caller's default survives a failed parse.
  uint64_t v = 0;
  // More than two characters are required, so a bare "0x" falls to the decimal branch and is
  // refused at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    // Sixteen digits fill 64 bits. Longer text is accepted as long as the excess is leading zeros,
    // so a padded "0x" number still parses.
    if (s.size() > 16) {
      while (s.size() > 16 && s[0] == '0') s.remove_prefix(1);
      if (s.size() > 16) return false;
    }
    for (char16_t c : s) {
      int d = HexValue(c);
      if (d < 0) return false;
      v = v << 4 | uint64_t(d);
    }
  } else {
    // Empty text is not zero. Callers that let an argument be left out must test for that before
    // coming here.
    if (s.empty()) return false;
    for (char16_t c : s) {
      if (c < '0' || c > '9') return false;
      uint64_t d = uint64_t(c - '0');
      // Tested before multiplying: v * 10 + d stays within UINT64_MAX exactly when v <=
      // (UINT64_MAX - d) / 10.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
  }
  *out = v;
  return true;
}

// Exactly `2 * n` hex digits into n bytes, in text order.
bool ParseHexBytes(View s, uint8_t* out, size_t n) {
  // The exact length check rules out odd digit counts and short text. Bytes before a bad digit are
  // already stored when this returns false, so the output is meaningful only on true. Empty text
  // with n = 0 succeeds.
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// GUIDs in registry form, 8-4-4-4-12; the first three groups are little-endian in memory.
constexpr size_t kGuidRoom = 36;
[[gnu::always_inline]] inline char16_t* WriteGuid(char16_t* to, const uint8_t* g) {
  // The first group is a 32-bit little-endian integer, so its bytes are written from 3 down to 0:
  // 5A 53 AB 77 in memory reads "77AB535A". The next two groups are swapped the same way and the
  // last eight bytes go out in order.
  PutByte(to, g[3]), PutByte(to + 2, g[2]), PutByte(to + 4, g[1]), PutByte(to + 6, g[0]);
  PutByte(to + 9, g[5]), PutByte(to + 11, g[4]);
  PutByte(to + 14, g[7]), PutByte(to + 16, g[6]);
  PutByte(to + 19, g[8]), PutByte(to + 21, g[9]);
  for (size_t i = 0; i < 6; ++i) PutByte(to + 24 + 2 * i, g[10 + i]);
  // The byte writes above skip positions 8, 13, 18 and 23, which the dashes fill.
  to[8] = to[13] = to[18] = to[23] = '-';
  return to + kGuidRoom;
}
void PutGuid(Text& out, const uint8_t* g) { WriteGuid(out.Extend(kGuidRoom), g); }
bool ParseGuid(View s, uint8_t* g) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Parses into a local in text order first, so `g` is untouched unless the whole GUID is valid.
  uint8_t b[16];
  if (!ParseHexBytes(s.substr(0, 8), b, 4) || !ParseHexBytes(s.substr(9, 4), b + 4, 2) ||
      !ParseHexBytes(s.substr(14, 4), b + 6, 2) || !ParseHexBytes(s.substr(19, 4), b + 8, 2) ||
      !ParseHexBytes(s.substr(24, 12), b + 10, 6))
    return false;
  // The first three groups are numbers, so they are put together from the text with the highest
  // byte first and stored little-endian, undoing the swap in WriteGuid.
  Set(g, 4, uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3]);
  Set(g + 4, 2, uint64_t(b[4]) << 8 | b[5]);
  Set(g + 6, 2, uint64_t(b[6]) << 8 | b[7]);
  std::memcpy(g + 8, b + 8, 8);
  return true;
}

// A port, when the node has one, follows the address: "a.b.c.d:port", "[v6]:port".
constexpr size_t kIp4Room = 21;  // "255.255.255.255:65535"
// A null `port` means the node has no port beside this address. A port of 0 is left out of the
// text, and reading the text back leaves the zeroed port bytes as they were.
char16_t* WriteIp4(char16_t* to, const uint8_t* a, const uint8_t* port) {
  for (int i = 0; i < 4; ++i) {
    if (i) *to++ = '.';
    to = WriteDec(to, a[i]);
  }
  if (port && Get(port, 2)) {
    *to++ = ':';
    to = WriteDec(to, Get(port, 2));
  }
  return to;
}
bool ParsePort(View s, uint8_t* port) {
  uint64_t v;
  // A port in the text is an error when the node has nowhere to keep it, as with the subnet mask
  // or gateway addresses.
  if (!port || s.empty() || s.size() > 5) return false;
  for (char16_t c : s)
    if (c < '0' || c > '9') return false;
  // Only digits get this far, so ParseNumber reads them as decimal; its hexadecimal form was ruled
  // out by the loop above.
  if (!ParseNumber(s, &v) || v > 0xffff) return false;
  Set(port, 2, v);
  return true;
}
bool ParseIp4(View s, uint8_t* a, uint8_t* port) {
  // The port is taken off first so that the last address part ends at the end of `s`. It may
  // already be stored when a later address part fails.
  size_t colon = s.find(':');
  if (colon != View::npos) {
    if (!ParsePort(s.substr(colon + 1), port)) return false;
    s = s.substr(0, colon);
  }
  for (int i = 0; i < 4; ++i) {
    // The fourth part takes all that is left, so a fifth part as in "1.2.3.4.5" fails at its dot,
    // which is not a digit.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == View::npos) return false;
    View part = s.substr(0, dot);
    // Three digits at most keep `v` below 1000, so the sum cannot overflow before the test against
    // 255.
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    for (char16_t c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return false;
    a[i] = uint8_t(v);
    s = i < 3 ? s.substr(dot + 1) : View();
  }
  return true;
}
constexpr size_t kIp6Room = 47;  // "[" 8 groups of 4 digits and 7 ':', "]:65535"
// Writes all eight groups, in lower case without leading zeros, and does not shorten runs of zeros
// to "::". The parser accepts both styles.
char16_t* WriteIp6(char16_t* to, const uint8_t* a, const uint8_t* port) {
  // Brackets appear only together with a port, because otherwise the port's ':' could not be told
  // from a group separator.
  bool withPort = port && Get(port, 2);
  if (withPort) *to++ = '[';
  for (int i = 0; i < 8; ++i) {
    if (i) *to++ = ':';
    to = WriteHexDigits(to, uint64_t(a[2 * i]) << 8 | a[2 * i + 1], 1, true);
  }
  if (withPort) {
    *to++ = ']';
    *to++ = ':';
    to = WriteDec(to, Get(port, 2));
  }
  return to;
}
// Collects groups into `head` until a "::" and into `tail` after it. "fe80::1" gives head = {fe80}
// and tail = {1}; the head is then stored from group 0 and the tail up against group 7, with zeros
// between.
bool ParseIp6Groups(View s, uint8_t* a) {
  uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  size_t i = 0;
  // A leading "::" is taken here because the loop expects a group first. "::" alone skips the loop
  // and gives the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 4) v = v << 4 | uint32_t(HexValue(s[i++]));
    // Refuses an empty group and a ninth one; the count check comes before the store and keeps
    // both arrays in bounds. A fifth digit in a group fails below, where a ':' is expected.
    if (i == start || nh + nt >= 8) return false;
    (gap ? tail[nt++] : head[nh++]) = uint16_t(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the length of both gaps undefined.
      if (gap) return false;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      // A single ':' at the very end has no group after it. A closing "::" does not come here,
      // since it took the branch above.
      return false;
    }
  }
  // With a gap at most 7 groups may be written, so "::" stands for at least one zero group;
  // without one there must be exactly 8. `a` is not touched until this has passed.
  if (gap ? nh + nt > 7 : nh != 8) return false;
  std::memset(a, 0, 16);
  auto put = [a](int at, uint16_t v) {
    a[2 * at] = uint8_t(v >> 8);
    a[2 * at + 1] = uint8_t(v);
  };
  for (int k = 0; k < nh; ++k) put(k, head[k]);
  // For one tail group the index is 8 - 1 + 0 = 7, the last group.
  for (int k = 0; k < nt; ++k) put(8 - nt + k, tail[k]);
  return true;
}
bool ParseIp6(View s, uint8_t* a, uint8_t* port) {
  // Brackets demand a port after them: "[::1]:80" is read, "[::1]" is refused. An address without
  // brackets is taken as groups alone.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == View::npos || close + 1 >= s.size() || s[close + 1] != ':' || !ParsePort(s.substr(close + 2), port))
      return false;
    s = s.substr(1, close - 1);
  }
  return ParseIp6Groups(s, a);
}

// Compressed EISA ids: three letters of five bits each, then a 16-bit product number.
constexpr uint32_t Eisa(uint16_t product) { return uint32_t(product) << 16 | 0x41d0; }  // "PNP"
constexpr size_t kEisaRoom = 10;  // "0x" and 8 digits, or three letters and 4 digits
// The letters sit in bits 10-14, 5-9 and 0-4, with 1 meaning 'A'. The id 0x0a0341d0 has 16, 14 and
// 16 there, which is "PNP", and the high half 0x0a03 follows as four digits: "PNP0A03".
char16_t* WriteEisa(char16_t* to, uint32_t id) {
  char16_t l[3] = {char16_t('@' + (id >> 10 & 31)), char16_t('@' + (id >> 5 & 31)), char16_t('@' + (id & 31))};
  // Bit 15 has no place in the three letters, and values 0 and 27 to 31 are not letters. Such ids
  // are written in hex, since the letter form could not give them back.
  bool letters = !(id & 0x8000);
  for (char16_t c : l) letters = letters && c >= 'A' && c <= 'Z';
  if (!letters) return WriteHex(to, id);
  to[0] = l[0], to[1] = l[1], to[2] = l[2];
  return WriteHexDigits(to + 3, id >> 16, 4);
}
void PutEisa(Text& out, uint32_t id) {
  PutWith<kEisaRoom>(out, [id](char16_t* to) { return WriteEisa(to, id); });
}
// Takes the seven-character letter form or a plain number. "PNP0A03" puts 0x0A in bits 24-31 and
// 0x03 in bits 16-23, with the letters packed below, so it undoes WriteEisa.
bool ParseEisa(View s, uint64_t* id) {
  if (s.size() == 7 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z' && s[2] >= 'A' && s[2] <= 'Z') {
    uint8_t product[2];
    if (!ParseHexBytes(s.substr(3), product, 2)) return false;
    *id = uint64_t(product[0]) << 24 | uint64_t(product[1]) << 16 | uint64_t(s[0] - '@') << 10 |
          uint64_t(s[1] - '@') << 5 | uint64_t(s[2] - '@');
    return true;
  }
  // Numbers are held to 32 bits because the callers store the id in a 4-byte field.
  return ParseNumber(s, id) && *id <= UINT32_MAX;
}

// ---- Forms ----------------------------------------------------------------------------------

struct Word {
  // Pairs a field value with the word shown for it. A value missing from a field's list is written
  // as a number, and a number is also accepted in place of a word.
  uint64_t value;
  const char* text;
};
using Words = std::span<const Word>;

// Selects how a field's bytes are written and parsed. WriteField, FieldFromText and FieldRoom each
// switch on it, so a new kind needs a case in all three, and in FieldRoom one that covers its
// longest text.
enum class Kind : uint8_t { None, Int, Guid, Ip4, Ip6, Blob, Str8, Str16, FixStr8 };
// Bits that are combined in Field::flags. Some share a kind but not a meaning, so kNumber and
// kDash matter for Blob fields alone and kEisa for Int fields alone.
enum : uint8_t {
  kHex = 1,      // integer text in 0x-hex (else decimal)
  kFull = 2,     // left out of display-only text
  kReq = 4,      // must be given in text
  kEisa = 8,     // integer shown as a compressed EISA id
  kNumber = 16,  // Bytes: one big-endian number, "0x..."
  kDash = 32,    // Bytes: "XX-XX-..."
  kNoNul = 64,   // Str8: the node's length ends the text, no terminator
};

// Str8 and Str16 run from `off` to the node's end (Str16 without a terminator).
struct Field {
  Kind kind = Kind::None;
  // Counted from the first byte of the node, so the data after the 4-byte header starts at 4.
  uint8_t off = 0;
  uint8_t size = 0;
  uint8_t flags = 0;
  Words words = {};
  uint64_t mask = 0;  // Int: the bits this field owns (0: all)
  uint8_t port = 0;   // Ip4/Ip6: offset of the port that goes with the address (0: none)
};
constexpr Field Hex(uint8_t off, uint8_t size, uint8_t flags = 0) { return {Kind::Int, off, size, uint8_t(kHex | flags)}; }
constexpr Field Dec(uint8_t off, uint8_t size, uint8_t flags = 0) { return {Kind::Int, off, size, flags}; }
// Several Keyed fields may name the same bytes with different masks; each then shows and sets its
// own bits. Uart passes 0 for the flags to have numbers in decimal instead of the default hex.
constexpr Field Keyed(uint8_t off, uint8_t size, Words w, uint8_t flags = kHex, uint64_t mask = 0) {
  return {Kind::Int, off, size, flags, w, mask};
}
constexpr Field GuidAt(uint8_t off, uint8_t flags = 0) { return {Kind::Guid, off, 16, flags}; }
constexpr Field Ip4At(uint8_t off, uint8_t port, uint8_t flags) { return {Kind::Ip4, off, 4, flags, {}, 0, port}; }
constexpr Field Ip6At(uint8_t off, uint8_t port, uint8_t flags) { return {Kind::Ip6, off, 16, flags, {}, 0, port}; }
constexpr Field BytesAt(uint8_t off, uint8_t size, uint8_t flags = 0) { return {Kind::Blob, off, size, flags}; }
constexpr Field Str8At(uint8_t off, uint8_t flags = 0) { return {Kind::Str8, off, 0, flags}; }
constexpr Field Str16At(uint8_t off) { return {Kind::Str16, off}; }
constexpr Field RestHex(uint8_t off) { return {Kind::Blob, off, 0}; }  // size 0: to the end

// Bytes a form requires (and writes when built from text).
struct Fixed {
  // A size of 0 means the form has no constant bytes. When `guid` is set the 16 bytes it points to
  // are used and `value` is ignored.
  uint8_t off = 0;
  uint8_t size = 0;
  uint64_t value = 0;
  const EFI_GUID* guid = nullptr;
};

using ToFn = bool (*)(Text& out, const uint8_t* node, size_t length, bool displayOnly);
using FromFn = bool (*)(std::span<const View> args, Bytes& node);

struct Form {
  // One way to write a node kind as text. Several forms may share a type and subtype; they are
  // tried in table order and the first that fits is used.
  const char* name;
  uint8_t type;
  uint8_t subtype;
  // This is also the size of the zeroed node that parsing starts from. For a variable form the
  // trailing field is appended behind these bytes.
  uint16_t length;        // exact length, or the minimum when the node is variable
  bool variable = false;  // a Str8/Str16 or hex-data field runs to the node's end
  bool shortcut = false;  // used for text only when shortcuts are allowed
  uint8_t nameLength = 0;
  uint8_t fieldCount = 0;
  Fixed fixed = {};
  Field fields[8] = {};
  ToFn to = nullptr;  // own converters for irregular kinds
  FromFn from = nullptr;

  // Returns a changed copy, so the table can chain it onto a form while everything stays a
  // compile-time constant.
  constexpr Form Variable() const {
    Form f = *this;
    f.variable = true;
    return f;
  }
  constexpr Form Shortcut(Fixed x) const {
    Form f = *this;
    f.shortcut = true;
    f.fixed = x;
    return f;
  }
};
constexpr uint8_t NameLength(const char* name) {
  uint8_t n = 0;
  while (name[n]) ++n;
  return n;
}
constexpr Form F(const char* name, uint8_t type, uint8_t subtype, uint16_t length, std::initializer_list<Field> fields) {
  Form f{name, type, subtype, length};
  f.nameLength = NameLength(name);
  // The table is built at compile time, so a ninth field would run past the array of eight and
  // stop the build.
  for (const Field& x : fields) f.fields[f.fieldCount++] = x;
  return f;
}
// Leaves the field list empty: the converters get the node or the argument list whole, and do
// their own checks on the number of arguments.
constexpr Form Own(const char* name, uint8_t type, uint8_t subtype, uint16_t length, ToFn to, FromFn from) {
  Form f{name, type, subtype, length};
  f.nameLength = NameLength(name);
  f.to = to;
  f.from = from;
  return f;
}
constexpr Fixed Is(uint8_t off, uint8_t size, uint64_t value) { return {off, size, value}; }
constexpr Fixed Is(uint8_t off, const EFI_GUID& g) { return {off, 16, 0, &g}; }

// The four disk types that have a name of their own. RamDisk forms compare them with the GUID at
// byte 20; other types take the general RamDisk form, which prints the GUID.
constexpr EFI_GUID kVirtualDisk = {0x77ab535a, 0x45fc, 0x624b, {0x55, 0x60, 0xf7, 0xb2, 0x81, 0xd1, 0xf9, 0x6e}};
constexpr EFI_GUID kVirtualCd = {0x3d5abd30, 0x4175, 0x87ce, {0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb}};
constexpr EFI_GUID kPersistentVirtualDisk = {0x5cea02c9, 0x4d07, 0x69d3, {0x26, 0x9f, 0x44, 0x96, 0xfb, 0xe0, 0x96, 0xf9}};
constexpr EFI_GUID kPersistentVirtualCd = {0x08018188, 0x42cd, 0xbb48, {0x10, 0x0f, 0x53, 0x87, 0xd5, 0x3d, 0xed, 0x3d}};

constexpr Word kAtaChannel[] = {{0, "Primary"}, {1, "Secondary"}};
constexpr Word kAtaDrive[] = {{0, "Master"}, {1, "Slave"}};
constexpr Word kFlowControl[] = {{0, "None"}, {1, "Hardware"}, {2, "XonXoff"}};
constexpr Word kIpProtocol[] = {{6, "TCP"}, {17, "UDP"}};
constexpr Word kIp4Origin[] = {{0, "DHCP"}, {1, "Static"}};
constexpr Word kIp6Origin[] = {{0, "Static"}, {1, "StatelessAutoConfigure"}, {2, "StatefulAutoConfigure"}};
// Gives zero the word DEFAULT; other values of the same field are written as numbers.
constexpr Word kDefault[] = {{0, "DEFAULT"}};
constexpr Word kParity[] = {{0, "D"}, {1, "N"}, {2, "E"}, {3, "O"}, {4, "M"}, {5, "S"}};
// Words win over numbers when text is read, so "1" means value 1 but "2" means value 3, and value
// 2 has to be written "1.5" or "0x2".
constexpr Word kStopBits[] = {{0, "D"}, {1, "1"}, {2, "1.5"}, {3, "2"}};
// The two digest lists and the authentication list describe bits of the same 16-bit field at
// offset 6, split by the masks 0x0002, 0x0008 and 0x1800. A field of 0x080A reads as CRC32C,
// CRC32C and None.
constexpr Word kHeaderDigest[] = {{0, "None"}, {0x0002, "CRC32C"}};
constexpr Word kDataDigest[] = {{0, "None"}, {0x0008, "CRC32C"}};
constexpr Word kIscsiAuth[] = {{0, "CHAP_BI"}, {0x1000, "CHAP_UNI"}, {0x0800, "None"}};
constexpr Word kIscsiProtocol[] = {{0, "TCP"}};
constexpr Word kBbsType[] = {{1, "Floppy"}, {2, "HD"}, {3, "CDROM"}, {4, "PCMCIA"}, {5, "USB"}, {6, "Network"}};

// Irregular kinds.
bool AcpiExToText(Text&, const uint8_t*, size_t, bool);
bool AcpiExFromText(std::span<const View>, Bytes&);
bool AcpiExpToText(Text&, const uint8_t*, size_t, bool);
bool AcpiExpFromText(std::span<const View>, Bytes&);
bool AcpiAdrToText(Text&, const uint8_t*, size_t, bool);
bool AcpiAdrFromText(std::span<const View>, Bytes&);
bool MacToText(Text&, const uint8_t*, size_t, bool);
bool MacFromText(std::span<const View>, Bytes&);
bool SasToText(Text&, const uint8_t*, size_t, bool);
bool SasFromText(std::span<const View>, Bytes&);
bool HdToText(Text&, const uint8_t*, size_t, bool);
bool HdFromText(std::span<const View>, Bytes&);
bool AnyToText(Text&, const uint8_t*, size_t, bool);
bool AnyFromText(std::span<const View>, Bytes&);

constexpr uint8_t H = HARDWARE_DEVICE_PATH, A = ACPI_DEVICE_PATH, M = MESSAGING_DEVICE_PATH, D = MEDIA_DEVICE_PATH;

// Shortcut forms come before the general form of the same node kind.
constexpr Field kUsb4[] = {Hex(4, 2), Hex(6, 2), Hex(9, 1), Hex(10, 1)};
// The class byte at offset 8 is implied by the name and so is missing from the arguments, which
// cover bytes 4 to 7, 9 and 10.
constexpr Form UsbClass(const char* name, uint8_t cls) {
  return F(name, M, 0x0f, 11, {kUsb4[0], kUsb4[1], kUsb4[2], kUsb4[3]}).Shortcut(Is(8, 1, cls));
}
constexpr Form UsbAppClass(const char* name, uint8_t subclass) {  // class 0xfe: application specific
  // Bytes 8 and 9 are matched as one little-endian number: subclass 1 gives 0x01fe, that is 0xfe
  // in byte 8 and 1 in byte 9.
  return F(name, M, 0x0f, 11, {Hex(4, 2), Hex(6, 2), Hex(10, 1)}).Shortcut(Is(8, 2, uint64_t(subclass) << 8 | 0xfe));
}
// The name stands for the id at offset 4, so the one argument left is the value at offset 8.
constexpr Form AcpiShort(const char* name, uint16_t product) {
  return F(name, A, ACPI_DP, 12, {Hex(8, 4)}).Shortcut(Is(4, 4, Eisa(product)));
}
// The type GUID at byte 20 is implied by the name. The general RamDisk form must show it as its
// last argument.
constexpr Form RamDisk(const char* name, const EFI_GUID& type) {
  return F(name, D, MEDIA_RAM_DISK_DP, 38, {Hex(4, 8), Hex(12, 8), Dec(36, 2)}).Shortcut(Is(20, type));
}

// Shortcut forms come before the general form of the same node kind; Path, last, takes any node.
constexpr Form kForms[] = {
    F("Pci", H, HW_PCI_DP, 6, {Hex(5, 1, kReq), Hex(4, 1, kReq)}),
    F("PcCard", H, HW_PCCARD_DP, 5, {Hex(4, 1)}),
    F("MemoryMapped", H, HW_MEMMAP_DP, 24, {Hex(4, 4), Hex(8, 8), Hex(16, 8)}),
    F("VenHw", H, HW_VENDOR_DP, 20, {GuidAt(4, kReq), RestHex(20)}).Variable(),
    F("Ctrl", H, HW_CONTROLLER_DP, 8, {Hex(4, 4)}),
    F("BMC", H, HW_BMC_DP, 13, {Hex(4, 1), Hex(5, 8)}),

    AcpiShort("PciRoot", 0x0a03),
    AcpiShort("PcieRoot", 0x0a08),
    AcpiShort("Floppy", 0x0604),
    AcpiShort("Keyboard", 0x0301),
    AcpiShort("Serial", 0x0501),
    AcpiShort("ParallelPort", 0x0401),
    F("Acpi", A, ACPI_DP, 12, {Hex(4, 4, kReq | kEisa), Hex(8, 4)}),
    Own("AcpiExp", A, ACPI_EXTENDED_DP, 19, AcpiExpToText, AcpiExpFromText).Variable(),
    Own("AcpiEx", A, ACPI_EXTENDED_DP, 19, AcpiExToText, AcpiExFromText).Variable(),
    Own("AcpiAdr", A, ACPI_ADR_DP, 8, AcpiAdrToText, AcpiAdrFromText).Variable(),

    F("Ata", M, MSG_ATAPI_DP, 8, {Keyed(4, 1, kAtaChannel), Keyed(5, 1, kAtaDrive), Hex(6, 2)}),
    F("Scsi", M, MSG_SCSI_DP, 8, {Hex(4, 2), Hex(6, 2)}),
    F("Fibre", M, 0x03, 24, {Hex(8, 8), Hex(16, 8)}),
    F("FibreEx", M, 0x15, 24, {BytesAt(8, 8, kNumber), BytesAt(16, 8, kNumber)}),
    F("I1394", M, 0x04, 16, {Hex(8, 8)}),
    F("USB", M, MSG_USB_DP, 6, {Hex(4, 1), Hex(5, 1)}),
    F("I2O", M, 0x06, 8, {Hex(4, 4)}),
    F("Infiniband", M, 0x09, 48, {Hex(4, 4), GuidAt(8), Hex(24, 8), Hex(32, 8), Hex(40, 8)}),
    F("VenPcAnsi", M, MSG_VENDOR_DP, 20, {}).Shortcut(Is(4, EFI_PC_ANSI_GUID)),
    F("VenVt100", M, MSG_VENDOR_DP, 20, {}).Shortcut(Is(4, EFI_VT_100_GUID)),
    F("VenVt100Plus", M, MSG_VENDOR_DP, 20, {}).Shortcut(Is(4, EFI_VT_100_PLUS_GUID)),
    F("VenUtf8", M, MSG_VENDOR_DP, 20, {}).Shortcut(Is(4, EFI_VT_UTF8_GUID)),
    F("UartFlowCtrl", M, MSG_VENDOR_DP, 24, {Keyed(20, 4, kFlowControl)}).Shortcut(Is(4, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL)),
    Own("SAS", M, MSG_VENDOR_DP, 44, SasToText, SasFromText).Shortcut(Is(4, DEVICE_PATH_MESSAGING_SAS)),
    F("VenMsg", M, MSG_VENDOR_DP, 20, {GuidAt(4, kReq), RestHex(20)}).Variable(),
    Own("MAC", M, MSG_MAC_ADDR_DP, 37, MacToText, MacFromText),
    F("IPv4", M, MSG_IPv4_DP, 27,
      {Ip4At(8, 14, kReq), Keyed(16, 2, kIpProtocol, kFull), Keyed(18, 1, kIp4Origin, kFull), Ip4At(4, 12, kFull),
       Ip4At(19, 0, kFull), Ip4At(23, 0, kFull)}),
    F("IPv6", M, MSG_IPv6_DP, 60,
      {Ip6At(20, 38, kReq), Keyed(40, 2, kIpProtocol, kFull), Keyed(42, 1, kIp6Origin, kFull), Ip6At(4, 36, kFull),
       Dec(43, 1, kFull), Ip6At(44, 0, kFull)}),
    F("Uart", M, MSG_UART_DP, 19,
      {Keyed(8, 8, kDefault, 0), Keyed(16, 1, kDefault, 0), Keyed(17, 1, kParity), Keyed(18, 1, kStopBits)}),
    UsbClass("UsbAudio", 0x01),
    UsbClass("UsbCDCControl", 0x02),
    UsbClass("UsbHID", 0x03),
    UsbClass("UsbImage", 0x06),
    UsbClass("UsbPrinter", 0x07),
    UsbClass("UsbMassStorage", 0x08),
    UsbClass("UsbHub", 0x09),
    UsbClass("UsbCDCData", 0x0a),
    UsbClass("UsbSmartCard", 0x0b),
    UsbClass("UsbVideo", 0x0e),
    UsbClass("UsbDiagnostic", 0xdc),
    UsbClass("UsbWireless", 0xe0),
    UsbAppClass("UsbDeviceFirmwareUpdate", 1),
    UsbAppClass("UsbIrdaBridge", 2),
    UsbAppClass("UsbTestAndMeasurement", 3),
    F("UsbClass", M, 0x0f, 11, {Hex(4, 2), Hex(6, 2), Hex(8, 1), Hex(9, 1), Hex(10, 1)}),
    F("UsbWwid", M, 0x10, 10, {Hex(6, 2), Hex(8, 2), Hex(4, 2), Str16At(10)}).Variable(),
    F("Unit", M, 0x11, 5, {Hex(4, 1)}),
    F("Sata", M, MSG_SATA_DP, 10, {Hex(4, 2), Hex(6, 2), Hex(8, 2)}),
    F("iSCSI", M, MSG_ISCSI_DP, 18,
      {Str8At(18, kReq | kNoNul), Hex(16, 2), BytesAt(8, 8, kNumber), Keyed(6, 2, kHeaderDigest, kHex, 0x0002),
       Keyed(6, 2, kDataDigest, kHex, 0x0008), Keyed(6, 2, kIscsiAuth, kHex, 0x1800), Keyed(4, 2, kIscsiProtocol)})
        .Variable(),
    F("Vlan", M, MSG_VLAN_DP, 6, {Dec(4, 2)}),
    F("NVMe", M, MSG_NVME_NAMESPACE_DP, 16, {Hex(4, 4), BytesAt(8, 8, kDash)}),
    F("Uri", M, MSG_URI_DP, 4, {Str8At(4, kNoNul)}).Variable(),
    F("UFS", M, 0x19, 6, {Hex(4, 1), Hex(5, 1)}),
    F("SD", M, 0x1a, 5, {Hex(4, 1)}),
    F("Bluetooth", M, 0x1b, 10, {BytesAt(4, 6)}),
    F("Wi-Fi", M, 0x1c, 36, {{Kind::FixStr8, 4, 32}}),
    F("eMMC", M, 0x1d, 5, {Hex(4, 1)}),
    F("BluetoothLE", M, 0x1e, 11, {BytesAt(4, 6), Hex(10, 1)}),

    Own("HD", D, MEDIA_HARDDRIVE_DP, 42, HdToText, HdFromText),
    F("CDROM", D, MEDIA_CDROM_DP, 24, {Hex(4, 4), Hex(8, 8, kFull), Hex(16, 8, kFull)}),
    F("VenMedia", D, MEDIA_VENDOR_DP, 20, {GuidAt(4, kReq), RestHex(20)}).Variable(),
    F("Media", D, MEDIA_PROTOCOL_DP, 20, {GuidAt(4, kReq)}),
    F("FvFile", D, MEDIA_PIWG_FW_FILE_DP, 20, {GuidAt(4, kReq)}),
    F("Fv", D, MEDIA_PIWG_FW_VOL_DP, 20, {GuidAt(4, kReq)}),
    F("Offset", D, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24, {Hex(8, 8), Hex(16, 8)}),
    RamDisk("VirtualDisk", kVirtualDisk),
    RamDisk("VirtualCD", kVirtualCd),
    RamDisk("PersistentVirtualDisk", kPersistentVirtualDisk),
    RamDisk("PersistentVirtualCD", kPersistentVirtualCd),
    F("RamDisk", D, MEDIA_RAM_DISK_DP, 38, {Hex(4, 8), Hex(12, 8), Dec(36, 2), GuidAt(20, kReq)}),

    F("BBS", BBS_DEVICE_PATH, 0x01, 8, {Keyed(4, 2, kBbsType), Str8At(8), Hex(6, 2, kFull)}).Variable(),

    Own("Path", 0, 0, 4, AnyToText, AnyFromText).Variable(),
};

size_t FieldCount(const Form& f) { return f.fieldCount; }

// The forms of each node kind by (type, subtype): the kinds' forms stand together in the table,
// in the order they are tried. Path, which takes any node, is in none of them.
constexpr uint8_t kKindTypes = 6, kKindSubtypes = 32;
// A run of neighbouring entries in the form table. A count of 0 means the kind has no form, and
// then `first` means nothing.
struct FormRange {
  uint8_t first = 0;
  uint8_t count = 0;
};
struct FormsByKind {
  FormRange of[kKindTypes][kKindSubtypes];
};
constexpr FormsByKind MakeFormsByKind() {
  FormsByKind t{};
  // Stops one short of the end to leave out Path, whose type and subtype of 0 are placeholders.
  for (size_t i = 0; i + 1 < std::size(kForms); ++i) {
    FormRange& r = t.of[kForms[i].type][kForms[i].subtype];
    // The first form seen for a kind fixes where its run starts; later ones add to the count
    // alone. That gives the right run only if they are adjacent, which FormsOfAKindStandTogether
    // checks.
    if (!r.count) r.first = uint8_t(i);
    ++r.count;
  }
  return t;
}
constexpr FormsByKind kFormsByKind = MakeFormsByKind();
// Guards the index at compile time. Were a kind at table places 3, 4 and 7, its run would be 3 to
// 5, place 7 would fall outside and the build would stop.
constexpr bool FormsOfAKindStandTogether() {
  for (size_t i = 0; i + 1 < std::size(kForms); ++i) {
    const Form& f = kForms[i];
    if (f.type >= kKindTypes || f.subtype >= kKindSubtypes || f.nameLength == 0) return false;
    if (f.type == MEDIA_DEVICE_PATH && f.subtype == MEDIA_FILEPATH_DP) return false;  // file paths have no form
    const FormRange& r = kFormsByKind.of[f.type][f.subtype];
    if (i < r.first || i >= size_t(r.first) + r.count) return false;
  }
  // The index keeps positions in uint8_t, so the table must stay below 256 entries.
  return std::size(kForms) < 256;
}
static_assert(FormsOfAKindStandTogether());

// Each form's name and its '(' as text, padded to one size so that a name is a copy of fixed size.
constexpr size_t kNameRoom = 28;
// Bytes after the '(' are zero filler. FormText copies the full 28 characters and then writes the
// arguments over the filler or cuts it off.
struct FormNames {
  char16_t of[std::size(kForms)][kNameRoom];
};
constexpr FormNames MakeFormNames() {
  FormNames t{};
  for (size_t i = 0; i < std::size(kForms); ++i) {
    for (size_t c = 0; c < kForms[i].nameLength; ++c) t.of[i][c] = char16_t(uint8_t(kForms[i].name[c]));
    t.of[i][kForms[i].nameLength] = '(';
  }
  return t;
}
// Counts the '(' with the name, so the longest name allowed has 27 characters.
constexpr bool NamesFit() {
  for (const Form& f : kForms)
    if (f.nameLength + 1u > kNameRoom) return false;
  return true;
}
static_assert(NamesFit());
constexpr FormNames kFormNames = MakeFormNames();

// The most text a field of a form writes when the node has the form's (least) length, and what
// each byte more adds; likewise for the whole form with its name, commas and parentheses.
constexpr size_t MostText(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
// An upper bound, not the exact length. It must never be too small, because WriteField does not
// check the room as it goes.
constexpr size_t FieldRoom(const Field& f, size_t length) {
  switch (f.kind) {
    case Kind::Int: {
      size_t n = f.flags & kEisa ? kEisaRoom : kHexRoom > kDecRoom ? kHexRoom : kDecRoom;
      // A word can be longer than any number: "StatelessAutoConfigure" has 22 characters against
      // 20 for the longest decimal.
      for (const Word& w : f.words) n = MostText(w.text) > n ? MostText(w.text) : n;
      return n;
    }
    case Kind::Guid:
      return kGuidRoom;
    case Kind::Ip4:
      return kIp4Room;
    case Kind::Ip6:
      return kIp6Room;
    case Kind::Blob:
      if (!f.size) return 2 * (length - f.off);
      // For 8 bytes a number needs "0x" and 16 digits, 18 in all. The dashed form is counted as 3
      // per byte, 24, one more than the 23 it writes.
      return f.flags & kNumber ? 2 + 2 * f.size : f.flags & kDash ? 3 * f.size : 2 * f.size;
    case Kind::Str8:
    case Kind::Str16:
      // One character per byte is exact for 8-bit strings at their longest and more than enough
      // for 16-bit ones.
      return length - f.off;
    case Kind::FixStr8:
      return f.size;
    case Kind::None:
      return 0;
  }
  return 0;
}
// `fixed` is the room at the form's own length, `perByte` what one further byte of the node can
// add to it.
struct FormRoom {
  size_t fixed = 0;
  size_t perByte = 0;
};
struct FormRooms {
  FormRoom of[std::size(kForms)];
};
// Works out the room of every form at compile time. Pci, with two integer fields, gets 28 + 1 for
// the name block and ')' and 2 * (1 + 20) for commas and numbers, 71 in all.
constexpr FormRooms MakeFormRooms() {
  FormRooms t{};
  for (size_t i = 0; i < std::size(kForms); ++i) {
    const Form& form = kForms[i];
    FormRoom& r = t.of[i];
    // The full padded name is counted, not just its letters, because FormText copies all of it.
    r.fixed = kNameRoom + 1;
    for (size_t k = 0; k < form.fieldCount; ++k) {
      const Field& f = form.fields[k];
      // An offset beyond the form's length would make `length - f.off` wrap around. Returning an
      // empty table makes the assertion below fail instead.
      if (f.off > form.length) return FormRooms{};  // caught below
      r.fixed += 1 + FieldRoom(f, form.length);
      // The growth is found by asking for the room at one byte more: 2 for trailing hex data, 1
      // for a string, 0 for fields of fixed size.
      size_t more = FieldRoom(f, form.length + 1u) - FieldRoom(f, form.length);
      r.perByte += more;
    }
  }
  return t;
}
constexpr FormRooms kFormRooms = MakeFormRooms();
static_assert(kFormRooms.of[0].fixed > kNameRoom);

// ---- Fields to text -----------------------------------------------------------------------

// The string of a Str8/Str16 field: up to its terminator or the node's end.
size_t Str8Length(const uint8_t* p, size_t room) {
  // The bound is tested before the byte is read, so a string without a terminator stops at the
  // node's end.
  size_t n = 0;
  while (n < room && p[n]) ++n;
  return n;
}
size_t Str16Length(const uint8_t* p, size_t room) {
  // Both bytes of a unit must lie inside the room: with 5 bytes left, two units are looked at and
  // the odd fifth byte is ignored.
  size_t n = 0;
  while (2 * n + 1 < room && Get(p + 2 * n, 2)) ++n;
  return n;
}

// Writes one field without checking bounds. The caller must have matched the node's length against
// the form and reserved the room that FieldRoom gives.
[[gnu::always_inline]] inline char16_t* WriteField(char16_t* to, const Field& f, const uint8_t* node, size_t length) {
  const uint8_t* p = node + f.off;
  switch (f.kind) {
    case Kind::Int: {
      uint64_t v = Get(p, f.size);
      // Bits of other fields in the same bytes are cleared first, or no word would match.
      if (f.mask) v &= f.mask;
      for (const Word& w : f.words)
        if (w.value == v) return WriteAscii(to, w.text, std::strlen(w.text));
      if (f.flags & kEisa) return WriteEisa(to, uint32_t(v));
      return (f.flags & kHex) ? WriteHex(to, v) : WriteDec(to, v);
    }
    case Kind::Guid:
      return WriteGuid(to, p);
    case Kind::Ip4:
      return WriteIp4(to, p, f.port ? node + f.port : nullptr);
    case Kind::Ip6:
      return WriteIp6(to, p, f.port ? node + f.port : nullptr);
    case Kind::Blob: {
      size_t n = f.size ? f.size : length - f.off;
      if (f.flags & kNumber) {
        // Skips leading zero bytes but keeps the last byte, so an all-zero number still writes
        // "0x0". Bytes 00 01 0A become "0x10A": the first byte kept has no leading zero and the
        // rest have two digits each.
        size_t first = 0;
        while (first + 1 < n && p[first] == 0) ++first;
        to[0] = '0';
        to[1] = 'x';
        to = WriteHexDigits(to + 2, p[first], 1);
        return WriteByteHex(to, p + first + 1, n - first - 1);
      }
      if (!(f.flags & kDash)) return WriteByteHex(to, p, n);
      for (size_t i = 0; i < n; ++i) {
        if (i) *to++ = '-';
        PutByte(to, p[i]);
        to += 2;
      }
      return to;
    }
    case Kind::Str8:
    case Kind::FixStr8: {
      // Str8 is bounded by the node's end and FixStr8 by its own size; both stop sooner at a NUL.
      size_t room = f.kind == Kind::Str8 ? length - f.off : f.size;
      for (size_t i = 0, n = Str8Length(p, room); i < n; ++i) *to++ = char16_t(p[i]);
      return to;
    }
    case Kind::Str16: {
      size_t n = Str16Length(p, length - f.off);
      // Copied as bytes, since the string may lie at an odd address inside the node.
      std::memcpy(to, p, n * sizeof(char16_t));
      return to + n;
    }
    case Kind::None:
      return to;
  }
  return to;
}

// Every form has a converter of its own, made from its table entry: each says whether the node
// takes the form and, if so, writes its text. Forms with fields are written in one piece, in room
// taken at once for the longest text the form can have at the node's length.
using FormWriter = bool (*)(Text& out, const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts);

template <size_t I>
[[gnu::always_inline]] inline bool FormMatches(const uint8_t* node, size_t length, bool shortcuts) {
  constexpr const Form& form = kForms[I];
  // Decided at compile time, so the check costs nothing in forms that are not shortcuts.
  if constexpr (form.shortcut) {
    if (!shortcuts) return false;
  }
  // Must come before the constant bytes are compared: it is what puts them inside the node.
  if (form.variable ? length < form.length : length != form.length) return false;
  constexpr Fixed x = form.fixed;
  // A GUID is longer than the integers Get can return, so it is compared as raw bytes.
  if constexpr (x.size == sizeof(EFI_GUID)) return std::memcmp(node + x.off, x.guid, sizeof(EFI_GUID)) == 0;
  if constexpr (x.size != 0) return Get(node + x.off, x.size) == x.value;
  return true;
}

template <size_t I, size_t K>
[[gnu::always_inline]] inline char16_t* WriteFieldOf(char16_t* to, const uint8_t* node, size_t length, bool displayOnly,
                                                     bool& first) {
  constexpr Field f = kForms[I].fields[K];
  if constexpr ((f.flags & kFull) != 0) {
    // Returns before `first` is touched, so a field left out leaves no comma behind.
    if (displayOnly) return to;
  }
  if constexpr (f.kind == Kind::Blob && f.size == 0) {
    // Without this a vendor node with nothing after its GUID would end in a stray comma, as in
    // "VenHw(...,)".
    if (length == f.off) return to;  // no vendor data
  }
  if (!first) *to++ = ',';
  first = false;
  return WriteField(to, f, node, length);
}

template <size_t I>
[[gnu::always_inline]] inline bool FormText(Text& out, const uint8_t* node, size_t length, bool displayOnly,
                                            bool allowShortcuts) {
  constexpr const Form& form = kForms[I];
  if (!FormMatches<I>(node, length, allowShortcuts)) return false;
  // Kept so that a converter that refuses the node half way can be undone; on false the text is
  // just as it was before the call.
  const size_t start = out.size();
  if constexpr (form.to != nullptr) {
    // Copies the whole padded block, a fixed size known to the compiler, and then cuts it to the
    // name and its '('.
    std::memcpy(out.Extend(kNameRoom), kFormNames.of[I], sizeof(kFormNames.of[I]));
    out.Truncate(start + form.nameLength + 1);
    if (!form.to(out, node, length, displayOnly)) {
      out.Truncate(start);
      return false;
    }
    out.push_back(')');
  } else {
    constexpr FormRoom room = kFormRooms.of[I];
    // For a variable form the bytes beyond its minimum length add their share. The subtraction
    // cannot wrap, since FormMatches has refused shorter nodes.
    const size_t reserved = room.fixed + (form.variable ? room.perByte * (length - form.length) : 0);
    // Nothing extends `out` again until the text is finished, so this pointer stays valid while
    // the fields are written.
    char16_t* const begin = out.Extend(reserved);
    std::memcpy(begin, kFormNames.of[I], sizeof(kFormNames.of[I]));
    char16_t* to = begin + form.nameLength + 1;
    bool first = true;
    // Expands to one WriteFieldOf call per field, and the comma operator keeps them in table
    // order, which is the order of the arguments.
    [&]<size_t... K>(std::index_sequence<K...>) {
      ((to = WriteFieldOf<I, K>(to, node, length, displayOnly, first)), ...);
    }(std::make_index_sequence<kForms[I].fieldCount>());
    *to++ = ')';
    if (size_t(to - begin) > reserved) std::abort();  // a room in the table is short: never go on past it
    out.Truncate(start + size_t(to - begin));
  }
  return true;
}
template <size_t I>
bool FormToText(Text& out, const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts) {
  return FormText<I>(out, node, length, displayOnly, allowShortcuts);
}

// Holds one function per table entry in the same order, so a FormRange indexes this array just as
// it does the table.
struct FormWriters {
  FormWriter of[std::size(kForms)];
};
template <size_t... I>
constexpr FormWriters MakeFormWriters(std::index_sequence<I...>) {
  return {{FormToText<I>...}};
}
constexpr FormWriters kFormWriters = MakeFormWriters(std::make_index_sequence<std::size(kForms)>());
// Path stands last in the table, and the index by kind relies on that as well.
constexpr size_t kPathFormIndex = std::size(kForms) - 1;

// ---- Fields from text -----------------------------------------------------------------------

bool FieldFromText(const Field& f, View s, Bytes& node) {
  // Good only for the fields of fixed size. The cases that append to the node may move its
  // storage, so they go through `node` and not through this pointer.
  uint8_t* p = node.data() + f.off;
  switch (f.kind) {
    case Kind::Int: {
      uint64_t v = 0;
      bool word = false;
      for (const Word& w : f.words)
        if (EqualNoCase(s, w.text)) v = w.value, word = true;
      // Words are tried first, and the text is read as a number only if none matched.
      if (!word && !((f.flags & kEisa) ? ParseEisa(s, &v) : ParseNumber(s, &v))) return false;
      // A value outside the field's mask is refused, not trimmed, since it would set bits that
      // belong to another field.
      if (!Fits(v, f.size) || (f.mask && (v & ~f.mask))) return false;
      // Keeps what earlier fields put into the same bytes. With both iSCSI digests CRC32C and
      // authentication None the value grows from 0x0002 to 0x000A to 0x080A.
      uint64_t old = f.mask ? Get(p, f.size) & ~f.mask : 0;
      Set(p, f.size, old | v);
      return true;
    }
    case Kind::Guid:
      return ParseGuid(s, p);
    case Kind::Ip4:
      return ParseIp4(s, p, f.port ? node.data() + f.port : nullptr);
    case Kind::Ip6:
      return ParseIp6(s, p, f.port ? node.data() + f.port : nullptr);
    case Kind::Blob: {
      if (f.flags & kNumber) {
        if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
        s.remove_prefix(2);
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        if (s.size() > 2u * f.size) return false;
        // Pads on the left to the full width, so for 8 bytes "0x1" becomes fifteen zeros and a 1,
        // and lands in the last byte.
        std::u16string padded(2 * f.size - s.size(), u'0');
        padded += s;
        return ParseHexBytes(padded, p, f.size);
      }
      if (f.flags & kDash) {
        // Two digits per byte and a dash between bytes: 8 bytes take exactly 23 characters.
        if (s.size() != 3u * f.size - 1) return false;
        for (size_t i = 0; i < f.size; ++i)
          if ((i && s[3 * i - 1] != '-') || !ParseHexBytes(s.substr(3 * i, 2), p + i, 1)) return false;
        return true;
      }
      if (!f.size) {  // data to the node's end
        if (s.size() % 2) return false;
        // Appends at the current end, which equals the field's offset because these forms have
        // nothing behind their trailing data.
        size_t n = s.size() / 2, at = node.size();
        node.resize(at + n);
        return ParseHexBytes(s, node.data() + at, n);
      }
      return ParseHexBytes(s, p, f.size);
    }
    case Kind::Str8:
    case Kind::FixStr8: {
      for (char16_t c : s)
        if (c == 0 || c > 0x7f) return false;  // ASCII only: the node keeps 8-bit text
      if (f.kind == Kind::FixStr8) {
        // A shorter string leaves the rest of the field zero, since the node started out zeroed.
        if (s.size() > f.size) return false;
        for (size_t i = 0; i < s.size(); ++i) p[i] = uint8_t(s[i]);
        return true;
      }
      for (char16_t c : s) node.push_back(uint8_t(c));
      if (!(f.flags & kNoNul)) node.push_back(0);
      return true;
    }
    case Kind::Str16:
      for (char16_t c : s) node.push_back(uint8_t(c)), node.push_back(uint8_t(c >> 8));
      return true;  // the node's length ends the serial number: no terminator
    case Kind::None:
      return false;
  }
  return false;
}

bool FinishNode(uint8_t type, uint8_t subtype, Bytes& node) {
  // The length field is 16 bits wide, so a node grown past 0xffff cannot be described and is
  // refused.
  if (node.size() < 4 || node.size() > 0xffff) return false;
  node[0] = type;
  node[1] = subtype;
  // The length counts the header too, and can be set only now that trailing data has been
  // appended.
  Set(node.data() + 2, 2, node.size());
  return true;
}

bool FormFromText(const Form& form, std::span<const View> args, Bytes& node) {
  // Starts from zeros, so an optional argument that is left out reads as 0 in the node.
  node.assign(form.length, 0);
  node[0] = form.type;
  node[1] = form.subtype;
  // Type and subtype are read back from the node because the converter may have replaced them, as
  // AnyFromText does. This path skips the constant bytes below, so such a converter writes its
  // own, as SasFromText does with its GUID.
  if (form.from) return form.from(args, node) && FinishNode(node[0], node[1], node);
  if (const Fixed& x = form.fixed; x.guid)
    std::memcpy(node.data() + x.off, x.guid, 16);
  else if (x.size)
    Set(node.data() + x.off, x.size, x.value);
  size_t n = FieldCount(form);
  if (args.size() > n) return false;
  for (size_t i = 0; i < n; ++i) {
    const Field& f = form.fields[i];
    // An empty argument, as in "Ata(,Slave)", counts as left out.
    bool given = i < args.size() && !args[i].empty();
    if (!given && (f.flags & kReq)) return false;
    // Trailing fields are converted even when left out, because a terminated string still needs
    // its NUL: "BBS(Floppy)" comes to 9 bytes, not 8.
    bool rest = f.kind == Kind::Str8 || f.kind == Kind::Str16 || (f.kind == Kind::Blob && !f.size);
    if (given || rest) {
      if (!FieldFromText(f, given ? args[i] : View(), node)) return false;
    }
  }
  return FinishNode(form.type, form.subtype, node);
}

// ---- Irregular kinds ------------------------------------------------------------------------

// AcpiEx nodes carry HID, UID, CID, then three strings: HIDSTR, UIDSTR, CIDSTR.
struct AcpiExStrings {
  // These point into the node that was split and are valid only as long as it is; the lengths
  // leave out the terminators.
  const uint8_t* s[3];
  size_t n[3];
};
bool SplitAcpiEx(const uint8_t* node, size_t length, AcpiExStrings* x) {
  // The strings begin after the header and three 32-bit ids, HID at 4, UID at 8 and CID at 12.
  size_t at = 16;
  for (int i = 0; i < 3; ++i) {
    if (at >= length) return false;
    x->s[i] = node + at;
    x->n[i] = Str8Length(node + at, length - at);
    at += x->n[i] + 1;
    // Catches a string that reaches the node's end without its NUL, as the step over the
    // terminator then goes one too far. The shortest good node has three lone NULs and ends at 19.
    if (at > length) return false;
  }
  return true;
}
void PutStr8(Text& out, const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(char16_t(s[i]));
}

bool AcpiExToText(Text& out, const uint8_t* node, size_t length, bool) {
  AcpiExStrings x;
  if (!SplitAcpiEx(node, length, &x)) return false;
  PutEisa(out, uint32_t(Get(node + 4, 4)));
  out.push_back(',');
  // Text order is HID, CID, UID, while the node keeps UID at 8 ahead of CID at 12.
  PutEisa(out, uint32_t(Get(node + 12, 4)));
  out.push_back(',');
  PutHex(out, Get(node + 8, 4));
  for (int i : {0, 2, 1}) {  // text order: HIDSTR, CIDSTR, UIDSTR
    out.push_back(',');
    PutStr8(out, x.s[i], x.n[i]);
  }
  return true;
}
bool AcpiExpToText(Text& out, const uint8_t* node, size_t length, bool) {
  AcpiExStrings x;
  // The short form has room for HID, CID and UIDSTR alone. A node with a numeric UID or one of the
  // other strings is refused here and left to AcpiEx, which comes next in the table.
  if (!SplitAcpiEx(node, length, &x) || x.n[0] || x.n[2] || !x.n[1] || Get(node + 8, 4)) return false;
  PutEisa(out, uint32_t(Get(node + 4, 4)));
  out.push_back(',');
  PutEisa(out, uint32_t(Get(node + 12, 4)));
  out.push_back(',');
  PutStr8(out, x.s[1], x.n[1]);
  return true;
}
bool AppendStr8(View s, Bytes& node) {
  // Checks the whole string before adding any of it: a NUL inside would end it early, and
  // characters above 0x7f do not fit 8-bit text.
  for (char16_t c : s)
    if (c == 0 || c > 0x7f) return false;
  for (char16_t c : s) node.push_back(uint8_t(c));
  node.push_back(0);
  return true;
}
bool AcpiExFromParts(View hid, View cid, View uid, View hidStr, View cidStr, View uidStr, Bytes& node) {
  // Cuts off the three zero bytes that the 19-byte minimum set aside for the strings, which are
  // appended below.
  node.resize(16);
  uint64_t v;
  // The HID cannot be left out, as empty text fails to parse. CID and UID may be empty and then
  // stay 0.
  if (!ParseEisa(hid, &v)) return false;
  Set(node.data() + 4, 4, v);
  if (!cid.empty()) {
    if (!ParseEisa(cid, &v)) return false;
    Set(node.data() + 12, 4, v);
  }
  if (!uid.empty()) {
    if (!ParseNumber(uid, &v) || v > UINT32_MAX) return false;
    Set(node.data() + 8, 4, v);
  }
  // Node order puts UIDSTR before CIDSTR, the reverse of the text. Swapping these calls would
  // exchange the two strings.
  return AppendStr8(hidStr, node) && AppendStr8(uidStr, node) && AppendStr8(cidStr, node);
}
bool AcpiExFromText(std::span<const View> a, Bytes& node) {
  if (a.size() != 6) return false;
  return AcpiExFromParts(a[0], a[1], a[2], a[3], a[4], a[5], node);
}
bool AcpiExpFromText(std::span<const View> a, Bytes& node) {
  if (a.size() != 3 || a[2].empty()) return false;
  return AcpiExFromParts(a[0], a[1], View(), View(), View(), a[2], node);
}

bool AcpiAdrToText(Text& out, const uint8_t* node, size_t length, bool) {
  // The node must hold whole 32-bit values and at least one of them.
  if ((length - 4) % 4 || length == 4) return false;
  for (size_t at = 4; at < length; at += 4) {
    if (at > 4) out.push_back(',');
    PutHex(out, Get(node + at, 4));
  }
  return true;
}
bool AcpiAdrFromText(std::span<const View> a, Bytes& node) {
  if (a.empty()) return false;
  // Drops back to the header, since the form's 8 bytes already include one value; each argument
  // then adds its own 4 bytes.
  node.resize(4);
  for (View s : a) {
    uint64_t v;
    if (!ParseNumber(s, &v) || v > UINT32_MAX) return false;
    node.resize(node.size() + 4);
    Set(node.data() + node.size() - 4, 4, v);
  }
  return true;
}

// The address field is 32 bytes; Ethernet-like interfaces (types 0 and 1) use six of them.
bool MacToText(Text& out, const uint8_t* node, size_t, bool) {
  uint8_t ifType = node[36];
  // For types 0 and 1 nonzero bytes after the sixth are not shown. In full text the read-back then
  // differs from the node, and Path is used instead.
  PutByteHex(out, node + 4, ifType <= 1 ? 6 : 32);
  out.push_back(',');
  PutHex(out, ifType);
  return true;
}
bool MacFromText(std::span<const View> a, Bytes& node) {
  // Up to 64 digits fill the 32-byte field. A shorter address is allowed and leaves the rest zero;
  // the node's length does not change.
  if (a.empty() || a.size() > 2 || a[0].empty() || a[0].size() % 2 || a[0].size() > 64) return false;
  if (!ParseHexBytes(a[0], node.data() + 4, a[0].size() / 2)) return false;
  uint64_t ifType = 0;
  if (a.size() == 2 && !a[1].empty() && (!ParseNumber(a[1], &ifType) || ifType > 0xff)) return false;
  node[36] = uint8_t(ifType);
  return true;
}

// SAS: address, LUN, relative target port, then the device topology word spelled out: bits
// 0-3 say how much is known (1: the bits below, 2: also a drive bay in byte 1), bit 4 SATA,
// bit 5 external, bit 6 expander-attached.
bool SasToText(Text& out, const uint8_t* node, size_t, bool) {
  PutHex(out, Get(node + 24, 8));
  out.push_back(',');
  PutHex(out, Get(node + 32, 8));
  out.push_back(',');
  PutHex(out, Get(node + 42, 2));
  out.push_back(',');
  uint16_t info = uint16_t(Get(node + 40, 2));
  unsigned level = info & 0x0f;
  if (info == 0) {
    Put(out, "NoTopology,0,0,0");
  } else if ((level == 1 && !(info & 0xff80)) || (level == 2 && !(info & 0x80))) {
    PutString(out, (info & 0x10) ? "SATA," : "SAS,");
    PutString(out, (info & 0x20) ? "External," : "Internal,");
    PutString(out, (info & 0x40) ? "Expanded," : "Direct,");
    // The bay is stored one lower than it is shown. For 0x0112 the text is
    // "SATA,Internal,Direct,2".
    PutDec(out, level == 2 ? (info >> 8) + 1u : 0u);
  } else {
    PutHex(out, info);
    Put(out, ",0,0,0");
  }
  out.push_back(',');
  PutHex(out, Get(node + 20, 4));
  return true;
}
bool SasFromText(std::span<const View> a, Bytes& node) {
  if (a.size() < 4 || a.size() > 8) return false;
  std::memcpy(node.data() + 4, &DEVICE_PATH_MESSAGING_SAS, 16);
  uint64_t v;
  // Links argument positions to node offsets and sizes. Arguments 3 to 6 describe the topology and
  // are handled below; the eighth fills bytes 20 to 23.
  const struct { size_t arg, off, size; } numbers[] = {{0, 24, 8}, {1, 32, 8}, {2, 42, 2}, {7, 20, 4}};
  for (auto n : numbers) {
    if (n.arg >= a.size() || a[n.arg].empty()) continue;
    if (!ParseNumber(a[n.arg], &v) || !Fits(v, n.size)) return false;
    Set(node.data() + n.off, n.size, v);
  }
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : View(); };
  // Reads a two-way choice given as a word or as 0 or 1. Empty text means the first choice, and
  // `bit` is set for the second alone.
  auto choice = [&](View s, const char* zero, const char* one, uint16_t bit, uint16_t* info) {
    if (s.empty() || Equal(s, zero) || Equal(s, "0")) return true;
    if (Equal(s, one) || Equal(s, "1")) return *info |= bit, true;
    return false;
  };
  uint16_t info = 0;
  View kind = a[3];
  if (Equal(kind, "NoTopology")) {
    info = 0;
  } else if (Equal(kind, "SAS") || Equal(kind, "SATA")) {
    info = Equal(kind, "SATA") ? 0x10 : 0;
    if (!choice(arg(4), "Internal", "External", 0x20, &info) || !choice(arg(5), "Direct", "Expanded", 0x40, &info))
      return false;
    uint64_t bay = 0;
    // Bays run from 1 to 256 because the node keeps the bay less one in a single byte; 0 means no
    // bay is given.
    if (!arg(6).empty() && (!ParseNumber(arg(6), &bay) || bay > 256)) return false;
    // Bay 2 gives 2 | 1 << 8 = 0x0102, and with the SATA bit set before it 0x0112, the value
    // SasToText turns into the same text.
    info |= bay ? uint16_t(2 | (bay - 1) << 8) : uint16_t(1);
  } else {
    // Any other text must be the raw topology word, which is how SasToText writes words it cannot
    // spell out. The next three arguments are then not looked at.
    if (!ParseNumber(kind, &v) || v > 0xffff) return false;
    info = uint16_t(v);
  }
  Set(node.data() + 40, 2, info);
  return true;
}

// HD(Partition,MBR|GPT,Signature,Start,Size). The node's MBR-type byte follows the signature
// kind (1 MBR, 2 GPT); nodes whose two bytes disagree have no HD text.
bool HdToText(Text& out, const uint8_t* node, size_t, bool displayOnly) {
  uint8_t sigType = node[41];
  // Other signature types have no keyword here, so the node is left to Path.
  if (sigType != 1 && sigType != 2) return false;
  PutDec(out, Get(node + 4, 4));
  if (sigType == 1) {
    Put(out, ",MBR,");
    Put(out, "0x");
    // An MBR signature is padded to eight digits, so 0x1234 shows as 0x00001234.
    PutHexDigits(out, Get(node + 24, 4), 8);
  } else {
    Put(out, ",GPT,");
    PutGuid(out, node + 24);
  }
  if (!displayOnly) {
    out.push_back(',');
    PutHex(out, Get(node + 8, 8));
    out.push_back(',');
    PutHex(out, Get(node + 16, 8));
  }
  return true;
}
bool HdFromText(std::span<const View> a, Bytes& node) {
  // Start and size go together: either both are given or both are left out, as they are in
  // display-only text.
  if (a.size() != 3 && a.size() != 5) return false;
  uint64_t v;
  if (!ParseNumber(a[0], &v) || v > UINT32_MAX) return false;
  Set(node.data() + 4, 4, v);
  if (Equal(a[1], "MBR")) {
    if (!ParseNumber(a[2], &v) || v > UINT32_MAX) return false;
    Set(node.data() + 24, 4, v);
    // Sets both bytes alike. A node in which they differ therefore reads back differently, and
    // full text falls to Path.
    node[40] = node[41] = 1;
  } else if (Equal(a[1], "GPT")) {
    if (!ParseGuid(a[2], node.data() + 24)) return false;
    node[40] = node[41] = 2;
  } else {
    return false;
  }
  for (size_t i = 3; i < a.size(); ++i) {
    if (!ParseNumber(a[i], &v)) return false;
    // Argument 3 goes to offset 8 and argument 4 to offset 16.
    Set(node.data() + 8 + 8 * (i - 3), 8, v);
  }
  return true;
}

// Any node at all: Path(type,subtype,data).
bool AnyToText(Text& out, const uint8_t* node, size_t length, bool) {
  PutDec(out, node[0]);
  out.push_back(',');
  PutDec(out, node[1]);
  out.push_back(',');
  // All bytes after the header are shown, so nothing of the node is lost; its length follows from
  // the number of digits.
  PutByteHex(out, node + 4, length - 4);
  return true;
}
bool AnyFromText(std::span<const View> a, Bytes& node) {
  uint64_t type, subtype;
  if (a.size() < 2 || a.size() > 3 || !ParseNumber(a[0], &type) || type > 0xff || !ParseNumber(a[1], &subtype) ||
      subtype > 0xff)
    return false;
  if (type == END_DEVICE_PATH_TYPE) return false;  // instances and ends are written as ',' and nothing
  View data = a.size() == 3 ? a[2] : View();
  // The header's 4 bytes count toward the 16-bit length, which leaves 0xffff - 4 for data.
  if (data.size() % 2 || data.size() / 2 > 0xffff - 4) return false;
  node.resize(4 + data.size() / 2);
  if (!ParseHexBytes(data, node.data() + 4, data.size() / 2)) return false;
  // Replaces the 0, 0 that the Path form put here; FormFromText reads these two back when it
  // finishes the node.
  node[0] = uint8_t(type);
  node[1] = uint8_t(subtype);
  return true;
}

// ---- Node text: the form name and its arguments -------------------------------------------

bool IsNameChar(char16_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Names are matched exactly, case included.
const Form* FindForm(View name) {
  for (const Form& f : kForms)
    if (Equal(name, f.name)) return &f;
  return nullptr;
}

// "Name(args)" with a name of letters, digits, '-' and '_'; false for other text.
bool SplitNodeText(View text, View* name, View* args) {
  size_t open = 0;
  while (open < text.size() && IsNameChar(text[open])) ++open;
  // '(' and ')' are different characters, so passing this test means the text has at least open +
  // 2 of them and the subtraction below cannot wrap.
  if (open == 0 || open >= text.size() || text[open] != '(' || text.back() != ')') return false;
  *name = text.substr(0, open);
  *args = text.substr(open + 1, text.size() - open - 2);
  return true;
}

bool FilePathNode(View text, Bytes& node) {
  // Room for the header, which FinishNode fills in last. A two-character name gives 4 + 4 + 2 = 10
  // bytes with its terminator.
  node.assign(4, 0);
  for (char16_t c : text) {
    if (c == 0) return false;
    node.push_back(uint8_t(c)), node.push_back(uint8_t(c >> 8));
  }
  node.push_back(0), node.push_back(0);
  return FinishNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, node);
}

}  // namespace

// Tries "Name(args)" first and takes other text as a file path. `node` is replaced, not added to,
// and its contents mean something only when this returns true.
bool TextToNode(View text, Bytes* node) {
  View name, argText;
  if (text.empty()) return false;
  if (!SplitNodeText(text, &name, &argText)) {
    // Text that starts like a node ("Pci(...") but is not one is refused, not taken as a file.
    size_t open = 0;
    while (open < text.size() && IsNameChar(text[open])) ++open;
    if (open < text.size() && text[open] == '(' && FindForm(text.substr(0, open))) return false;
    return FilePathNode(text, *node);
  }
  const Form* form = FindForm(name);
  // Text in the shape of a node with an unknown name is an error, not a file name.
  if (!form) return false;
  // Split at commas. A string that ends the text may itself hold commas: it takes the rest.
  std::vector<View> args;
  size_t fields = FieldCount(*form);
  // Applies when the string is the last argument, as in Uri and UsbWwid. The name in iSCSI comes
  // first, so a comma ends it.
  bool tailString = fields && (form->fields[fields - 1].kind == Kind::Str8 || form->fields[fields - 1].kind == Kind::Str16);
  // "Name()" has no arguments at all. Splitting the empty text would give one empty argument, too
  // many for a form without fields such as VenUtf8.
  if (!argText.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = argText.find(',', start);
      // For UsbWwid, with 4 fields, the rest is taken once 3 arguments are in, whatever commas it
      // holds.
      if (comma == View::npos || (tailString && args.size() + 1 == fields)) {
        args.push_back(argText.substr(start));
        break;
      }
      args.push_back(argText.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return FormFromText(*form, args, *node);
}

namespace {

std::span<const FormWriter> FormsOf(const uint8_t* node) {
  // The index covers types below 6 and subtypes below 32. Outside that there is no form to try,
  // and the empty span leaves the node to Path.
  if (node[0] >= kKindTypes || node[1] >= kKindSubtypes) return {};
  const FormRange r = kFormsByKind.of[node[0]][node[1]];
  return {kFormWriters.of + r.first, r.count};
}

void PutFilePath(Text& out, const uint8_t* node, size_t length) {
  // Stops at the terminator or the node's end, so units after an early terminator do not appear in
  // the text.
  size_t n = Str16Length(node + 4, length - 4);
  char16_t* to = out.Extend(n);
  std::memcpy(to, node + 4, n * sizeof(char16_t));
}

// Full text: the first form whose text reads back to the node's exact bytes.
[[gnu::noinline]] void ExactNodeToText(const uint8_t* node, size_t length, bool allowShortcuts, Text& out) {
  const size_t start = out.size();
  Bytes check;
  // Parses the text written since `start` and compares it with the node byte for byte. It looks at
  // `out` when called, so it must run before the text is cut back.
  auto exact = [&] {
    View t(out.data() + start, out.size() - start);
    return TextToNode(t, &check) && check.size() == length && std::memcmp(check.data(), node, length) == 0;
  };
  // A file name can fail to read back, for instance when it looks like "Pci(0x1,0x0)" or lacks its
  // terminator. This kind has no form, so the node then ends up as Path.
  if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
    PutFilePath(out, node, length);
    if (exact()) return;
    out.Truncate(start);
  }
  for (FormWriter toText : FormsOf(node)) {
    if (toText(out, node, length, false, allowShortcuts) && exact()) return;
    // Removes the text of a form that did not read back before the next one is tried.
    out.Truncate(start);
  }
  FormToText<kPathFormIndex>(out, node, length, false, true);
}

// Display-only text need not read back: the first form of the node's kind that takes the node
// writes it, Path when none does. File paths, the one kind written without a form, have none.
// Each kind has a writer of its own with its forms tried in line, so a node is one call.
template <size_t Kind>
void KindToDisplayText(Text& out, const uint8_t* node, size_t length, bool allowShortcuts) {
  // Undoes type * 32 + subtype: index 33 is type 1, subtype 1, the Pci node.
  constexpr size_t type = Kind / kKindSubtypes, subtype = Kind % kKindSubtypes;
  if constexpr (type == MEDIA_DEVICE_PATH && subtype == MEDIA_FILEPATH_DP) {
    PutFilePath(out, node, length);
  } else {
    constexpr FormRange r = kFormsByKind.of[type][subtype];
    const bool written = [&]<size_t... K>(std::index_sequence<K...>) {
      // The fold stops at the first form that accepts the node. A form that refuses leaves `out`
      // unchanged, so nothing needs undoing in between, and a kind without forms gives false.
      return (FormText<r.first + K>(out, node, length, true, allowShortcuts) || ...);
    }(std::make_index_sequence<r.count>());
    if (!written) FormToText<kPathFormIndex>(out, node, length, false, true);
  }
}
using KindWriter = void (*)(Text& out, const uint8_t* node, size_t length, bool allowShortcuts);
struct KindWriters {
  KindWriter of[kKindTypes * kKindSubtypes];
};
template <size_t... K>
constexpr KindWriters MakeKindWriters(std::index_sequence<K...>) {
  return {{KindToDisplayText<K>...}};
}
// Makes one function for each of the 6 * 32 = 192 kinds, including those without forms, so the
// table has no empty slot to test for.
constexpr KindWriters kDisplayWriters = MakeKindWriters(std::make_index_sequence<kKindTypes * kKindSubtypes>());

// The text of a node that is not an end node.
[[gnu::always_inline]] inline void DeviceNodeToText(const uint8_t* node, size_t length, bool displayOnly,
                                                    bool allowShortcuts, Text& out) {
  if (!displayOnly) return ExactNodeToText(node, length, allowShortcuts, out);
  // Both numbers come from the node and index the table, so they are checked first.
  if (node[0] < kKindTypes && node[1] < kKindSubtypes)
    return kDisplayWriters.of[node[0] * kKindSubtypes + node[1]](out, node, length, allowShortcuts);
  FormToText<kPathFormIndex>(out, node, length, false, true);
}

}  // namespace

// Adds to what `text` already holds. An end-of-instance node becomes ',', and other end nodes add
// nothing.
void NodeToText(const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts, Text* text) {
  if (node[0] == END_DEVICE_PATH_TYPE) {
    if (node[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE) text->push_back(',');
    return;
  }
  DeviceNodeToText(node, length, displayOnly, allowShortcuts, *text);
}

std::u16string NodeToText(const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts) {
  Text t;
  NodeToText(node, length, displayOnly, allowShortcuts, &t);
  return std::u16string(t.view());
}

// Makes room for at least `n` more characters. Doubling keeps the cost of many small appends low,
// and the sum wins when one request is larger than that. Pointers into the old storage are invalid
// afterwards.
void TextBuffer::Grow(size_t n) {
  size_t cap = cap_ * 2 > size_ + n ? cap_ * 2 : size_ + n;
  auto* data = new char16_t[cap];
  std::memcpy(data, data_, size_ * sizeof(char16_t));
  // The buffer starts out in the object's own array, which was not allocated and must not be
  // deleted.
  if (data_ != local_) delete[] data_;
  data_ = data;
  cap_ = cap;
}

namespace {
// The length of the node, its header checked against the `left` bytes of the path still in
// bounds; 0 for a malformed one.
[[gnu::always_inline]] inline size_t NodeLength(const uint8_t* node, size_t left) {
  // The length bytes may be read only if the whole header is in bounds.
  if (left < 4) return 0;
  size_t n = Get(node + 2, 2);
  // A length below 4 would let a walk stand still, and one above `left` would carry it out of the
  // path.
  return n < 4 || n > left ? 0 : n;
}
}  // namespace

// Returns the size with the closing end node counted, or 0 for a null or malformed path. Each step
// moves at least 4 bytes and at most what is left, so `limit - at` cannot wrap and the walk has to
// end.
size_t DevicePathSize(const uint8_t* path, size_t limit) {
  if (!path) return 0;
  size_t at = 0;
  for (;;) {
    size_t n = NodeLength(path + at, limit - at);
    if (n == 0) return 0;
    // End-of-instance nodes share the type but not the subtype, so the size covers all instances.
    bool end = path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    at += n;
    if (end) return at;
  }
}

namespace {
// One walk: each node's header is checked as DevicePathSize checks it before the node is read;
// one walk per text form keeps the loop's state in registers across the writers' calls.
template <bool DisplayOnly>
bool WalkToText(const uint8_t* node, size_t left, bool allowShortcuts, Text& text) {
  text.clear();
  // Decides on the '/': it goes between two nodes of one instance, not before the first node of
  // the path or after a ','.
  bool startOfInstance = true;
  for (;;) {
    const size_t n = NodeLength(node, left);
    // The text written so far stays in `text`, so the caller must not use it after false.
    if (n == 0) return false;
    if (node[0] == END_DEVICE_PATH_TYPE) {
      if (node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return true;
      // Any other end subtype closes an instance.
      text.push_back(',');
      startOfInstance = true;
    } else {
      if (!startOfInstance) text.push_back('/');
      startOfInstance = false;
      DeviceNodeToText(node, n, DisplayOnly, allowShortcuts, text);
    }
    node += n;
    left -= n;
  }
}
}  // namespace

// A path found malformed part way drops what was written.
bool PathToText(const uint8_t* path, size_t limit, bool displayOnly, bool allowShortcuts, Text* text) {
  if (!path) return false;
  return displayOnly ? WalkToText<true>(path, limit, allowShortcuts, *text)
                     : WalkToText<false>(path, limit, allowShortcuts, *text);
}

// Works in a buffer of its own and assigns `text` only on success, so a malformed path leaves the
// caller's string alone.
bool PathToText(const uint8_t* path, size_t limit, bool displayOnly, bool allowShortcuts, std::u16string* text) {
  Text t;
  if (!PathToText(path, limit, displayOnly, allowShortcuts, &t)) return false;
  text->assign(t.view());
  return true;
}

// Turns each piece between separators into a node and closes the path with an end node. On false
// `path` may still hold the nodes read before the bad piece.
bool TextToPath(View text, Bytes* path) {
  path->clear();
  Bytes node;
  // Nodes are split at '/' and instances at ',' outside parentheses.
  size_t start = 0;
  // Commas and slashes inside parentheses belong to a node's arguments, as in "Pci(0x1,0x0)", and
  // must not split it.
  int depth = 0;
  // Runs one step past the text: there `c` is 0 and closes the last piece as a separator would.
  for (size_t i = 0; i <= text.size(); ++i) {
    char16_t c = i < text.size() ? text[i] : u'\0';
    // The NUL that marks the end is made up by the loop, so one inside the text is refused.
    if (c == 0 && i < text.size()) return false;
    if (c == '(') ++depth;
    // A ')' with nothing open is left as an ordinary character, which keeps the depth from going
    // negative.
    if (c == ')' && depth > 0) --depth;
    // At the end of the text an open '(' no longer holds the piece back, so "Pci(0x1" still
    // reaches TextToNode, which refuses it.
    if (depth > 0 && i < text.size()) continue;
    if (c != '/' && c != ',' && i < text.size()) continue;
    // Empty text is a path with no nodes and gives just the end node.
    if (text.empty()) break;
    // An empty piece, from a doubled, leading or trailing separator, is refused by TextToNode and
    // fails the whole path.
    if (!TextToNode(text.substr(start, i - start), &node)) return false;
    path->insert(path->end(), node.begin(), node.end());
    if (c == ',') path->insert(path->end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    start = i + 1;
  }
  path->insert(path->end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return true;
}

}  // namespace emu::platform
