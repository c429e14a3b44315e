// Variable services over two stores (non-volatile and volatile) kept in one list in creation
// order; the NV part is written to the store file after every change.
#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "emu/runtime/internal/Runtime.h"

namespace emu::runtime {
namespace {

constexpr UINT32 kKnownAttributes = 0x7F;
constexpr UINT32 kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID
// {u32 dwLength, u16 wRevision, u16 wCertificateType, GUID CertType, CertData...}.
constexpr size_t kAuthTimeSize = 16;
constexpr size_t kWinCertGuidHeader = 24;
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypeEfiGuid = 0x0EF1;
constexpr EFI_GUID kCertTypePkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The globally defined variables (EFI_GLOBAL_VARIABLE) with the attributes the standard gives
// them. Read-only ones are the platform's to set; numbered ones end in four uppercase hex digits.
struct GlobalVariable {
  const char16_t* name;
  bool numbered;
  bool readOnly;
  UINT32 attributes;
};
constexpr GlobalVariable kGlobalVariables[] = {
    {u"AuditMode", false, true, kBsRt},
    {u"BootOptionSupport", false, true, kBsRt},
    {u"CryptoIndicationsActivated", false, true, kBsRt},
    {u"CryptoIndicationsSupported", false, true, kBsRt},
    {u"dbDefault", false, true, kBsRt},
    {u"dbrDefault", false, true, kBsRt},
    {u"dbtDefault", false, true, kBsRt},
    {u"dbxDefault", false, true, kBsRt},
    {u"DeployedMode", false, true, kBsRt},
    {u"devAuthBoot", false, true, kBsRt},
    {u"devdbDefault", false, true, kBsRt},
    {u"HwErrRecSupport", false, true, kNvBsRt},
    {u"KEKDefault", false, true, kBsRt},
    {u"LangCodes", false, true, kBsRt},
    {u"OsIndicationsSupported", false, true, kBsRt},
    {u"PKDefault", false, true, kBsRt},
    {u"PlatformLangCodes", false, true, kBsRt},
    {u"PlatformRecovery", true, true, kBsRt},
    {u"SecureBoot", false, true, kBsRt},
    {u"SetupMode", false, true, kBsRt},
    {u"SignatureSupport", false, true, kBsRt},
    {u"VendorKeys", false, true, kBsRt},
    {u"Boot", true, false, kNvBsRt},
    {u"BootCurrent", false, false, kBsRt},
    {u"BootNext", false, false, kNvBsRt},
    {u"BootOrder", false, false, kNvBsRt},
    {u"ConIn", false, false, kNvBsRt},
    {u"ConInDev", false, false, kBsRt},
    {u"ConOut", false, false, kNvBsRt},
    {u"ConOutDev", false, false, kBsRt},
    {u"CryptoIndications", false, false, kNvBsRt},
    {u"Driver", true, false, kNvBsRt},
    {u"DriverOrder", false, false, kNvBsRt},
    {u"ErrOut", false, false, kNvBsRt},
    {u"ErrOutDev", false, false, kBsRt},
    {u"Key", true, false, kNvBsRt},
    {u"Lang", false, false, kNvBsRt},
    {u"OsIndications", false, false, kNvBsRt},
    {u"PlatformLang", false, false, kNvBsRt},
    {u"SysPrep", true, false, kNvBsRt},
    {u"SysPrepOrder", false, false, kNvBsRt},
    {u"Timeout", false, false, kNvBsRt},
};

bool IsUpperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

const GlobalVariable* GlobalVariableOf(const CHAR16* name, const EFI_GUID& guid) {
  if (!(guid == EFI_GLOBAL_VARIABLE)) return nullptr;
  std::u16string_view n(name);
  for (const GlobalVariable& v : kGlobalVariables) {
    std::u16string_view base(v.name);
    if (!v.numbered) {
      if (n == base) return &v;
    } else if (n.size() == base.size() + 4 && n.substr(0, base.size()) == base &&
               std::all_of(n.begin() + base.size(), n.end(), IsUpperHex)) {
      return &v;
    }
  }
  return nullptr;
}

std::string Narrow(const CHAR16* name) {
  std::string s;
  for (; *name && s.size() < 64; ++name) s += *name >= 0x20 && *name < 0x7F ? char(*name) : '?';
  return s;
}

// A refusal of a write that breaks a rule of the standard is also the caller's fault.
EFI_STATUS __attribute__((format(printf, 3, 4))) Refuse(EFI_STATUS status, const char* rule, const char* format, ...) {
  char details[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(details, sizeof details, format, ap);
  va_end(ap);
  RuleBroken(rule, "%s", details);
  return status;
}

// Name and GUID of a variable, hashed for the look-up index.
uint64_t KeyHash(std::u16string_view name, const EFI_GUID& guid) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char16_t c : name) h = (h ^ uint64_t(c)) * 0x100000001b3ULL;
  uint64_t a, b;
  std::memcpy(&a, &guid, 8);
  std::memcpy(&b, reinterpret_cast<const uint8_t*>(&guid) + 8, 8);
  h ^= a * 0x9E3779B97F4A7C15ULL;
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ULL;
  return h ^ b ^ (h >> 29);
}

// The write counter, looked up by the caller's name without a copy of it.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view name) const { return std::hash<std::u16string_view>{}(name); }
};

