// EFI_HII_CONFIG_ROUTING_PROTOCOL on the bench. Strings are parsed into sections once
// (internal/ConfigText.h); each section goes to the config access of the handle whose device
// path is its PATH, and Progress is mapped back from the driver's copy to the caller's string.
#include <cstring>
#include <string>

#include "emu/core/Machine.h"
#include "emu/forms/Forms.h"
#include "emu/forms/internal/ConfigText.h"
#include "emu/forms/internal/IfrReader.h"
#include "emu/forms/internal/Routing.h"
#include "emu/hii/Hii.h"
#include "uefi/Protocol/DevicePath.h"

namespace emu::forms {

namespace {

size_t Length(const CHAR16* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The size of a device path up to and including its end node; 0 when it is malformed within max.
size_t PathSize(const uint8_t* p, size_t max) {
  // Walks the nodes by their own lengths. A node starts with type, subtype and a two-byte length,
  // lowest byte first, so at least four bytes must remain before one is read. A lone end node 7F
  // FF 04 00 gives 4.
  size_t at = 0;
  while (at + 4 <= max) {
    const size_t len = size_t(p[at + 2]) | size_t(p[at + 3]) << 8;
    // A length below 4 would not cover the node's own header, and 0 would keep the walk on the
    // spot for ever; a length beyond the rest would run past max.
    if (len < 4 || len > max - at) return 0;
    if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at + len;
    at += len;
  }
  return 0;
}

// Makes sure that a failed service leaves the caller no stale output pointer.
EFI_STATUS NullOnError(EFI_STATUS s, CHAR16** out) {
  if (EFI_ERROR(s)) *out = nullptr;
  return s;
}

// The form sets of the package lists whose driver handle has the device path.
std::vector<IfrFormSet> FormSetsOfPath(const std::vector<uint8_t>& path) {
  std::vector<IfrFormSet> out;
  EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
  UINTN size = 0;
  // Asks for the size first. Any answer but EFI_BUFFER_TOO_SMALL means that there are no form
  // packages to look at.
  if (!db || db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return out;
  std::vector<EFI_HII_HANDLE> lists(size / sizeof(EFI_HII_HANDLE));
  if (EFI_ERROR(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, lists.data()))) return out;
  for (EFI_HII_HANDLE h : lists) {
    EFI_HANDLE driver = nullptr;
    void* dp = nullptr;
    // Lists without a driver handle, or whose handle has no device path, cannot be matched and are
    // passed over.
    if (EFI_ERROR(db->GetPackageListHandle(db, h, &driver)) || !driver ||
        EFI_ERROR(BootServices()->HandleProtocol(driver, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)) || !dp)
      continue;
    // The walk is limited to the length of the wanted path, so a longer path gives 0 and is
    // skipped before memcmp runs.
    if (PathSize(static_cast<const uint8_t*>(dp), path.size()) != path.size() ||
        std::memcmp(dp, path.data(), path.size()) != 0)
      continue;
    UINTN n = 0;
    if (db->ExportPackageLists(db, h, &n, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    std::vector<uint8_t> bytes(n);
    IfrPackage pkg;
    if (EFI_ERROR(db->ExportPackageLists(db, h, &n, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(bytes.data()))) ||
        EFI_ERROR(ReadPackageListForms(bytes.data(), bytes.size(), &pkg)))
      continue;
    for (IfrFormSet& fs : pkg.formSets) out.push_back(std::move(fs));
  }
  return out;
}

// Adds to a driver's response the <AltResp> of each default store that the driver did not
// give itself: the IFR defaults of the store's questions inside the blocks requested (all
// of them for a header alone).
void AppendDefaults(const ConfigSection& request, std::u16string* resp) {
  const ConfigHdr& hdr = request.hdr;
  // Without a complete header there is no telling which store is meant, and the response is left
  // as the driver gave it.
  if (!hdr.guidValid || !hdr.nameValid || !hdr.pathValid || hdr.path.empty()) return;
  std::vector<std::pair<uint64_t, uint64_t>> wanted;  // offset, width
  for (size_t i = 0; i + 1 < request.pairs.size(); ++i) {
    // A block counts only where WIDTH directly follows its OFFSET and both parse as hexadecimal.
    uint64_t o = 0, w = 0;
    if (request.pairs[i].key == u"OFFSET" && request.pairs[i + 1].key == u"WIDTH" &&
        ParseHexNumber(request.pairs[i].value, &o) && ParseHexNumber(request.pairs[i + 1].value, &w))
      wanted.emplace_back(o, w);
  }
  std::vector<ConfigSection> given;
  size_t at = 0;
  ParseMultiConfig(*resp, &given, &at);
  // The ids are compared as numbers, so the driver's ALTCFG=1 and ALTCFG=0001 both stand for id 1.
  auto driverGave = [&](uint64_t id) {
    for (const ConfigSection& g : given) {
      uint64_t v = 0;
      if (!g.pairs.empty() && g.pairs[0].key == u"ALTCFG" && ParseHexNumber(g.pairs[0].value, &v) && v == id)
        return true;
    }
    return false;
  };
  for (const IfrFormSet& fs : FormSetsOfPath(hdr.path)) {
    const IfrVarStore* store = nullptr;
    for (const IfrVarStore& v : fs.varStores)
      if (v.kind == VarStoreKind::Buffer && v.guid == hdr.guid && v.name == hdr.name) store = &v;
    if (!store) continue;
    std::vector<EFI_DEFAULT_ID> ids;
    for (const IfrDefaultStore& d : fs.defaultStores) ids.push_back(d.id);
    // A form set that declares no default stores is still asked for its standard defaults, id 0.
    if (ids.empty()) ids.push_back(0);
    for (EFI_DEFAULT_ID id : ids) {
      if (driverGave(id)) continue;
      std::u16string alt;
      for (const IfrForm& f : fs.forms)
        for (const IfrStatement& q : f.statements) {
          uint64_t v = 0;
          // Only numbers of up to eight bytes kept in this store can be written out as a default;
          // questions with no default for this id are left out as well.
          if (!q.question || q.varStoreId != store->id || !q.width || q.width > 8 || !QuestionDefault(q, id, &v)) continue;
          bool inside = wanted.empty();
          // The question has to lie wholly within one requested block. A block at offset 4 of
          // width 4 covers bytes 4 to 7, so a two-byte question at 6 is included and a four-byte
          // one there is not.
          for (const auto& [o, w] : wanted) inside = inside || (q.varInfo >= o && q.varInfo + q.width <= o + w);
          if (!inside || q.varInfo + q.width > store->size) continue;
          alt += u"&OFFSET=";
          AppendHexNumber(alt, q.varInfo);
          alt += u"&WIDTH=";
          AppendHexNumber(alt, q.width);
          alt += u"&VALUE=";
          // VALUE is written with the highest byte first, the reverse of the order in the store:
          // 0x1234 at width 2 becomes "1234".
          for (size_t k = q.width; k-- > 0;) AppendHexByte(alt, uint8_t(v >> (8 * k)));
        }
      // A default store with nothing to say for the blocks requested adds no section, not even a
      // header.
      if (alt.empty()) continue;
      std::u16string section = BuildConfigHdr(hdr.guid, hdr.name, hdr.path.data(), hdr.path.size());
      section += u"&ALTCFG=";
      // The id is written as four hexadecimal digits, so id 1 becomes "0001".
      for (int k = 3; k >= 0; --k) section.push_back(u"0123456789abcdef"[(id >> (4 * k)) & 15]);
      if (!resp->empty()) *resp += u'&';
      *resp += section + alt;
    }
    // The first form set that declares the store settles the matter; later ones would only repeat
    // sections for the same ids.
    return;
  }
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16* request, EFI_STRING* progress,
                                EFI_STRING* results) {
  // Passes each section of the request to its driver and joins the answers with '&', adding
  // defaults to each. The caller owns the pool string returned.
  EnterService("HiiConfigRouting.ExtractConfig", TPL_HIGH_LEVEL);
  if (!progress || !results) return EFI_INVALID_PARAMETER;
  *results = nullptr;
  if (!request) {
    *progress = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string_view req(request, Length(request));
  std::vector<ConfigSection> secs;
  // ParseMultiConfig reports where it stopped, counted from the start of the text, so the offset
  // can be added straight to the caller's pointer.
  size_t errorAt = 0;
  if (!ParseMultiConfig(req, &secs, &errorAt)) {
    *progress = const_cast<CHAR16*>(request) + errorAt;
    return EFI_INVALID_PARAMETER;
  }
  std::u16string all;
  for (const ConfigSection& sec : secs) {
    const size_t begin = sec.hdr.begin;
    std::u16string part;
    size_t at = 0;
    EFI_STATUS s = ExtractSection(req.substr(begin, sec.end - begin), sec.hdr, &part, &at);
    // The first section to fail ends the call, and answers gathered so far are dropped. The
    // position reported is relative to the section, hence the added begin.
    if (EFI_ERROR(s)) {
      *progress = const_cast<CHAR16*>(request) + begin + at;
      return s;
    }
    AppendDefaults(sec, &part);
    if (!all.empty() && !part.empty()) all += u'&';
    all += part;
  }
  *progress = const_cast<CHAR16*>(request) + req.size();
  // Progress already stands at the terminating NUL, as the whole request was read. Only the
  // allocation can still fail, and then the result is null.
  return NullOnError(PoolString(all, results), results);
}

EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, EFI_STRING* results) {
  EnterService("HiiConfigRouting.ExportConfig", TPL_HIGH_LEVEL);
  if (!results) return EFI_INVALID_PARAMETER;
  *results = nullptr;
  std::u16string all;
  // With no request to go by, each config access in the system is asked for everything it has.
  for (EFI_HII_CONFIG_ACCESS_PROTOCOL* access : AllConfigAccess()) {
    EFI_STRING progress = nullptr, part = nullptr;
    // A driver that keeps no configuration answers with an error: it simply adds nothing.
    if (EFI_ERROR(access->ExtractConfig(access, nullptr, &progress, &part)) || !part) continue;
    // The driver's answer comes from pool memory and is freed as soon as it has been copied.
    std::u16string text(part, Length(part));
    BootServices()->FreePool(part);
    // The defaults of each store the driver answered for.
    std::vector<ConfigSection> secs;
    size_t at = 0;
    // An answer that cannot be parsed is passed on as the driver wrote it, without defaults.
    if (ParseMultiConfig(text, &secs, &at)) {
      std::u16string withDefaults;
      for (const ConfigSection& sec : secs) {
        if (!sec.pairs.empty() && sec.pairs[0].key == u"ALTCFG") continue;
        ConfigSection whole = sec;
        // AppendDefaults takes an empty pair list as a request for the whole store; the OFFSET and
        // WIDTH pairs of the answer would otherwise narrow it.
        whole.pairs.clear();
        std::u16string one(text.substr(sec.hdr.begin, sec.end - sec.hdr.begin));
        AppendDefaults(whole, &one);
        if (!withDefaults.empty()) withDefaults += u'&';
        withDefaults += one;
      }
      // ALTCFG sections the driver gave itself stay.
      for (const ConfigSection& sec : secs)
        if (!sec.pairs.empty() && sec.pairs[0].key == u"ALTCFG")
          withDefaults += u"&" + text.substr(sec.hdr.begin, sec.end - sec.hdr.begin);
      text = std::move(withDefaults);
    }
    if (!all.empty() && !text.empty()) all += u'&';
    all += text;
  }
  return NullOnError(PoolString(all, results), results);
}

// Sends each section to the driver that its PATH names. The text is parsed in full before the
// first driver is called, so a syntax error changes nothing anywhere.
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16* config, EFI_STRING* progress) {
  EnterService("HiiConfigRouting.RouteConfig", TPL_HIGH_LEVEL);
  if (!progress) return EFI_INVALID_PARAMETER;
  if (!config) {
    *progress = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string_view text(config, Length(config));
  std::vector<ConfigSection> secs;
  size_t errorAt = 0;
  if (!ParseMultiConfig(text, &secs, &errorAt)) {
    *progress = const_cast<CHAR16*>(config) + errorAt;
    return EFI_INVALID_PARAMETER;
  }
  for (const ConfigSection& sec : secs) {
    const size_t begin = sec.hdr.begin;
    size_t at = 0;
    // Sections are routed in order and are not undone: when the third fails, the first two have
    // already reached their drivers.
    EFI_STATUS s = RouteSection(text.substr(begin, sec.end - begin), sec.hdr, &at);
    if (EFI_ERROR(s)) {
      *progress = const_cast<CHAR16*>(config) + begin + at;
      return s;
    }
  }
  *progress = const_cast<CHAR16*>(config) + text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16* request, const UINT8* block,
                                UINTN blockSize, EFI_STRING* config, EFI_STRING* progress) {
  EnterService("HiiConfigRouting.BlockToConfig", TPL_HIGH_LEVEL);
  if (!progress || !config) return EFI_INVALID_PARAMETER;
  *config = nullptr;
  *progress = const_cast<CHAR16*>(request);
  // Progress is set before this test, so it points at the request, or is null along with it.
  if (!request || !block) return EFI_INVALID_PARAMETER;
  const std::u16string_view req(request, Length(request));
  std::u16string out;
  size_t at = 0;
  // The conversion is the one Commit uses directly on a changed store; here only the pointers and
  // the pool string are added.
  EFI_STATUS s = BlockToConfigText(req, block, blockSize, &out, &at);
  if (EFI_ERROR(s)) {
    *progress = const_cast<CHAR16*>(request) + at;
    return s;
  }
  s = PoolString(out, config);
  // Out of memory: Progress at the request's first character.
  *progress = const_cast<CHAR16*>(request) + (EFI_ERROR(s) ? 0 : at);
  return NullOnError(s, config);
}

// Decodes a response into the caller's block. Progress and the block size are handed back on
// failure as well as on success.
EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16* resp, UINT8* block,
                                UINTN* blockSize, EFI_STRING* progress) {
  EnterService("HiiConfigRouting.ConfigToBlock", TPL_HIGH_LEVEL);
  if (!progress) return EFI_INVALID_PARAMETER;
  *progress = const_cast<CHAR16*>(resp);
  if (!resp || !block || !blockSize) return EFI_INVALID_PARAMETER;
  const std::u16string_view text(resp, Length(resp));
  // The size goes through a local because the helper takes a size_t, which need not be the same
  // type as UINTN.
  size_t size = size_t(*blockSize), at = 0;
  EFI_STATUS s = ConfigToBlockText(text, block, &size, &at);
  *blockSize = size;
  *progress = const_cast<CHAR16*>(resp) + at;
  return s;
}

EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16* resp, const EFI_GUID* guid,
                               const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path, const UINT16* altId,
                               EFI_STRING* out) {
  EnterService("HiiConfigRouting.GetAltConfig", TPL_HIGH_LEVEL);
  if (!resp || !out) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  // The size stays 0 when no path is given, and is passed on to AltConfigText together with the
  // null pointer.
  size_t pathSize = 0;
  if (path) {
    // The pointer comes without a length, so the walk is given a fixed bound; a path with no end
    // node within it is refused.
    pathSize = PathSize(reinterpret_cast<const uint8_t*>(path), 64 * 1024);
    if (!pathSize) return EFI_INVALID_PARAMETER;
  }
  std::u16string text;
  EFI_STATUS s = AltConfigText(std::u16string_view(resp, Length(resp)), guid, name,
                               reinterpret_cast<const uint8_t*>(path), pathSize, altId, &text);
  if (EFI_ERROR(s)) return s;
  return NullOnError(PoolString(text, out), out);
}

// The entries are positional and must keep the order of the protocol's members.
EFI_HII_CONFIG_ROUTING_PROTOCOL gRouting = {ExtractConfig, ExportConfig, RouteConfig,
                                            BlockToConfig, ConfigToBlock, GetAltConfig};

// Progress from a driver points into our copy of the section; map it back, or to the header
// when it points elsewhere.
size_t DriverProgress(const std::u16string& copy, const CHAR16* p) {
  // The end of the copy is included, since a driver that read the whole section points at the
  // terminator. Null and foreign pointers give 0, the section's start.
  if (p >= copy.c_str() && p <= copy.c_str() + copy.size()) return size_t(p - copy.c_str());
  return 0;
}

}  // namespace

// Copies text into boot services pool memory and terminates it. On success the caller owns the
// string and frees it with FreePool; on failure *out is not written, which is why the services
// wrap this in NullOnError.
EFI_STATUS PoolString(std::u16string_view text, CHAR16** out) {
  void* p = nullptr;
  EFI_STATUS s = BootServices()->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16), &p);
  if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
  std::memcpy(p, text.data(), text.size() * sizeof(CHAR16));
  static_cast<CHAR16*>(p)[text.size()] = 0;
  *out = static_cast<CHAR16*>(p);
  return EFI_SUCCESS;
}

