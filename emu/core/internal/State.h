// The machine's state, shared by the service files of emu_core. Nothing outside emu/core
// includes this.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/core/internal/PointerMap.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"

namespace emu::core {

struct GuidHash {
  size_t operator()(const EFI_GUID& g) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
    return size_t((a * 0x9E3779B97F4A7C15ULL) ^ (b + (a >> 29)));
  }
};

struct Handle;
struct Event;
struct Image;
struct GuidIndex;

struct OpenEntry {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 count;
};

// One protocol interface on one handle.
struct Interface {
  const EFI_GUID* guid;  // interned: points at the key of its GuidIndex, which lives as long as the machine
  void* iface;
  Handle* handle;
  EFI_HANDLE owner;  // image current when it was installed (nullptr: the bench)
  std::vector<OpenEntry> opens;
  GuidIndex* index = nullptr;  // its GUID's entry in State::index
  // A device path interface is indexed by the bytes of its first instance as they were when it
  // was installed or reinstalled: their hash and size.
  bool pathIndexed = false;
  uint32_t pathSize = 0;
  uint64_t pathHash = 0;
};

// Handle records are never freed (they live in chunks that last as long as the process), so a
// stale EFI_HANDLE never names a newer handle and telling a handle is a range check.
struct Handle {
  uint64_t id = 0;
  bool alive = false;
  std::vector<std::unique_ptr<Interface>> protocols;
  std::vector<EFI_GUID> keys;  // protocols[i]'s GUID, side by side for the look-up
  Image* image = nullptr;
};

struct Registration {
  const EFI_GUID* guid;
  Event* event;
  std::deque<Interface*> pending;  // installed or reinstalled since the last look-up
};

struct GuidIndex {
  std::vector<Interface*> byHandle;  // in handle creation order (by handle id)
  std::vector<Registration*> registrations;
};

struct Event {
  uint64_t seq = 0;
  UINT32 type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void* context = nullptr;
  bool signaled = false;
  bool queued = false;
  bool hasGroup = false;
  EFI_GUID group{};
  bool timerArmed = false;
  uint64_t deadline = 0;  // ns
  uint64_t period = 0;    // ns, 0 for a one-shot timer
  EFI_HANDLE owner = nullptr;
};

struct Image {
  Handle* handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<uint8_t> filePath;  // device path copies handed out through the protocols
  std::vector<uint8_t> fullPath;
  std::vector<char16_t> loadOptions;
  std::string name;
  uint16_t subsystem = 10;
  bool subsystemKnown = false;
  void* dl = nullptr;
  bool isPe = false;
  uint8_t* peBase = nullptr;
  uint64_t peSize = 0;
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  bool started = false;
  bool running = false;
  EFI_STATUS refusal = EFI_SUCCESS;  // EFI_SECURITY_VIOLATION: loaded but may not start
  jmp_buf exitJump;
  EFI_STATUS exitStatus = EFI_SUCCESS;
  UINTN exitDataSize = 0;
  CHAR16* exitData = nullptr;
  EFI_TPL tplAtStart = TPL_APPLICATION;
};

struct PoolBlock {
  size_t size;
  EFI_MEMORY_TYPE type;
  EFI_HANDLE owner;
};
struct PageRun {
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  EFI_HANDLE owner;
};

struct IdleEntry {
  int id;
  IdleHook hook;
  void* context;
  bool quiet = false;  // nothing to do until its device wakes it
};

struct State {
  MachineConfig config;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  CHAR16 vendor[32] = {};
  std::vector<EFI_CONFIGURATION_TABLE> configTables;
  bool bootServicesExited = false;
  bool beforeExitSignaled = false;
  bool inExitNotify = false;  // the exit-boot-services group's notify functions are running
  int benchCalls = 0;         // BenchCalls alive: the bench's own calls, not checked
  uint64_t serviceCalls = 0;  // services entered by the code under test, for tests of how work grows
  const void* caller = nullptr;  // return address of the service call being served (CallerScope)
  uint64_t timerSeed = 0;     // the seeded clock's state; 0 when off

