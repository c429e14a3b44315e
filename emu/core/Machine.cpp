// Boot and shutdown, the system table, configuration tables, ExitBootServices and PowerOff.
#include "emu/core/Machine.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "emu/core/internal/State.h"
#include "emu/cpu/CpuModel.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Holds the one emulated UEFI machine behind the global g: Boot allocates and fills it, Shutdown
// takes it apart, and the accessors give null in between. Images reach the runtime services
// through checking wrappers that forward to a saved copy of the real table. Broken rules go into
// per-boot lists and into a log that outlives boots until SettleExpectedRules compares it with
// what the test expected. PowerOff leaves the running code by longjmp to the innermost
// CatchPowerOff, which then trims the image and driver call stacks. Code here that changes the
// system table must finish with UpdateSystemTableCrc.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace emu {
namespace core {

State* g = nullptr;
// Survives Shutdown, unlike the policy and the hooks below, so one installed device serves later
// boots too.
const RuntimeServicesDevice* gRuntimeDevice = nullptr;
ImagePolicy gPolicy = nullptr;
std::vector<ImageLoadedHook> gLoadedHooks;
std::vector<IdleEntry> gIdleHooks;
size_t gAwakeIdleHooks = 0;

void Complain(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fputs("emu: ", stderr);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

namespace {
// Emptied by Boot and not by Shutdown, so the rules broken during teardown can still be read once
// the machine is gone.
std::vector<std::string> gRulesBroken;
std::vector<BrokenRule> gRuleRecords;
// Across boots, for the test runner: what was broken and what the running test expects.
std::vector<std::string> gRuleLog;
std::vector<std::string> gExpectedRules;

// Shared end of RuleBroken and RuleBrokenBy: prints the breach and adds it to all three lists. The
// 0 in the format attribute says that the arguments arrive as a va_list, so only the format string
// is checked. The stack printer is a weak symbol whose address is null when nothing defines it,
// hence the test before the call.
__attribute__((format(printf, 3, 0))) void Record(const std::string& image, const char* rule, const char* format, va_list ap) {
  // Longer text is cut to 511 characters; vsnprintf still terminates it.
  char details[512];
  std::vsnprintf(details, sizeof details, format, ap);
  std::fprintf(stderr, "emu: rule broken: %s: %s (image %s)\n", rule, details, image.c_str());
  // EMU_RULE_STACK=1: where it was broken (with the sanitizer's runtime linked).
  if (std::getenv("EMU_RULE_STACK") && __sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  gRulesBroken.emplace_back(rule);
  gRuleRecords.push_back(BrokenRule{rule, image, details});
  gRuleLog.emplace_back(rule);
}
}  // namespace

// A null handle stands for the bench itself, while a handle that ImageOf cannot resolve still
// yields a printable name.
std::string ImageName(EFI_HANDLE image) {
  if (!image) return "bench";
  Image* im = ImageOf(image);
  return im ? im->name : "unknown image";
}

// For callers that already know which image to blame; RuleBroken takes the current one instead.
void RuleBrokenBy(const std::string& image, const char* rule, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Record(image, rule, format, ap);
  va_end(ap);
}


namespace {

// Reset by Boot but left alone by Shutdown, so the reason for a power-off can be read after the
// machine has been deleted.
PowerOffRecord gLastPowerOff;
// Stack of jump targets, innermost last. The pointers lead into the frames of running
// CatchPowerOff calls, so each must be gone before its frame returns.
std::vector<jmp_buf*> gCatchers;

constexpr uint32_t kFirmwareRevision = 0x00010000;

// Table for the bit-reversed CRC-32 polynomial, built at compile time. Each entry is the effect of
// shifting one byte through eight steps: 128 shifts down to 1 in seven steps, and the eighth turns
// it into 0xEDB88320.
constexpr auto kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

// The checksum field lies inside the bytes being summed, so it must be zero during the sum.
// HeaderSize has to be set before the call, as it decides how many bytes are covered.
void UpdateCrc(EFI_TABLE_HEADER* h) {
  h->CRC32 = 0;
  h->CRC32 = Crc32(h, h->HeaderSize);
}

// The vector may move its storage when it grows, so the pointer and the count are taken afresh
// each time before the sum. With no tables left the pointer becomes null.
void UpdateSystemTableCrc() {
  g->st.NumberOfTableEntries = g->configTables.size();
  g->st.ConfigurationTable = g->configTables.empty() ? nullptr : g->configTables.data();
  UpdateCrc(&g->st.Hdr);
}

// Stand-ins while no runtime services device is installed.
EFI_STATUS EFIAPI RtGetTime(EFI_TIME*, EFI_TIME_CAPABILITIES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetTime(EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtGetVariable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetVariable(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32*) { return EFI_UNSUPPORTED; }
// Does not return, because PowerOff jumps away or aborts. The reset data is copied as raw bytes,
// zeros included; a null pointer or a zero size leaves it empty.
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID* data) {
  PowerOffRecord r;
  r.happened = true;
  r.reset = true;
  r.resetType = type;
  r.resetStatus = status;
  if (data && size) r.resetData.assign(static_cast<const char*>(data), size);
  r.why = "ResetSystem";
  PowerOff(r);
}
EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

// The runtime services as images see them: each call checked on entry, then passed on.
EFI_RUNTIME_SERVICES gRtImpl;
// Turns the service name into the string given to EnterService. The ceiling is TPL_CALLBACK for
// the time, variable and capsule calls, and TPL_HIGH_LEVEL for SetVirtualAddressMap,
// ConvertPointer, GetNextHighMonotonicCount and ResetSystem.
#define EMU_RT_ENTRY(name, ceiling) EnterService(#name, ceiling, ServiceKind::Runtime)
EFI_STATUS EFIAPI CkGetTime(EFI_TIME* t, EFI_TIME_CAPABILITIES* c) {
  EMU_RT_ENTRY(GetTime, TPL_CALLBACK);
  return gRtImpl.GetTime(t, c);
}
EFI_STATUS EFIAPI CkSetTime(EFI_TIME* t) {
  EMU_RT_ENTRY(SetTime, TPL_CALLBACK);
  return gRtImpl.SetTime(t);
}
EFI_STATUS EFIAPI CkGetWakeupTime(BOOLEAN* e, BOOLEAN* p, EFI_TIME* t) {
  EMU_RT_ENTRY(GetWakeupTime, TPL_CALLBACK);
  return gRtImpl.GetWakeupTime(e, p, t);
}
EFI_STATUS EFIAPI CkSetWakeupTime(BOOLEAN e, EFI_TIME* t) {
  EMU_RT_ENTRY(SetWakeupTime, TPL_CALLBACK);
  return gRtImpl.SetWakeupTime(e, t);
}
EFI_STATUS EFIAPI CkSetVirtualAddressMap(UINTN size, UINTN descSize, UINT32 version, EFI_MEMORY_DESCRIPTOR* map) {
  EMU_RT_ENTRY(SetVirtualAddressMap, TPL_HIGH_LEVEL);
  return gRtImpl.SetVirtualAddressMap(size, descSize, version, map);
}
EFI_STATUS EFIAPI CkConvertPointer(UINTN disposition, VOID** address) {
  EMU_RT_ENTRY(ConvertPointer, TPL_HIGH_LEVEL);
  return gRtImpl.ConvertPointer(disposition, address);
}
EFI_STATUS EFIAPI CkGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data) {
  EMU_RT_ENTRY(GetVariable, TPL_CALLBACK);
  return gRtImpl.GetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI CkGetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  EMU_RT_ENTRY(GetNextVariableName, TPL_CALLBACK);
  return gRtImpl.GetNextVariableName(size, name, guid);
}
EFI_STATUS EFIAPI CkSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                const VOID* data) {
  EMU_RT_ENTRY(SetVariable, TPL_CALLBACK);
  return gRtImpl.SetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI CkGetNextHighMonotonicCount(UINT32* count) {
  EMU_RT_ENTRY(GetNextHighMonotonicCount, TPL_HIGH_LEVEL);
  return gRtImpl.GetNextHighMonotonicCount(count);
}
VOID EFIAPI CkResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID* data) {
  EMU_RT_ENTRY(ResetSystem, TPL_HIGH_LEVEL);
  gRtImpl.ResetSystem(type, status, size, data);
}
EFI_STATUS EFIAPI CkUpdateCapsule(EFI_CAPSULE_HEADER** capsules, UINTN count, EFI_PHYSICAL_ADDRESS list) {
  EMU_RT_ENTRY(UpdateCapsule, TPL_CALLBACK);
  return gRtImpl.UpdateCapsule(capsules, count, list);
}
EFI_STATUS EFIAPI CkQueryCapsuleCapabilities(EFI_CAPSULE_HEADER** capsules, UINTN count, UINT64* max,
                                             EFI_RESET_TYPE* type) {
  EMU_RT_ENTRY(QueryCapsuleCapabilities, TPL_CALLBACK);
  return gRtImpl.QueryCapsuleCapabilities(capsules, count, max, type);
}
EFI_STATUS EFIAPI CkQueryVariableInfo(UINT32 attributes, UINT64* max, UINT64* remaining, UINT64* maxVariable) {
  EMU_RT_ENTRY(QueryVariableInfo, TPL_CALLBACK);
  return gRtImpl.QueryVariableInfo(attributes, max, remaining, maxVariable);
}
#undef EMU_RT_ENTRY

void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt, const MachineConfig& config) {
  if (gRuntimeDevice != nullptr) {
    gRuntimeDevice->boot(rt, config);
  } else {
    *rt = EFI_RUNTIME_SERVICES{{}, RtGetTime, RtSetTime, RtGetWakeupTime, RtSetWakeupTime, RtSetVirtualAddressMap,
                               RtConvertPointer, RtGetVariable, RtGetNextVariableName, RtSetVariable,
                               RtGetNextHighMonotonicCount, RtResetSystem, RtUpdateCapsule,
                               RtQueryCapsuleCapabilities, RtQueryVariableInfo};
  }
  // Must happen before the wrappers are written into the table. Copied afterwards, gRtImpl would
  // point at the wrappers and each of them would call itself without end.
  gRtImpl = *rt;
  *rt = EFI_RUNTIME_SERVICES{{}, CkGetTime, CkSetTime, CkGetWakeupTime, CkSetWakeupTime, CkSetVirtualAddressMap,
                             CkConvertPointer, CkGetVariable, CkGetNextVariableName, CkSetVariable,
                             CkGetNextHighMonotonicCount, CkResetSystem, CkUpdateCapsule, CkQueryCapsuleCapabilities,
                             CkQueryVariableInfo};
  // The assignment above also cleared the header, including anything a device wrote there, so it
  // is filled in here for both cases.
  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt->Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  rt->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  UpdateCrc(&rt->Hdr);
}

// The entries are matched by position, so their order must follow the members of
// EFI_BOOT_SERVICES. The nullptr after HandleProtocol fills the reserved slot; dropping it would
// shift the later services by one.
void FillBootServices(EFI_BOOT_SERVICES* bs) {
  *bs = EFI_BOOT_SERVICES{{},
                          RaiseTPL,
                          RestoreTPL,
                          AllocatePages,
                          FreePages,
                          GetMemoryMap,
                          AllocatePool,
                          FreePool,
                          CreateEvent,
                          SetTimer,
                          WaitForEvent,
                          SignalEvent,
                          CloseEvent,
                          CheckEvent,
                          InstallProtocolInterface,
                          ReinstallProtocolInterface,
                          UninstallProtocolInterface,
                          HandleProtocol,
                          nullptr,
                          RegisterProtocolNotify,
                          LocateHandle,
                          LocateDevicePath,
                          InstallConfigurationTable,
                          LoadImage,
                          StartImage,
                          Exit,
                          UnloadImage,
                          ExitBootServices,
                          GetNextMonotonicCount,
                          Stall,
                          SetWatchdogTimer,
                          ConnectController,
                          DisconnectController,
                          OpenProtocol,
                          CloseProtocol,
                          OpenProtocolInformation,
                          ProtocolsPerHandle,
                          LocateHandleBuffer,
                          LocateProtocol,
                          InstallMultipleProtocolInterfaces,
                          UninstallMultipleProtocolInterfaces,
                          CalculateCrc32,
                          CopyMem,
                          SetMem,
                          CreateEventEx};
  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  UpdateCrc(&bs->Hdr);
}

}  // namespace

// Stricter than the Crc32 helper, which accepts an empty range and gives 0 for it.
EFI_STATUS EFIAPI CalculateCrc32(const VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  EnterService("CalculateCrc32", TPL_HIGH_LEVEL, ServiceKind::Boot);
  if (!Data || !Crc32Out || DataSize == 0) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// Uses memmove because source and destination may overlap. A zero length skips the call, so the
// pointers do not matter then.
VOID EFIAPI CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  EnterService("CopyMem", TPL_HIGH_LEVEL, ServiceKind::Boot);
  if (Length) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  EnterService("SetMem", TPL_HIGH_LEVEL, ServiceKind::Boot);
  if (Size) std::memset(Buffer, Value, Size);
}

// One call adds, replaces or removes: a table with a new GUID is appended, one with a known GUID
// takes over the existing entry, and a null table deletes the entry or gives EFI_NOT_FOUND. The
// system table is refreshed before the group is signaled, so that woken handlers already find the
// change.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  EnterService("InstallConfigurationTable", TPL_NOTIFY, ServiceKind::Boot);
  if (!Guid) return EFI_INVALID_PARAMETER;
  auto& tables = g->configTables;
  size_t i = 0;
  while (i < tables.size() && !(tables[i].VendorGuid == *Guid)) ++i;
  if (!Table) {
    if (i == tables.size()) return EFI_NOT_FOUND;
    tables.erase(tables.begin() + i);
  } else if (i < tables.size()) {
    tables[i].VendorTable = Table;
  } else {
    tables.push_back({*Guid, Table});
  }
  UpdateSystemTableCrc();
  // Whoever waits for this table has an event in the group named by its GUID.
  SignalGroup(*Guid);
  return EFI_SUCCESS;
}