// Lists the interfaces in handle order. When no handle carries the protocol the list is empty, and
// callers need no special case.
std::vector<EFI_HII_CONFIG_ACCESS_PROTOCOL*> AllConfigAccess() {
  std::vector<EFI_HII_CONFIG_ACCESS_PROTOCOL*> out;
  EFI_BOOT_SERVICES* bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles)))
    return out;
  for (UINTN i = 0; i < count; ++i) {
    void* iface = nullptr;
    if (!EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &iface)) && iface)
      out.push_back(static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(iface));
  }
  // The handle array is allocated by LocateHandleBuffer and belongs to the caller; the interface
  // pointers collected do not depend on it.
  bs->FreePool(handles);
  return out;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL* ConfigAccessForPath(const std::vector<uint8_t>& path) {
  // The path must be a single complete one: bytes left over behind its end node are refused, as
  // are empty and malformed paths.
  if (path.empty() || PathSize(path.data(), path.size()) != path.size()) return nullptr;
  EFI_BOOT_SERVICES* bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles)))
    return nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* found = nullptr;
  for (UINTN i = 0; i < count && !found; ++i) {
    void* dp = nullptr;
    void* iface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)) || !dp) continue;
    // The handle's path is read no further than the one it is compared with.
    const size_t size = PathSize(static_cast<const uint8_t*>(dp), path.size());
    // A longer path on the handle gives size 0 and a shorter one a smaller size; both are ruled
    // out before the bytes are compared.
    if (size != path.size() || std::memcmp(dp, path.data(), size) != 0) continue;
    if (!EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &iface)))
      found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(iface);
  }
  bs->FreePool(handles);
  return found;
}