  // Time.
  uint64_t virtualNs = 0;
  uint64_t realBaseNs = 0;
  uint64_t activity = 0;  // bumped by anything an idle loop could be waiting for
  bool watchdogArmed = false;
  uint64_t watchdogDeadline = 0;
  uint64_t watchdogCode = 0;
  std::u16string watchdogData;
  uint64_t monotonic = 0;

  // TPL and events.
  EFI_TPL tpl = TPL_APPLICATION;
  std::deque<Event*> queue[TPL_HIGH_LEVEL + 1];
  uint32_t queuedLevels = 0;  // bit n: queue[n] not empty
  PointerMap<bool> events;  // the open events, by address
  std::map<uint64_t, Event*> eventOrder;
  std::vector<Event*> timers;  // armed
  uint64_t eventSeq = 0;
  uint64_t eventsClosed = 0;  // counts closes: an event found open stays open while this stays put

  // Handles and protocols.
  std::vector<Handle*> handleOrder;  // live handles in creation order (by id)
  bool reversed = false;
  std::unordered_map<EFI_GUID, GuidIndex, GuidHash> index;  // its nodes stay put: Interface::index
  std::unordered_multimap<uint64_t, Interface*> devicePaths;  // by Interface::pathHash
  std::vector<std::pair<uint32_t, uint64_t>> pathPrefixes;   // LocateDevicePath's scratch
  std::unordered_set<Registration*> registrations;

  // Memory.
  PointerMap<PoolBlock> pool;
  // Recently freed pool blocks and page runs, so a second free is told from a foreign pointer
  // (bounded: the oldest are forgotten; an address handed out again leaves it).
  struct Quarantined {
    void* block;
    size_t size;
  };
  // A ring, oldest at quarantineHead: held, not yet given back to the host, so no address in it
  // is handed out meanwhile. Only a bad free searches it.
  std::vector<Quarantined> quarantine;
  size_t quarantineHead = 0, quarantineCount = 0;
  uint64_t quarantinedBytes = 0;
  std::map<uint64_t, uint64_t> freedRuns;     // start -> end of page runs freed lately
  std::deque<uint64_t> freedRunOrder;
  std::map<uint64_t, PageRun> pages;
  struct FixedRegion {
    uint64_t size;
    EFI_MEMORY_TYPE type;
  };
  std::map<uint64_t, FixedRegion> regions;  // start -> region
  uint64_t bytesInUse = 0;
  UINTN mapKey = 1;
  uint64_t failCountdown = 0;
  uint64_t failRandomState = 0;  // a seeded sequence; failRate 0: off
  double failRate = 0;
  uint64_t allocationAttempts = 0, injectedFailures = 0;
  std::unordered_set<EFI_HANDLE> failOwners;

  // Images.
  std::vector<Image*> imageStack;  // innermost StartImage last
  // A driver's binding functions called by ConnectController or DisconnectController run on
  // the driver image's account, not the caller's: {driver image, imageStack depth at the call}.
  std::vector<std::pair<EFI_HANDLE, size_t>> driverCalls;
  Handle* coreImage = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL coreLoaded{};
};

extern State* g;
// The installed runtime services device; nullptr while there is none.
extern const RuntimeServicesDevice* gRuntimeDevice;

// Shared across boots (set before or after Boot, cleared by Shutdown).
extern ImagePolicy gPolicy;
extern std::vector<ImageLoadedHook> gLoadedHooks;
extern std::vector<IdleEntry> gIdleHooks;
extern size_t gAwakeIdleHooks;  // hooks in gIdleHooks set and not quiet
void CountAwakeIdleHooks();     // after every change to gIdleHooks