// Ignores the image handle and decides by the map key alone. A wrong key leaves boot services
// running, so the caller can fetch a new map and try again; after a success, further calls are
// refused.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN MapKey) {
  EnterService("ExitBootServices", TPL_CALLBACK, ServiceKind::Boot);
  if (g->bootServicesExited) return EFI_INVALID_PARAMETER;
  // Handlers of the "before" group run once, even if the caller must retry with a new key.
  if (!g->beforeExitSignaled) {
    g->beforeExitSignaled = true;
    SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES);
  }
  // Compared only after the "before" group has run, since its handlers may still change the memory
  // map. If the caller passes key 7 and a handler moves it to 8, this call fails; a retry with 8
  // skips the group and goes through.
  if (MapKey != g->mapKey) return EFI_INVALID_PARAMETER;
  // From here on boot services are gone, except to the group's notify functions (which must not
  // touch the memory map) until this call returns.
  g->bootServicesExited = true;
  g->inExitNotify = true;
  SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  g->inExitNotify = false;
  // After the group's notifies, which may still read boot-only variables.
  if (gRuntimeDevice != nullptr) gRuntimeDevice->exitBootServices();
  // Drops the timer list and also clears the armed flag in each event, so the two do not disagree.
  g->timers.clear();
  g->events.ForEach([](void* e, bool) { static_cast<Event*>(e)->timerArmed = false; });
  g->watchdogArmed = false;
  // The console and boot service pointers are cleared before the checksum is renewed, so it
  // matches the table the caller sees on return. RuntimeServices stays, as it remains usable.
  g->st.ConsoleInHandle = nullptr;
  g->st.ConIn = nullptr;
  g->st.ConsoleOutHandle = nullptr;
  g->st.ConOut = nullptr;
  g->st.StandardErrorHandle = nullptr;
  g->st.StdErr = nullptr;
  g->st.BootServices = nullptr;
  UpdateSystemTableCrc();
  return EFI_SUCCESS;
}

}  // namespace core