// Asks the driver for one section; used by the ExtractConfig service and by the session when it
// loads a store. EFI_NOT_FOUND means that no handle with that path offers config access.
EFI_STATUS ExtractSection(std::u16string_view section, const ConfigHdr& hdr, std::u16string* out, size_t* progress) {
  *progress = 0;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = hdr.pathValid ? ConfigAccessForPath(hdr.path) : nullptr;
  if (!access) return EFI_NOT_FOUND;
  // The driver needs a terminated string, and the section is a slice of a longer one. The copy
  // also gives DriverProgress fixed bounds to map the driver's pointer back from.
  const std::u16string copy(section);
  EFI_STRING p = nullptr, results = nullptr;
  EFI_STATUS s = access->ExtractConfig(access, copy.c_str(), &p, &results);
  if (EFI_ERROR(s)) {
    *progress = DriverProgress(copy, p);
    // A driver may leave a string behind even when it fails, so that is freed too.
    if (results) BootServices()->FreePool(results);
    return s;
  }
  if (!results) return EFI_DEVICE_ERROR;  // success without results is a driver fault
  out->assign(results, Length(results));
  BootServices()->FreePool(results);
  return EFI_SUCCESS;
}

// The counterpart of ExtractSection for writing: same lookup, same copy. An offset is reported
// only when the driver fails; on success it stays 0 and RouteConfig sets Progress itself.
EFI_STATUS RouteSection(std::u16string_view section, const ConfigHdr& hdr, size_t* progress) {
  *progress = 0;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = hdr.pathValid ? ConfigAccessForPath(hdr.path) : nullptr;
  if (!access) return EFI_NOT_FOUND;
  const std::u16string copy(section);
  EFI_STRING p = nullptr;
  EFI_STATUS s = access->RouteConfig(access, copy.c_str(), &p);
  if (EFI_ERROR(s)) *progress = DriverProgress(copy, p);
  return s;
}

}  // namespace emu::forms

namespace emu {

// There is one table for the whole program, so each caller gets the same pointer.
EFI_HII_CONFIG_ROUTING_PROTOCOL* ConfigRoutingProtocol() { return &forms::gRouting; }

}  // namespace emu
