/*
 * Converts GUIDs between text and the structure, looks up named ones, and computes CRC32.
 * ResolveGuid tries ParseGuid first and turns to the name table only when that fails, so text in
 * registry form is never looked up as a name. A failed parse or lookup leaves the output
 * untouched.
 */
#include "tools/fv/Guid.h"

#include <cstdio>

namespace fv {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(const std::string& text, EFI_GUID* out) {
  // 8-4-4-4-12 hex digits; the last two groups are the byte array in order.
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 hyphens; with the length fixed here, the indexing below needs no further
  // bounds checks.
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t at = 0;
  int nibbles = 0;
  for (int g = 0; g < 5; ++g) {
    if (g && text[at++] != '-') return false;
    for (int i = 0; i < kGroups[g]; ++i, ++at, ++nibbles) {
      int d = HexDigit(text[at]);
      if (d < 0) return false;
      // The high digit assigns the whole byte and the low digit is merged in, so the array needs
      // no clearing first.
      if (nibbles % 2 == 0) bytes[nibbles / 2] = uint8_t(d << 4);
      else bytes[nibbles / 2] |= uint8_t(d);
    }
  }
  // The first three groups are numbers written high digit first, so they are assembled by value,
  // whatever the byte order of the host.
  out->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  out->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  out->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out->Data4[i] = bytes[8 + i];
  return true;
}

bool ResolveGuid(const std::string& text, const GuidNames* names, EFI_GUID* out) {
  if (ParseGuid(text, out)) return true;
  if (!names) return false;
  auto it = names->find(text);
  if (it == names->end()) return false;
  *out = it->second;
  return true;
}

std::string FormatGuid(const EFI_GUID& g) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

uint32_t Crc32(const uint8_t* data, size_t size) {
  // The reflected IEEE 802.3 polynomial, as the CRC32 GUID-defined section uses.
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  // Starting from all ones makes leading zero bytes count. Empty input gives 0, and "123456789"
  // gives 0xCBF43926.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace fv