using namespace core;

// Can be called with no machine booted: the current image is looked up only when g is set, and
// otherwise the bench is named.
void RuleBroken(const char* rule, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Record(g ? ImageName(CurrentImage()) : std::string("bench"), rule, format, ap);
  va_end(ap);
}

const std::vector<std::string>& RulesBroken() { return gRulesBroken; }
const std::vector<BrokenRule>& BrokenRuleRecords() { return gRuleRecords; }

void ExpectRule(const char* rule) { gExpectedRules.emplace_back(rule); }

// Returns an empty string when the log and the expectations agree, then clears both for the next
// test. One expectation covers any number of breaches of that rule. With A, A, B in the log and B,
// C expected, the result reports A once as unexpected and C as not broken.
std::string SettleExpectedRules() {
  std::string problems;
  std::vector<bool> seen(gExpectedRules.size());
  for (const std::string& rule : gRuleLog) {
    bool expected = false;
    for (size_t i = 0; i < gExpectedRules.size(); ++i)
      if (gExpectedRules[i] == rule) expected = true, seen[i] = true;
    // The search includes the quotes, so a rule whose name is part of a longer one already
    // reported still gets its own line.
    if (!expected && problems.find("'" + rule + "'") == std::string::npos)
      problems += "the machine broke the rule '" + rule + "' (see 'emu: rule broken' above)\n";
  }
  for (size_t i = 0; i < gExpectedRules.size(); ++i)
    if (!seen[i]) problems += "the test expected the rule '" + gExpectedRules[i] + "' to be broken; it was not\n";
  gRuleLog.clear();
  gExpectedRules.clear();
  return problems;
}