// The image on whose account the machine acts: nullptr for the bench, also while a bench device
// works inside an image's call (BenchCalls).
inline EFI_HANDLE CurrentImage() {
  if (g->benchCalls) return nullptr;
  if (!g->driverCalls.empty() && g->driverCalls.back().second == g->imageStack.size())
    return g->driverCalls.back().first;
  return g->imageStack.empty() ? nullptr : g->imageStack.back()->handle;
}
// Who owns what a service creates (pool, pages, events, interfaces): the image whose code made the
// call, so a driver's state allocated inside an application's call is the driver's; calls from
// outside every image (the bench, a test) count for the current image.
EFI_HANDLE AccountOf(const void* caller);
inline EFI_HANDLE CallerAccount() { return AccountOf(g->caller); }
// Records the return address of a service's caller for the length of the call.
struct CallerScope {
  const void* saved;
  explicit CallerScope(const void* address) : saved(g->caller) { g->caller = address; }
  ~CallerScope() { g->caller = saved; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
};
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// RuleBroken for an image that is no longer current (it is returning or being unloaded).
void RuleBrokenBy(const std::string& image, const char* rule, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::string ImageName(EFI_HANDLE image);  // "bench" for nullptr

// Handles (Handles.cpp).
Handle* ToHandle(EFI_HANDLE h);  // nullptr unless h is a live handle
Handle* NewHandle();
Interface* FindInterface(Handle* h, const EFI_GUID& guid);
EFI_STATUS InstallOne(Handle** handle, const EFI_GUID* guid, void* iface);
EFI_STATUS UninstallOne(Handle* h, const EFI_GUID* guid, void* iface, bool keepEmptyHandle);
void DropIfEmpty(Handle* h);
void CloseOpensByAgent(EFI_HANDLE agent);
void ForgetRegistrationsOf(Event* e);
size_t InterfacesOwnedBy(EFI_HANDLE image);
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* dp, bool firstInstanceOnly);  // without the end node
void DestroyHandles();

// Events and time (Events.cpp).
// EnterService's rules and clock, for a call that needs more than the counting. The EFIAPI form
// is for services whose common path makes no other host call: calling it, they keep no registers
// the host convention lets a callee change but the firmware one does not.
void EnterServiceChecked(const char* service, EFI_TPL ceiling, ServiceKind kind);
void EFIAPI EnterServiceCheckedFromEfi(const char* service, EFI_TPL ceiling, ServiceKind kind);
// EnterService itself, in line: the common call, before the exit, below its ceiling, with no
// clock to move, only counts.
template <bool FromEfi = false>
[[gnu::always_inline]] inline void EnterServiceInline(const char* service, EFI_TPL ceiling, ServiceKind kind) {
  if (!g || g->benchCalls) return;
  ++g->serviceCalls;
  if (g->bootServicesExited || g->tpl > ceiling || g->timerSeed || !g->timers.empty() || g->watchdogArmed) {
    if constexpr (FromEfi)
      EnterServiceCheckedFromEfi(service, ceiling, kind);
    else
      EnterServiceChecked(service, ceiling, kind);
  }
}
bool ValidEvent(EFI_EVENT e);
void SignalQuietly(EFI_EVENT e);  // signals (its group too) without running notify functions yet
void DispatchPending();           // runs what the current level allows
void SignalGroup(const EFI_GUID& group);
void PollClock();
void RunIdleHooks();
size_t EventsOwnedBy(EFI_HANDLE image);
void DestroyEvents();

// Memory (Memory.cpp).
EFI_STATUS AllocatePoolFor(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
void ReportAndFreeAllMemory();
void ReportLeaksOf(EFI_HANDLE image, const char* name);

// Images (Images.cpp).
void UnloadAllImages();
void UnwindImagesTo(size_t depth);
Image* ImageOf(EFI_HANDLE h);
Handle* ImageOfCodeImpl(const void* address);  // the image whose range holds the address

// The boot services' own bodies, for the machine's internal calls (no entry checks).
EFI_TPL RaiseTplImpl(EFI_TPL NewTpl);
void RestoreTplImpl(EFI_TPL OldTpl);
EFI_STATUS FreePoolImpl(VOID* Buffer);
EFI_STATUS LocateDevicePathImpl(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device);
EFI_STATUS ConnectControllerImpl(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                 EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS DisconnectControllerImpl(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
EFI_STATUS OpenProtocolImpl(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                            EFI_HANDLE ControllerHandle, UINT32 Attributes);

// Boot services, slot for slot.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl);
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFI_STATUS EFIAPI FreePool(VOID* Buffer);
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer);
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                   EFI_HANDLE* Device);
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table);
EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count);
EFI_STATUS EFIAPI Stall(UINTN Microseconds);
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, const CHAR16* WatchdogData);
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount);
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);
EFI_STATUS EFIAPI CalculateCrc32(const VOID* Data, UINTN DataSize, UINT32* Crc32);
VOID EFIAPI CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);

}  // namespace emu::core
