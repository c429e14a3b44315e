/*
 * Splits a raw package list into typed packages and refuses the whole list when a length in it
 * does not fit. ParsePackageList steps from package to package by their own lengths, hands string
 * packages to StringPackage::Parse and runs a structural check over forms, keyboard layouts and
 * device paths. The result is moved to the caller only once the end package is found, so a failed
 * parse leaves *out as it was and a reason in *why.
 */
#include "emu/hii/internal/PackageList.h"

#include <cstring>

#include "emu/hii/internal/Bytes.h"

namespace emu::hii {
namespace {

constexpr size_t kListHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);

// The low seven bits of the second byte are the opcode's length, its two header bytes included;
// the top bit is the scope flag, so 0x82 means two bytes. A length of 0 would keep the walk from
// advancing, hence the lower bound.
bool CheckForms(Reader r, std::string* why) {
  r.Seek(4);
  while (r.Pos() < r.Size()) {
    size_t start = r.Pos();
    uint8_t op, len;
    if (!r.U8(&op) || !r.U8(&len) || (len & 0x7F) < 2 || !r.Has(start, len & 0x7F))
      return *why = "IFR opcode runs past its form package", false;
    r.Seek(start + (len & 0x7F));
  }
  return true;
}

bool CheckKeyboard(Reader r, std::string* why) {
  r.Seek(4);
  uint16_t count;
  if (!r.U16(&count)) return *why = "keyboard package shorter than its header", false;
  for (uint16_t i = 0; i < count; ++i) {
    size_t start = r.Pos();
    uint16_t len;
    if (!r.U16(&len) || len < sizeof(EFI_HII_KEYBOARD_LAYOUT) || !r.Has(start, len))
      return *why = "keyboard layout runs past its package", false;
    r.Seek(start + len);
  }
  return true;
}

// Only the end node 0x7F/0xFF ends the walk with success. A node's length counts its own four
// header bytes, so anything smaller is refused.
bool CheckDevicePath(Reader r, std::string* why) {
  r.Seek(4);
  for (;;) {
    size_t start = r.Pos();
    uint8_t type, subType;
    uint16_t len;
    if (!r.U8(&type) || !r.U8(&subType) || !r.U16(&len) || len < 4 || !r.Has(start, len))
      return *why = "device path runs past its package", false;
    if (type == 0x7F && subType == 0xFF) return true;
    r.Seek(start + len);
  }
}

}  // namespace

// All zeros for a package of another type.
EFI_GUID Package::Guid() const {
  EFI_GUID g{};
  if (type == EFI_HII_PACKAGE_TYPE_GUID && raw.size() >= sizeof(EFI_HII_GUID_PACKAGE_HDR))
    std::memcpy(&g, raw.data() + 4, sizeof g);
  return g;
}

bool Package::Bytes(std::vector<uint8_t>* out) const {
  if (type == EFI_HII_PACKAGE_STRINGS) return strings.Bytes(out);
  *out = raw;
  return true;
}

bool ParsePackageList(const uint8_t* data, size_t size, ParsedList* out, std::string* why) {
  if (!data || size < kListHeader) return *why = "package list shorter than its header", false;
  uint32_t length = Get32(data + 16);
  // The smallest list is a header and a four-byte end package. From here the Reader is bounded by
  // length, not size.
  if (length < kListHeader + 4 || length > size) return *why = "package list length out of range", false;
  ParsedList list;
  std::memcpy(&list.guid, data, sizeof list.guid);
  Reader r(data, length);
  r.Seek(kListHeader);
  for (;;) {
    size_t start = r.Pos();
    uint32_t header;
    if (!r.U32(&header)) return *why = "package list has no end package", false;
    // The length, header included, is in the low 24 bits and the type in the top 8: 0x02000010 is
    // type 2, 16 bytes long.
    uint32_t len = header & 0xFFFFFF;
    uint8_t type = uint8_t(header >> 24);
    if (len < 4 || !r.Has(start, len)) return *why = "package length out of range", false;
    if (type == EFI_HII_PACKAGE_END) {
      if (len != 4 || start + 4 != length) return *why = "end package is not the last four bytes", false;
      *out = std::move(list);
      return true;
    }
    Reader pr = r.Sub(start, len);
    Package p;
    p.type = type;
    bool ok = true;
    switch (type) {
      case EFI_HII_PACKAGE_STRINGS:
        ok = StringPackage::Parse(data + start, len, &p.strings, why);
        break;
      case EFI_HII_PACKAGE_TYPE_GUID:
        if (len < sizeof(EFI_HII_GUID_PACKAGE_HDR)) ok = false, *why = "GUID package shorter than its header";
        break;
      case EFI_HII_PACKAGE_FORMS:
        ok = CheckForms(pr, why);
        break;
      case EFI_HII_PACKAGE_KEYBOARD_LAYOUT:
        ok = CheckKeyboard(pr, why);
        break;
      case EFI_HII_PACKAGE_DEVICE_PATH:
        ok = CheckDevicePath(pr, why);
        break;
      case EFI_HII_PACKAGE_TYPE_ALL:
        ok = false, *why = "package of type 0";
        break;
      // Other types are kept as raw bytes, with only their length checked.
      default:
        break;
    }
    if (!ok) return false;
    if (type != EFI_HII_PACKAGE_STRINGS) p.raw.assign(data + start, data + start + len);
    list.packages.push_back(std::move(p));
    r.Seek(start + len);
  }
}

}  // namespace emu::hii