// Counts nested scopes rather than setting a flag, so an inner scope that ends does not end the
// outer one.
BenchCalls::BenchCalls() {
  if (g) ++g->benchCalls;
}
// The machine may have been shut down or replaced inside the scope; then there is nothing to
// lower, or the count must not drop below zero.
BenchCalls::~BenchCalls() {
  if (g && g->benchCalls > 0) --g->benchCalls;
}

// The common CRC-32, starting from all ones and inverted at the end; the ASCII text "123456789"
// gives 0xCBF43926.
uint32_t Crc32(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = 0xFFFFFFFFu;
  // The low byte of the running value, mixed with the next data byte, picks the table entry; the
  // other 24 bits move down.
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Shuts down a machine that is still running, then builds a new one. The registered memory region
// runs from the start of st to the end of rt, so these tables must keep their order within State.
void Boot(const MachineConfig& config) {
  if (g) Shutdown();
  g = new State;
  // Comes after the Shutdown above, so what that teardown recorded leaves the per-boot lists but
  // stays in gRuleLog.
  gRulesBroken.clear();
  gRuleRecords.clear();
  g->config = config;
  // Time starts when the machine does, before any device (the clock) reads it.
  g->realBaseNs = NowNs();
  g->timerSeed = config.timerSeed;
  // A seed of 0 in the configuration counts as unset and lets the environment decide. Base 0 makes
  // strtoull accept decimal, octal and hexadecimal, so "0x10" means 16.
  if (!g->timerSeed) {
    if (const char* seed = std::getenv("EMU_TIMER_SEED")) g->timerSeed = std::strtoull(seed, nullptr, 0);
  }
  const char16_t vendor[] = u"vmfirmware bench";
  // Copies 34 bytes, 16 characters and the terminator, so the buffer in State must hold at least
  // 17 units.
  std::memcpy(g->vendor, vendor, sizeof(vendor));
  FillBootServices(&g->bs);
  // A device's boot callback runs in here, when the system table is not yet filled in.
  FillRuntimeServices(&g->rt, config);
  g->st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  g->st.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  g->st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  g->st.FirmwareVendor = g->vendor;
  g->st.FirmwareRevision = kFirmwareRevision;
  g->st.RuntimeServices = &g->rt;
  g->st.BootServices = &g->bs;
  UpdateSystemTableCrc();
  gLastPowerOff = PowerOffRecord{};
  // The system table and the two service tables beside it are the firmware's run-time data.
  AddMemoryRegion(reinterpret_cast<uint64_t>(&g->st),
                  reinterpret_cast<const uint8_t*>(&g->rt + 1) - reinterpret_cast<const uint8_t*>(&g->st),
                  EfiRuntimeServicesData);
  // Reports an access outside the machine's memory as a broken rule and answers false; accesses to
  // mapped ranges pass without a record.
  CpuModel::Current().SetMemoryCheck([](UINT64 address, UINT64 size, bool write) {
    if (MemoryRangeMapped(address, size)) return true;
    RuleBroken("unmapped memory access", "direct %s of %llu byte%s at 0x%llx outside the machine's memory",
               write ? "store" : "load", static_cast<unsigned long long>(size), size == 1 ? "" : "s",
               static_cast<unsigned long long>(address));
    return false;
  });

  // The bench's own image: parent of what it loads, agent of HandleProtocol's opens.
  g->coreLoaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  g->coreLoaded.SystemTable = &g->st;
  g->coreLoaded.ImageCodeType = EfiBootServicesCode;
  g->coreLoaded.ImageDataType = EfiBootServicesData;
  // Starts as null so that InstallOne makes a new handle, which then serves as the parent in
  // RunImage.
  Handle* h = nullptr;
  InstallOne(&h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &g->coreLoaded);
  g->coreImage = h;
}

// Does nothing without a machine. g stays set while images, memory, device, events and handles are
// taken down in turn, and is deleted last. The policy and the hooks are dropped too; since Boot
// calls this on a running machine, they have to be registered again after such a reboot.
void Shutdown() {
  if (!g) return;
  CpuModel::Current().SetMemoryCheck(nullptr);
  UnloadAllImages();
  ReportAndFreeAllMemory();
  if (gRuntimeDevice != nullptr) gRuntimeDevice->shutdown();
  DestroyEvents();
  DestroyHandles();
  delete g;
  g = nullptr;
  gPolicy = nullptr;
  gLoadedHooks.clear();
  gIdleHooks.clear();
  CountAwakeIdleHooks();
}

bool Booted() { return g != nullptr; }
// Points into State, as do the two service tables below, so a pointer kept from before Shutdown
// must not be used afterwards.
EFI_SYSTEM_TABLE* SystemTable() { return g ? &g->st : nullptr; }
EFI_BOOT_SERVICES* BootServices() { return g ? &g->bs : nullptr; }
EFI_RUNTIME_SERVICES* RuntimeServices() { return g ? &g->rt : nullptr; }
// The service table is filled only in Boot, so a device installed later does not change the table
// of a running machine.
void InstallRuntimeServicesDevice(const RuntimeServicesDevice* device) { gRuntimeDevice = device; }
EFI_HANDLE BenchImageHandle() { return g ? g->coreImage : nullptr; }
EFI_HANDLE CurrentImageHandle() { return g ? CurrentImage() : nullptr; }

EFI_HANDLE ImageOfCode(const void* address) { return g ? ImageOfCodeImpl(address) : nullptr; }

// Pushes only when the handle resolves to an image, and notes in pushed_ whether it did.
void RunningAs::Push(EFI_HANDLE image) {
  Image* im = g ? ImageOf(image) : nullptr;
  pushed_ = im != nullptr;
  if (pushed_) g->imageStack.push_back(im);
}

// Removes whatever is on top without looking at pushed_, so it belongs only after a Push that set
// it. The stack may already be shorter if a power-off unwound it.
void RunningAs::Pop() {
  if (g && !g->imageStack.empty()) g->imageStack.pop_back();
}

// Needs a booted machine, since g is used without a test.
void SetConsoles(EFI_HANDLE in, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn, EFI_HANDLE out,
                 EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut, EFI_HANDLE err, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* stdErr) {
  g->st.ConsoleInHandle = in;
  g->st.ConIn = conIn;
  g->st.ConsoleOutHandle = out;
  g->st.ConOut = conOut;
  g->st.StandardErrorHandle = err;
  g->st.StdErr = stdErr;
  UpdateSystemTableCrc();
}

void SignalEventGroup(const EFI_GUID& group) { SignalGroup(group); }

void NoteActivity() {
  if (g) ++g->activity;
}

// Never returns: it jumps to the innermost catcher, or aborts if there is none. The record is
// emptied after being copied, so it must not be a const object, nor the one LastPowerOff returns.
void PowerOff(const PowerOffRecord& record) {
  gLastPowerOff = record;
  gLastPowerOff.happened = true;
  if (gCatchers.empty()) {
    Complain("power off (%s) with nothing to catch it", record.why.c_str());
    std::abort();
  }
  // The caller's frame is left by longjmp and never destroys its record: give back the
  // strings' heap blocks here, or every power-off would leak them.
  auto& abandoned = const_cast<PowerOffRecord&>(record);
  std::string().swap(abandoned.why);
  std::string().swap(abandoned.resetData);
  jmp_buf* to = gCatchers.back();
  // Taken off before the jump, so a later power-off goes to the next catcher out.
  gCatchers.pop_back();
  std::longjmp(*to, 1);
}

const PowerOffRecord& LastPowerOff() { return gLastPowerOff; }

// Runs the body and returns true if a power-off cut it short, false if it came to its end. Calls
// may nest, and each restores the stacks to the depths it found.
bool CatchPowerOff(const std::function<void()>& body) {
  jmp_buf here;
  // These depths are read before setjmp and not changed afterwards; locals modified between setjmp
  // and longjmp would have unspecified values here.
  const size_t depth = g ? g->imageStack.size() : 0;
  const size_t driverCalls = g ? g->driverCalls.size() : 0;
  const size_t catchers = gCatchers.size();
  gCatchers.push_back(&here);
  // Gives 0 on the direct call and 1 when PowerOff jumps back.
  if (setjmp(here) == 0) {
    body();
    // Removes the pointer to this frame's buffer before the frame ends.
    gCatchers.resize(catchers);
    return false;
  }
  gCatchers.resize(catchers);
  if (g) {
    // The images between here and the power-off never return: they are stopped, not unloaded.
    UnwindImagesTo(depth);
    // Only ever shrinks the list; a larger size would add entries that no call made.
    if (g->driverCalls.size() > driverCalls) g->driverCalls.resize(driverCalls);
    // The code that raised the priority level was abandoned and will not restore it.
    g->tpl = TPL_APPLICATION;
  }
  return true;
}

// Loads an image, starts it under CatchPowerOff and gathers status, exit data and power-off in one
// result. Without a machine it gives EFI_NOT_READY, and a failed load returns before anything is
// started.
RunResult RunImage(const char* hostPath, const std::u16string& loadOptions) {
  RunResult result;
  if (!g) {
    result.status = EFI_NOT_READY;
    return result;
  }
  EFI_HANDLE image = nullptr;
  result.status = LoadImageFromHostFile(hostPath, g->coreImage, &image);
  if (EFI_ERROR(result.status)) return result;
  if (Image* im = ImageOf(image)) {
    im->loadOptions.assign(loadOptions.begin(), loadOptions.end());
    // LoadOptionsSize counts bytes and includes this terminator: u"-v" becomes 3 units, so 6
    // bytes, and empty options give 2. The text is stored in the image because LoadOptions points
    // into it.
    im->loadOptions.push_back(u'\0');
    im->loaded.LoadOptions = im->loadOptions.data();
    im->loaded.LoadOptionsSize = UINT32(im->loadOptions.size() * sizeof(char16_t));
  }
  UINTN exitSize = 0;
  CHAR16* exitData = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  result.poweredOff = CatchPowerOff([&] { status = StartImage(image, &exitSize, &exitData); });
  // After a power-off StartImage never returned, so status still holds its initial EFI_SUCCESS and
  // must not be reported.
  result.status = result.poweredOff ? EFI_ABORTED : status;
  if (exitData) {
    // exitSize is in bytes and CHAR16 takes two, so the scan stops at exitSize / 2 or at the first
    // zero. For "done" with its terminator, 10 bytes allow 5 units and n ends at 4.
    size_t n = 0;
    while (n < exitSize / 2 && exitData[n]) ++n;
    result.exitData.assign(exitData, n);
    // The image's exit data lives in pool memory, so it is released here once the result has its
    // own copy.
    FreePoolImpl(exitData);
  }
  return result;
}

}  // namespace emu