struct State {
  RuntimeConfig config;
  std::vector<StoredVariable> vars;
  std::unordered_multimap<uint64_t, size_t> byKey;  // KeyHash -> position in vars
  uint64_t used[2] = {};                            // bytes per store: [0] volatile, [1] NV
  uint32_t monotonicHigh = 0;
  bool atRuntime = false;
  std::map<std::u16string, EFI_STATUS> failures;  // empty name: every write
  std::unordered_map<std::u16string, uint64_t, NameHash, std::equal_to<>> writes;  // SetVariable calls per name
  bool relaxTimestamps = false;
  AuthenticatedWritePolicy policy = nullptr;
  bool platformWrite = false;  // StorePlatformVariable: the platform's own variables
  // Read-only variables the driver stage has claimed through its variable lock: written by
  // its drivers until the lock binds.
  std::vector<std::u16string> claimed;
  bool storeRefused = false;  // the file is not ours to write (non-volatile writes fail)
};
State g;

bool IsNv(const StoredVariable& v) { return v.attributes & EFI_VARIABLE_NON_VOLATILE; }
uint64_t Cost(const StoredVariable& v) { return kVariableOverhead + (v.name.size() + 1) * 2 + v.data.size(); }
uint64_t Used(bool nv) { return g.used[nv]; }
bool Visible(const StoredVariable& v) { return !g.atRuntime || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS); }

// The index and the byte counts, after the list changed other than in place or at its end.
void Recount() {
  g.byKey.clear();
  g.used[0] = g.used[1] = 0;
  for (size_t i = 0; i < g.vars.size(); ++i) {
    g.byKey.emplace(KeyHash(g.vars[i].name, g.vars[i].guid), i);
    g.used[IsNv(g.vars[i])] += Cost(g.vars[i]);
  }
}

// The first variable of that name and GUID, visible or not (visible: only those callers see).
long Lookup(const CHAR16* name, const EFI_GUID& guid, bool visible) {
  const std::u16string_view wanted(name);
  long first = -1;
  auto [from, to] = g.byKey.equal_range(KeyHash(wanted, guid));
  for (auto it = from; it != to; ++it) {
    const StoredVariable& v = g.vars[it->second];
    if (v.guid == guid && v.name == wanted && Visible(v) == visible && (first < 0 || long(it->second) < first))
      first = long(it->second);
  }
  return first;
}

long Find(const CHAR16* name, const EFI_GUID& guid) { return Lookup(name, guid, true); }

// A boot-only variable that runtime callers cannot see but that still holds the name.
bool Hidden(const CHAR16* name, const EFI_GUID& guid) { return Lookup(name, guid, false) >= 0; }

// Name (with its terminator) and data of one variable: the store's per-variable limit, and no
// more than an empty store holds.
uint64_t MaxVariableSize() {
  uint64_t room = g.config.storeLimit > kVariableOverhead ? g.config.storeLimit - kVariableOverhead : 0;
  return std::min(g.config.maxVariableSize, room);
}

bool Persist() {
  if (g.config.varsFile.empty()) return true;
  if (g.storeRefused) return false;
  StoreFile f;
  f.monotonicHigh = g.monotonicHigh;
  for (const StoredVariable& v : g.vars)
    if (IsNv(v)) f.variables.push_back(v);
  std::string error;
  if (WriteStoreFile(g.config.varsFile, f, &error)) return true;
  fprintf(stderr, "emu: cannot write the variable store: %s\n", error.c_str());
  return false;
}

