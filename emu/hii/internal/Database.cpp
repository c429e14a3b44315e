/*
 * Stores package lists for drivers and answers the database, string and keyboard layout calls on
 * them. A new or updating list is parsed first, so input the parser refuses changes nothing, and
 * the parsed packages then live in a List record whose address is the handle given to the caller.
 * String calls find the record by handle, then the package by language, and read or edit the
 * strings in it. Changes to packages and exports are announced through Fire, which runs the
 * registered callbacks at once on the caller's stack. The calls that fill a buffer follow one
 * protocol: a buffer that is too small yields EFI_BUFFER_TOO_SMALL and the size needed.
 */
#include "emu/hii/internal/Database.h"

#include <algorithm>
#include <cstring>

#include "emu/hii/internal/Bytes.h"

namespace emu::hii {
namespace {

// Limit on how far DevicePathSize walks while looking for an end node, so a path without one does
// not keep it reading on.
constexpr size_t kMaxDevicePath = 64 * 1024;

// Bytes of a device path up to and including its end node; 0 when it has none within reach.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // A node starts with four bytes: type, subtype and a little-endian 16-bit length that counts
  // those four bytes too. A node of 20 bytes followed by an end node of 4 gives 24.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  for (size_t at = 0; at + 4 <= kMaxDevicePath;) {
    size_t len = size_t(p[at + 2]) | size_t(p[at + 3]) << 8;
    // A length below the node header would advance the walk by too little, and a zero would keep
    // it in place for good.
    if (len < 4) return 0;
    if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at + len;
    at += len;
  }
  return 0;
}

// Needs a non-null, NUL-terminated string; the NUL itself is not part of the result.
std::u16string Text(const CHAR16* s) {
  std::u16string t;
  while (*s) t.push_back(*s++);
  return t;
}

// Copies text with its NUL into buf when it fits; reports the size needed either way.
EFI_STATUS CopyOut(const void* text, size_t needed, void* buf, UINTN* size) {
  // Sizes are in bytes. Callers ask for at least one byte, so a probe with a null buffer and size
  // 0 ends here and does not reach the copy.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buf, text, needed);
  *size = needed;
  return EFI_SUCCESS;
}

// One keyboard layout inside a package. data points into that package's raw bytes, so a Layout is
// good only while the package stays in place unchanged; code that keeps a layout longer copies the
// bytes.
struct Layout {
  EFI_GUID guid;
  const uint8_t* data;
  uint16_t length;
};

// Every keyboard layout of a package the parser already checked.
void Layouts(const Package& p, std::vector<Layout>* out) {
  // The layout count follows the 4-byte package header, and the layouts follow the count back to
  // back. The reads go unchecked here because the parser has already accepted the package.
  Reader r(p.raw.data(), p.raw.size());
  r.Seek(4);
  uint16_t count = 0;
  r.U16(&count);
  for (uint16_t i = 0; i < count; ++i) {
    size_t start = r.Pos();
    uint16_t len = 0;
    r.U16(&len);
    Layout l;
    // The layout's GUID comes right after its own 16-bit length field.
    std::memcpy(&l.guid, p.raw.data() + start + 2, sizeof l.guid);
    // data and length cover the whole layout, length field included, which is the form
    // GetKeyboardLayout hands out.
    l.data = p.raw.data() + start;
    l.length = len;
    out->push_back(l);
    // The length counts from the start of the layout, so this jumps over whatever follows the GUID
    // to the next one.
    r.Seek(start + len);
  }
}

}  // namespace

// A handle is the address of a List. It is compared with the stored addresses and not
// dereferenced, so a stale or invented handle simply yields null.
Database::List* Database::Find(EFI_HII_HANDLE handle) const {
  for (const auto& l : lists_)
    if (l.get() == handle) return l.get();
  return nullptr;
}