// Applies a change of an NV variable to the list and the file; undoes it if the file cannot
// be written, so memory and file never disagree.
EFI_STATUS Commit(std::vector<StoredVariable> next) {
  std::swap(g.vars, next);
  if (!Persist()) {
    std::swap(g.vars, next);
    return EFI_DEVICE_ERROR;
  }
  Recount();
  return EFI_SUCCESS;
}

EFI_STATUS InjectedFailure(const CHAR16* name) {
  if (g.failures.empty()) return EFI_SUCCESS;
  auto it = g.failures.find(name);
  if (it == g.failures.end()) it = g.failures.find(u"");
  return it == g.failures.end() ? EFI_SUCCESS : it->second;
}

// Checks the descriptor's form and finds the payload after it.
EFI_STATUS ParseAuthDescriptor(const uint8_t* data, size_t size, EFI_TIME* stamp, size_t* headerSize) {
  if (size < kAuthTimeSize + kWinCertGuidHeader) return EFI_SECURITY_VIOLATION;
  std::memcpy(stamp, data, sizeof *stamp);
  uint32_t certLength;
  uint16_t revision, type;
  EFI_GUID certType;
  std::memcpy(&certLength, data + 16, 4);
  std::memcpy(&revision, data + 20, 2);
  std::memcpy(&type, data + 22, 2);
  std::memcpy(&certType, data + 24, 16);
  if (certLength < kWinCertGuidHeader || certLength > size - kAuthTimeSize) return EFI_SECURITY_VIOLATION;
  if (revision != kWinCertRevision || type != kWinCertTypeEfiGuid || !(certType == kCertTypePkcs7))
    return EFI_SECURITY_VIOLATION;
  // The standard requires these fields zero in the timestamp of an authenticated write.
  if (stamp->Pad1 || stamp->Nanosecond || stamp->TimeZone || stamp->Daylight || stamp->Pad2 || !ValidTime(*stamp))
    return EFI_SECURITY_VIOLATION;
  *headerSize = kAuthTimeSize + certLength;
  return EFI_SUCCESS;
}

}  // namespace

void InitVariables(const RuntimeConfig& config) {
  g = State{};
  g.config = config;
  StoreFile f;
  if (!config.varsFile.empty()) {
    const char* path = config.varsFile.c_str();
    RemoveStaleTemporaries(config.varsFile);
    std::string error, kept;
    switch (ReadStoreFile(config.varsFile, &f, &error)) {
      case StoreRead::Loaded:
        break;
      case StoreRead::Refused:
        fprintf(stderr, "emu: variable store %s refused (%s); it is left as it is and non-volatile writes fail\n",
                path, error.c_str());
        g.storeRefused = true;
        f = StoreFile{};
        break;
      case StoreRead::Damaged:
        if (SetAsideStoreFile(config.varsFile, &kept)) {
          fprintf(stderr,
                  "emu: variable store %s is corrupt (%s); starting with no variables, the old file kept as %s\n",
                  path, error.c_str(), kept.c_str());
        } else {
          fprintf(stderr,
                  "emu: variable store %s is corrupt (%s) and cannot be set aside (%s); non-volatile writes fail\n",
                  path, error.c_str(), strerror(errno));
          g.storeRefused = true;
        }
        f = StoreFile{};
        break;
    }
  }
  g.vars = std::move(f.variables);
  Recount();
  // The high half of the monotonic count goes up once per boot and survives it.
  g.monotonicHigh = f.monotonicHigh + 1;
  Persist();
}

void ShutdownVariables() {
  Persist();
  g = State{};
}

void VariablesExitBootServices() { g.atRuntime = true; }

uint32_t NextHighMonotonicCount() {
  ++g.monotonicHigh;
  Persist();
  return g.monotonicHigh;
}