// Rebuilds the list in its binary form: a 20-byte header, the packages in order, then an end
// package. Leaves *out untouched on failure.
bool Database::ListBytes(const List& list, std::vector<uint8_t>* out) const {
  std::vector<uint8_t> b(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(b.data(), &list.guid, sizeof list.guid);
  std::vector<uint8_t> p;
  for (const Package& pkg : list.packages) {
    if (!pkg.Bytes(&p)) return false;
    b.insert(b.end(), p.begin(), p.end());
  }
  // A package header packs the length into the low 24 bits and the type into the top byte. The end
  // package is a bare header, hence length 4.
  Put32(b, 4 | uint32_t(EFI_HII_PACKAGE_END) << 24);
  if (b.size() > UINT32_MAX) return false;
  // The total length sits after the 16-byte GUID and can be filled in only now, when the packages
  // have been appended.
  Patch32(b, 16, uint32_t(b.size()));
  *out = std::move(b);
  return true;
}

// Selects the matching registrations first and calls them afterwards, in the order they were
// registered. The package is serialized only when somebody listens.
void Database::Fire(const Package& package, EFI_HII_HANDLE handle, EFI_HII_DATABASE_NOTIFY_TYPE event) {
  // Holds copies of the registrations, so a callback may register or unregister without disturbing
  // the loop. One unregistered by an earlier callback of the same round is still called in that
  // round.
  std::vector<Notify> matching;
  EFI_GUID guid = package.Guid();
  for (const auto& n : notifies_) {
    // notifyType is a bit mask, so one registration can cover several events.
    if (!(n->notifyType & event)) continue;
    if (n->type != EFI_HII_PACKAGE_TYPE_ALL && n->type != package.type) continue;
    // A registration for GUID packages is further narrowed to a single package GUID.
    if (n->type == EFI_HII_PACKAGE_TYPE_GUID && !(n->guid == guid)) continue;
    matching.push_back(*n);
  }
  if (matching.empty()) return;
  // A copy, so a callback that changes the database cannot pull the bytes away.
  std::vector<uint8_t> bytes;
  if (!package.Bytes(&bytes)) return;
  for (const Notify& n : matching)
    n.fn(package.type, package.type == EFI_HII_PACKAGE_TYPE_GUID ? &guid : nullptr,
         reinterpret_cast<const EFI_HII_PACKAGE_HEADER*>(bytes.data()), handle, event);
}

// Parses the list, refuses a duplicate, stores the record and then announces its packages. Both
// the list GUID and the driver must match for a duplicate, so two drivers may register the same
// list.
EFI_STATUS Database::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver,
                                    EFI_HII_HANDLE* handle) {
  if (!list || !handle) return EFI_INVALID_PARAMETER;
  ParsedList parsed;
  std::string why;
  if (!ParsePackageList(reinterpret_cast<const uint8_t*>(list), list->PackageLength, &parsed, &why))
    return EFI_INVALID_PARAMETER;
  // The same list registered twice for one driver would make every lookup ambiguous.
  for (const auto& l : lists_)
    if (l->guid == parsed.guid && l->driver == driver) return EFI_INVALID_PARAMETER;

  auto record = std::make_unique<List>();
  record->guid = parsed.guid;
  record->driver = driver;
  record->packages = std::move(parsed.packages);
  const EFI_DEVICE_PATH_PROTOCOL* path = driver && platform_.devicePath ? platform_.devicePath(driver) : nullptr;
  // A device path package that the list brought along is kept, and the driver's own path is then
  // not added.
  bool hasPath = std::any_of(record->packages.begin(), record->packages.end(),
                             [](const Package& p) { return p.type == EFI_HII_PACKAGE_DEVICE_PATH; });
  if (path && !hasPath) {
    // The driver's device path joins the list as its own package, so the list can be matched
    // to its controller after an export.
    if (size_t size = DevicePathSize(path)) {
      Package p;
      p.type = EFI_HII_PACKAGE_DEVICE_PATH;
      // The package length includes its 4-byte header: a 24-byte path makes a package of 28.
      Put32(p.raw, uint32_t(4 + size) | uint32_t(EFI_HII_PACKAGE_DEVICE_PATH) << 24);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(path);
      p.raw.insert(p.raw.end(), bytes, bytes + size);
      record->packages.push_back(std::move(p));
    }
  }
  // The record lives on the heap, so this pointer stays the same when ownership moves into lists_
  // and when that vector grows. It serves as the handle.
  List* added = record.get();
  lists_.push_back(std::move(record));
  *handle = added;
  for (size_t i = 0; i < added->packages.size() && Find(added); ++i)
    Fire(added->packages[i], added, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  return EFI_SUCCESS;
}

// Announces the packages before the list is erased, so a callback can still use the handle to read
// it.
EFI_STATUS Database::RemovePackageList(EFI_HII_HANDLE handle) {
  List* list = Find(handle);
  if (!list) return EFI_NOT_FOUND;
  for (size_t i = 0; i < list->packages.size() && Find(handle); ++i)
    Fire(list->packages[i], handle, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  // Searched afresh because the callbacks above may have changed lists_, which would invalidate an
  // earlier position.
  auto it = std::find_if(lists_.begin(), lists_.end(), [&](const auto& l) { return l.get() == handle; });
  if (it != lists_.end()) lists_.erase(it);
  return EFI_SUCCESS;
}

// Works in a fixed order: announce the packages about to go, erase them, append the new ones,
// announce those. Packages of types the update does not mention stay where they are.
EFI_STATUS Database::UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list) {
  if (!list) return EFI_INVALID_PARAMETER;
  List* record = Find(handle);
  if (!record) return EFI_NOT_FOUND;
  ParsedList parsed;
  std::string why;
  if (!ParsePackageList(reinterpret_cast<const uint8_t*>(list), list->PackageLength, &parsed, &why))
    return EFI_INVALID_PARAMETER;
  // Every package type the update brings replaces all packages of that type; for GUID
  // packages the type includes the GUID, so other GUID packages stay.
  bool replaced[256] = {};
  // The GUIDs are copied out, so the test for replacement does not depend on the parsed packages,
  // which are moved away below.
  std::vector<EFI_GUID> guids;
  for (const Package& p : parsed.packages) {
    if (p.type == EFI_HII_PACKAGE_TYPE_GUID) guids.push_back(p.Guid());
    else replaced[p.type] = true;
  }
  auto isReplaced = [&](const Package& p) {
    if (p.type != EFI_HII_PACKAGE_TYPE_GUID) return replaced[p.type];
    return std::any_of(guids.begin(), guids.end(), [&](const EFI_GUID& g) { return g == p.Guid(); });
  };
  for (size_t i = 0; i < record->packages.size() && Find(handle); ++i)
    if (isReplaced(record->packages[i])) Fire(record->packages[i], handle, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  // A callback may have removed the whole list, and record would then point at nothing; this check
  // must come before record is used again.
  if (!Find(handle)) return EFI_NOT_FOUND;
  std::erase_if(record->packages, isReplaced);
  // New packages go to the end, and first marks where they begin. With two packages of which one
  // is replaced, first is 1, and the add events start from there.
  size_t first = record->packages.size();
  for (Package& p : parsed.packages) record->packages.push_back(std::move(p));
  for (size_t i = first; i < record->packages.size() && Find(handle); ++i)
    Fire(record->packages[i], handle, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS Database::ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* bufferLength,
                                      EFI_HII_HANDLE* buffer) {
  if (!bufferLength || (!buffer && *bufferLength)) return EFI_INVALID_PARAMETER;
  // A GUID must be given for GUID packages and must be absent for other types,
  // EFI_HII_PACKAGE_TYPE_ALL included.
  if ((type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (const auto& l : lists_) {
    // For EFI_HII_PACKAGE_TYPE_ALL a list matches even when it holds no packages.
    bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
    for (const Package& p : l->packages)
      if (p.type == type && (type != EFI_HII_PACKAGE_TYPE_GUID || p.Guid() == *guid)) match = true;
    if (match) found.push_back(l.get());
  }
  if (found.empty()) return EFI_NOT_FOUND;
  return CopyOut(found.data(), found.size() * sizeof(EFI_HII_HANDLE), buffer, bufferLength);
}

// A null handle exports the whole database, the lists joined in registration order. The bytes are
// gathered before the size is checked, because the size needed is known only then.
EFI_STATUS Database::ExportPackageLists(EFI_HII_HANDLE handle, UINTN* bufferSize,
                                        EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  if (!bufferSize || (!buffer && *bufferSize)) return EFI_INVALID_PARAMETER;
  if (handle && !Find(handle)) return EFI_NOT_FOUND;
  std::vector<uint8_t> all, one;
  std::vector<List*> exported;
  for (const auto& l : lists_) {
    if (handle && l.get() != handle) continue;
    if (!ListBytes(*l, &one)) return EFI_OUT_OF_RESOURCES;
    all.insert(all.end(), one.begin(), one.end());
    exported.push_back(l.get());
  }
  if (*bufferSize < all.size()) {
    *bufferSize = all.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty database exports zero bytes, and the caller's buffer may then be null.
  if (!all.empty()) std::memcpy(buffer, all.data(), all.size());
  *bufferSize = all.size();
  // Export events follow a completed copy, so the usual size probe triggers none.
  for (List* l : exported)
    for (size_t i = 0; i < l->packages.size() && Find(l); ++i)
      Fire(l->packages[i], l, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS Database::RegisterPackageNotify(UINT8 type, const EFI_GUID* guid, EFI_HII_DATABASE_NOTIFY fn,
                                           EFI_HII_DATABASE_NOTIFY_TYPE notifyType, EFI_HANDLE* notifyHandle) {
  constexpr EFI_HII_DATABASE_NOTIFY_TYPE kAll = EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK |
                                                EFI_HII_DATABASE_NOTIFY_EXPORT_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK;
  // Event bits outside the four known ones are refused, and so is an empty mask, which could not
  // match an event.
  if (!fn || !notifyHandle || notifyType == 0 || (notifyType & ~kAll)) return EFI_INVALID_PARAMETER;
  if ((type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) return EFI_INVALID_PARAMETER;
  // The handle is the address of the heap record, which does not change as notifies_ grows. The
  // GUID is copied, so the caller need not keep it.
  auto n = std::make_unique<Notify>(Notify{type, guid ? *guid : EFI_GUID{}, fn, notifyType});
  *notifyHandle = n.get();
  notifies_.push_back(std::move(n));
  return EFI_SUCCESS;
}

EFI_STATUS Database::UnregisterPackageNotify(EFI_HANDLE notifyHandle) {
  auto it = std::find_if(notifies_.begin(), notifies_.end(), [&](const auto& n) { return n.get() == notifyHandle; });
  if (it == notifies_.end()) return EFI_NOT_FOUND;
  notifies_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Database::FindKeyboardLayouts(UINT16* bufferLength, EFI_GUID* buffer) {
  if (!bufferLength || (!buffer && *bufferLength)) return EFI_INVALID_PARAMETER;
  std::vector<Layout> layouts;
  for (const auto& l : lists_)
    for (const Package& p : l->packages)
      if (p.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) Layouts(p, &layouts);
  if (layouts.empty()) return EFI_NOT_FOUND;
  size_t needed = layouts.size() * sizeof(EFI_GUID);
  // The size travels in 16 bits: 4095 layouts take 65520 bytes and fit, 4096 would take 65536.
  if (needed > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (*bufferLength < needed) {
    *bufferLength = UINT16(needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < layouts.size(); ++i) buffer[i] = layouts[i].guid;
  *bufferLength = UINT16(needed);
  return EFI_SUCCESS;
}

EFI_STATUS Database::GetKeyboardLayout(const EFI_GUID* guid, UINT16* length, EFI_HII_KEYBOARD_LAYOUT* layout) {
  if (!length || (!layout && *length)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> found;
  // A null GUID asks for the layout last chosen through SetKeyboardLayout; until one is chosen the
  // copy is empty and the answer is EFI_NOT_FOUND.
  if (!guid) {
    found = currentLayout_;
  } else {
    std::vector<Layout> layouts;
    for (const auto& l : lists_)
      for (const Package& p : l->packages)
        if (p.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) Layouts(p, &layouts);
    for (const Layout& l : layouts)
      if (l.guid == *guid) {
        found.assign(l.data, l.data + l.length);
        break;
      }
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // The cast below loses nothing, since a layout's length comes from a 16-bit field.
  if (*length < found.size()) {
    *length = UINT16(found.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(layout, found.data(), found.size());
  *length = UINT16(found.size());
  return EFI_SUCCESS;
}

EFI_STATUS Database::SetKeyboardLayout(const EFI_GUID* guid) {
  if (!guid) return EFI_INVALID_PARAMETER;
  std::vector<Layout> layouts;
  for (const auto& l : lists_)
    for (const Package& p : l->packages)
      if (p.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) Layouts(p, &layouts);
  for (const Layout& l : layouts)
    if (l.guid == *guid) {
      // Keeps a copy of the bytes, so the chosen layout outlives the package it came from.
      currentLayout_.assign(l.data, l.data + l.length);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS Database::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver) {
  if (!driver) return EFI_INVALID_PARAMETER;
  List* list = Find(handle);
  // An unknown handle is an invalid parameter here, while the other calls that take a handle
  // report EFI_NOT_FOUND.
  if (!list) return EFI_INVALID_PARAMETER;
  *driver = list->driver;
  return EFI_SUCCESS;
}

// The result points into list.packages, so adding or erasing a package there can invalidate it.
StringPackage* Database::StringsFor(List& list, const char* language) {
  // A package whose primary language matches wins over one that lists it as secondary.
  for (bool primaryOnly : {true, false})
    for (Package& p : list.packages)
      if (p.type == EFI_HII_PACKAGE_STRINGS && p.strings.HasLanguage(language, primaryOnly)) return &p.strings;
  return nullptr;
}

EFI_STATUS Database::NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language,
                               const CHAR16* languageName, const CHAR16* text, const EFI_FONT_INFO* font) {
  if (!id || !language || !text) return EFI_INVALID_PARAMETER;
  List* list = Find(handle);
  if (!list) return EFI_NOT_FOUND;
  // Ids are shared across languages, so the new one goes above the highest id in use by a string
  // package of the list. With ids up to 4 in each language, the new string gets 5.
  size_t top = 0;
  for (const Package& p : list->packages)
    if (p.type == EFI_HII_PACKAGE_STRINGS) top = std::max(top, p.strings.IdCount());
  StringPackage* target = StringsFor(*list, language);
  bool created = false;
  EFI_STRING_ID nameId = 0;
  if (!target) {
    if (!*language) return EFI_INVALID_PARAMETER;
    // A language the list lacks gets its own package; its printable name, when given, takes
    // the next id there.
    if (languageName) nameId = EFI_STRING_ID(top + 1);
    // Checked before the package is created, so running out of ids leaves the list as it was.
    if (top + (languageName ? 2 : 1) > 0xFFFF) return EFI_OUT_OF_RESOURCES;
    Package p;
    p.type = EFI_HII_PACKAGE_STRINGS;
    p.strings = StringPackage::Create(language, nameId);
    if (languageName) p.strings.Set(nameId, Text(languageName), nullptr);
    list->packages.push_back(std::move(p));
    // Taken only after the push, which may move the packages in memory.
    target = &list->packages.back().strings;
    created = true;
    // The name has used up an id, so the text goes one higher: from a top of 5, the name gets 6
    // and the text 7.
    if (nameId) top = nameId;
  }
  if (top + 1 > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  EFI_STRING_ID newId = EFI_STRING_ID(top + 1);
  std::u16string t = Text(text);
  // The id is reserved in every language; the others carry the same text until they are set.
  for (Package& p : list->packages) {
    if (p.type != EFI_HII_PACKAGE_STRINGS) continue;
    // The name's id is also taken in the other languages, which keeps the numbering in step, but
    // they receive no text for it.
    if (nameId && &p.strings != target) p.strings.Reserve(nameId);
    // The font applies only to the language asked for; the others get the plain text.
    if (!p.strings.Set(newId, t, &p.strings == target ? font : nullptr)) return EFI_OUT_OF_RESOURCES;
  }
  *id = newId;
  // Fired after the strings are in place, so listeners see the complete package. A string added to
  // a language that already existed raises no event.
  if (created) Fire(list->packages.back(), handle, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS Database::GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16* text,
                               UINTN* size, EFI_FONT_INFO** font) {
  if (!language || !size || (!text && *size)) return EFI_INVALID_PARAMETER;
  List* list = Find(handle);
  if (!list) return EFI_NOT_FOUND;
  StringPackage* p = StringsFor(*list, language);
  if (!p) {
    // The language is wrong only for a string that some other language has.
    for (const Package& other : list->packages)
      if (other.type == EFI_HII_PACKAGE_STRINGS && other.strings.Find(id)) return EFI_INVALID_LANGUAGE;
    return EFI_NOT_FOUND;
  }
  const StringEntry* e = p->Find(id);
  if (!e) return EFI_NOT_FOUND;
  std::u16string t = e->text;
  // The size is in bytes and includes the NUL: "Hello" needs 12.
  EFI_STATUS s = CopyOut(t.c_str(), (t.size() + 1) * sizeof(CHAR16), text, size);
  if (s != EFI_SUCCESS || !font) return s;
  *font = nullptr;
  // A string without a font, or with a font id the package does not define, succeeds with a null
  // *font.
  const FontEntry* f = e->hasFont ? p->Font(e->font) : nullptr;
  if (!f) return EFI_SUCCESS;
  // The structure ends in a variable-length name, so the size is the offset of that name plus the
  // name and its NUL.
  size_t bytes = offsetof(EFI_FONT_INFO, FontName) + (f->name.size() + 1) * sizeof(CHAR16);
  auto* info = static_cast<EFI_FONT_INFO*>(platform_.allocatePool ? platform_.allocatePool(bytes) : nullptr);
  if (!info) return EFI_OUT_OF_RESOURCES;
  info->FontStyle = f->style;
  info->FontSize = f->size;
  std::memcpy(info->FontName, f->name.c_str(), (f->name.size() + 1) * sizeof(CHAR16));
  *font = info;
  return EFI_SUCCESS;
}

EFI_STATUS Database::SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language, const CHAR16* text,
                               const EFI_FONT_INFO* font) {
  if (!language || !text) return EFI_INVALID_PARAMETER;
  List* list = Find(handle);
  if (!list) return EFI_NOT_FOUND;
  StringPackage* p = StringsFor(*list, language);
  // An id that was skipped is within range and may be given a text here; ids past the end come
  // only from NewString. A missing language is EFI_NOT_FOUND, not EFI_INVALID_LANGUAGE as in
  // GetString.
  if (!p || id == 0 || id > p->IdCount()) return EFI_NOT_FOUND;
  return p->Set(id, Text(text), font) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS Database::GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) {
  if (!size || (!languages && *size)) return EFI_INVALID_PARAMETER;
  List* list = Find(handle);
  if (!list) return EFI_NOT_FOUND;
  std::string all;
  bool any = false;
  // Primary languages only, in package order, joined by semicolons.
  for (const Package& p : list->packages) {
    if (p.type != EFI_HII_PACKAGE_STRINGS) continue;
    if (any) all += ';';
    all += p.strings.PrimaryLanguage();
    any = true;
  }
  if (!any) return EFI_NOT_FOUND;  // a list without strings has no languages
  return CopyOut(all.c_str(), all.size() + 1, languages, size);
}

EFI_STATUS Database::GetSecondaryLanguages(EFI_HII_HANDLE handle, const CHAR8* primary, CHAR8* languages,
                                           UINTN* size) {
  if (!primary || !size || (!languages && *size)) return EFI_INVALID_PARAMETER;
  List* list = Find(handle);
  if (!list) return EFI_NOT_FOUND;
  for (const Package& p : list->packages)
    if (p.type == EFI_HII_PACKAGE_STRINGS && p.strings.HasLanguage(primary, true)) {
      std::string s = p.strings.SecondaryLanguages();
      return CopyOut(s.c_str(), s.size() + 1, languages, size);
    }
  return EFI_INVALID_LANGUAGE;
}

}  // namespace emu::hii