uint32_t CurrentHighMonotonicCount() { return g.monotonicHigh; }

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              VOID* data) {
  if (!name || !guid || !dataSize) return EFI_INVALID_PARAMETER;
  long i = Find(name, *guid);
  if (i < 0) return EFI_NOT_FOUND;
  const StoredVariable& v = g.vars[size_t(i)];
  if (attributes) *attributes = v.attributes;
  if (*dataSize < v.data.size()) {
    *dataSize = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v.data.data(), v.data.size());
  *dataSize = v.data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (!nameSize || !name || !guid) return EFI_INVALID_PARAMETER;
  UINTN units = *nameSize / sizeof(CHAR16);
  if (std::find(name, name + units, u'\0') == name + units) return EFI_INVALID_PARAMETER;
  size_t start = 0;
  if (name[0] != 0) {
    long i = Find(name, *guid);
    if (i < 0) return EFI_INVALID_PARAMETER;
    start = size_t(i) + 1;
  }
  for (size_t i = start; i < g.vars.size(); ++i) {
    const StoredVariable& v = g.vars[i];
    if (!Visible(v)) continue;
    UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
    if (*nameSize < needed) {
      *nameSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, v.name.c_str(), needed);
    *guid = v.guid;
    *nameSize = needed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              const VOID* dataIn) {
  if (!name || !guid || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (auto w = g.writes.find(std::u16string_view(name)); w != g.writes.end())
    ++w->second;
  else
    g.writes.emplace(name, 1);
  if (dataSize && !dataIn) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnownAttributes) return EFI_INVALID_PARAMETER;
  if (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD))
    return EFI_UNSUPPORTED;
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  UINT32 kept = attributes & ~EFI_VARIABLE_APPEND_WRITE;  // what the variable stores
  if ((kept & EFI_VARIABLE_RUNTIME_ACCESS) && !(kept & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (const GlobalVariable* global = g.platformWrite ? nullptr : GlobalVariableOf(name, *guid)) {
    if (global->readOnly && std::find(g.claimed.begin(), g.claimed.end(), name) == g.claimed.end())
      return Refuse(EFI_WRITE_PROTECTED, "read-only variable", "SetVariable(%s): the variable is read-only",
                    Narrow(name).c_str());
    if (kept && kept != global->attributes)
      return Refuse(EFI_INVALID_PARAMETER, "variable attributes",
                    "SetVariable(%s) with attributes 0x%x: the variable takes 0x%x", Narrow(name).c_str(), kept,
                    global->attributes);
  }
  long i = Find(name, *guid);
  StoredVariable* old = i >= 0 ? &g.vars[size_t(i)] : nullptr;
  // After ExitBootServices only non-volatile runtime variables can be written; volatile
  // runtime variables are read-only.
  constexpr UINT32 kRuntimeWritable = EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE;
  if (g.atRuntime && old && !IsNv(*old))
    return Refuse(EFI_WRITE_PROTECTED, "variable after ExitBootServices",
                  "SetVariable(%s): a volatile variable is read-only at runtime", Narrow(name).c_str());
  if (g.atRuntime && kept && (kept & kRuntimeWritable) != kRuntimeWritable)
    return Refuse(EFI_INVALID_PARAMETER, "variable after ExitBootServices",
                  "SetVariable(%s) with attributes 0x%x: only NV+RT variables can be written at runtime",
                  Narrow(name).c_str(), kept);
  if (EFI_STATUS s = InjectedFailure(name); EFI_ERROR(s)) return s;

  const uint8_t* data = static_cast<const uint8_t*>(dataIn);
  EFI_TIME stamp{};
  if (kept & kTimeBased) {
    size_t header = 0;
    if (EFI_STATUS s = ParseAuthDescriptor(data, dataSize, &stamp, &header); EFI_ERROR(s)) return s;
    data += header;
    dataSize -= header;
    if (old && (old->attributes & kTimeBased) && !append && !g.relaxTimestamps && CompareTime(stamp, old->timestamp) <= 0)
      return EFI_SECURITY_VIOLATION;
    if (g.policy)
      if (EFI_STATUS s = g.policy(name, *guid, attributes, data, dataSize); EFI_ERROR(s)) return s;
  }

  if (append && dataSize == 0) return EFI_SUCCESS;  // appending nothing changes nothing
  if (kept == 0 || dataSize == 0) {
    if (!old) return EFI_NOT_FOUND;
    // A time-based variable goes only by an authenticated write of an empty payload.
    if ((old->attributes & kTimeBased) && !(kept & kTimeBased)) return EFI_SECURITY_VIOLATION;
    if (kept && kept != old->attributes) return EFI_INVALID_PARAMETER;
    if (!IsNv(*old)) {
      g.vars.erase(g.vars.begin() + i);
      Recount();
      return EFI_SUCCESS;
    }
    std::vector<StoredVariable> next = g.vars;
    next.erase(next.begin() + i);
    return Commit(std::move(next));
  }

  if (!(kept & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (old && old->attributes != kept) return EFI_INVALID_PARAMETER;
  // Its attributes differ from the new ones, and a second record of the name would make the
  // store file unreadable.
  if (!old && Hidden(name, *guid)) return EFI_INVALID_PARAMETER;
  if (old && !IsNv(*old)) {  // a volatile variable rewritten: in place, its buffers kept
    const uint64_t nameBytes = (old->name.size() + 1) * sizeof(CHAR16);
    const uint64_t newSize = (append ? old->data.size() : 0) + dataSize;
    const uint64_t newCost = kVariableOverhead + nameBytes + newSize;
    if (Used(false) - Cost(*old) + newCost > g.config.storeLimit) return EFI_OUT_OF_RESOURCES;
    if (nameBytes + newSize > MaxVariableSize()) return EFI_INVALID_PARAMETER;
    g.used[0] += newCost - Cost(*old);
    if (!append) {
      old->timestamp = stamp;
      old->data.assign(data, data + dataSize);
    } else {
      if (CompareTime(old->timestamp, stamp) <= 0) old->timestamp = stamp;
      old->data.insert(old->data.end(), data, data + dataSize);
    }
    return EFI_SUCCESS;
  }
  StoredVariable v;
  v.name = name;
  v.guid = *guid;
  v.attributes = kept;
  v.timestamp = stamp;
  if (old && append) {
    v.data = old->data;
    if (CompareTime(old->timestamp, stamp) > 0) v.timestamp = old->timestamp;
  }
  v.data.insert(v.data.end(), data, data + dataSize);
  bool nv = IsNv(v);
  uint64_t used = Used(nv) - (old ? Cost(*old) : 0);
  if (used + Cost(v) > g.config.storeLimit) return EFI_OUT_OF_RESOURCES;
  if ((v.name.size() + 1) * sizeof(CHAR16) + v.data.size() > MaxVariableSize()) return EFI_INVALID_PARAMETER;
  if (!nv) {  // nothing to write, so nothing to undo: change the list in place
    g.used[0] += Cost(v) - (old ? Cost(*old) : 0);
    if (old) {
      *old = std::move(v);
    } else {
      g.byKey.emplace(KeyHash(v.name, v.guid), g.vars.size());
      g.vars.push_back(std::move(v));
    }
    return EFI_SUCCESS;
  }
  std::vector<StoredVariable> next = g.vars;
  if (old)
    next[size_t(i)] = std::move(v);
  else
    next.push_back(std::move(v));
  return Commit(std::move(next));
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining, UINT64* maxSize) {
  if (!maxStorage || !remaining || !maxSize) return EFI_INVALID_PARAMETER;
  if (attributes == 0 || (attributes & ~kKnownAttributes)) return EFI_INVALID_PARAMETER;
  if (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD))
    return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (g.atRuntime && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  bool nv = attributes & EFI_VARIABLE_NON_VOLATILE;
  uint64_t limit = g.config.storeLimit, used = Used(nv);
  *maxStorage = limit;
  *remaining = used < limit ? limit - used : 0;
  *maxSize = MaxVariableSize();
  return EFI_SUCCESS;
}

}  // namespace emu::runtime

namespace emu {

bool VariableStoreUsable(const std::string& path, std::string* why) {
  runtime::StoreFile f;
  return runtime::ReadStoreFile(path, &f, why) != runtime::StoreRead::Refused;
}

void RefuseVariableWrites(const std::u16string& name, bool refuse) {
  FailVariableWrites(name, refuse ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
}

uint64_t VariableWriteCount(const std::u16string& name) {
  auto it = runtime::g.writes.find(name);
  return it == runtime::g.writes.end() ? 0 : it->second;
}

void FailVariableWrites(const std::u16string& name, EFI_STATUS status) {
  if (status == EFI_SUCCESS)
    runtime::g.failures.erase(name);
  else
    runtime::g.failures[name] = status;
}

EFI_STATUS StorePlatformVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const void* data,
                                 size_t size) {
  runtime::g.platformWrite = true;
  EFI_STATUS s = runtime::SetVariable(name.c_str(), &guid, attributes, size, data);
  runtime::g.platformWrite = false;
  return s;
}

void ClaimPlatformVariable(const std::u16string& name, bool claimed) {
  auto& c = runtime::g.claimed;
  c.erase(std::remove(c.begin(), c.end(), name), c.end());
  if (claimed) c.push_back(name);
}

void RelaxAuthenticatedTimestamps(bool relax) { runtime::g.relaxTimestamps = relax; }
void SetAuthenticatedWritePolicy(AuthenticatedWritePolicy policy) { runtime::g.policy = policy; }

}  // namespace emu
