// The bench: an emulated UEFI machine inside one Linux process. Images reach it only through
// the system table; this header is for the bench's own devices, the runner and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/SystemTable.h"

namespace emu {

enum class TimeMode { Virtual, Real };

struct MachineConfig {
  TimeMode time = TimeMode::Virtual;
  std::string varsFile;           // non-volatile variable store; empty keeps variables in memory only
  uint64_t variableStoreLimit = 64 * 1024;  // bytes per store (NV and volatile each)
  uint64_t variableMaxSize = 8 * 1024;      // name and data of one variable
  // Nonzero: every service call moves the virtual clock by a pseudo-random step drawn from this
  // seed, so due timers interrupt main-line code at varying points. Zero takes EMU_TIMER_SEED
  // from the environment, if set.
  uint64_t timerSeed = 0;
};

// How a boot ended when it did not end by the started image returning.
struct PowerOffRecord {
  bool happened = false;
  bool reset = false;  // ResetSystem was called
  EFI_RESET_TYPE resetType = EfiResetCold;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::string resetData;  // the ResetData bytes as given
  std::string why;        // e.g. "key script used up"
};

// One machine per process at a time. Boot builds the system table, boot and runtime services
// and the root handles; Shutdown tears them down and reports what images left allocated.
void Boot(const MachineConfig& config);
void Shutdown();
bool Booted();

EFI_SYSTEM_TABLE* SystemTable();
EFI_BOOT_SERVICES* BootServices();
EFI_RUNTIME_SERVICES* RuntimeServices();

// The runtime services are a device of the machine: the installed provider fills the runtime
// table at every Boot, hears the end of boot services (after the exit group's notify
// functions) and the Shutdown, and keeps the high half of the monotonic count. Without one
// every runtime service gives EFI_UNSUPPORTED and ResetSystem powers the machine off.
struct RuntimeServicesDevice {
  void (*boot)(EFI_RUNTIME_SERVICES* rt, const MachineConfig& config);
  void (*exitBootServices)();
  void (*shutdown)();
  uint32_t (*highMonotonicCount)();
};
// For every later Boot; nullptr removes the provider.
void InstallRuntimeServicesDevice(const RuntimeServicesDevice* device);

// Time. In virtual mode time moves only when code stalls or waits, or through AdvanceTime (and,
// with a timer seed, at every service call); due timers fire as it moves and at every service
// call. In real mode it follows the host's monotonic clock.
uint64_t NowNs();
void AdvanceTime(uint64_t ns);

// Called when the machine waits (WaitForEvent, Stall, CheckEvent polling loops) with nothing
// signalled: devices use it to feed input (terminal, key script) and to notice an idle machine.
// Returns a handle for RemoveIdleHook.
using IdleHook = void (*)(void* context);
int AddIdleHook(IdleHook hook, void* context);
void RemoveIdleHook(int id);
// A hook that has nothing to do until its device's state changes says so: a CheckEvent polling
// loop then skips it (the waits still call it). The device wakes it when that state changes.
void SetIdleHookQuiet(int id, bool quiet);

// A device whose idle hook made progress without calling a service (it filled a buffer that
// a notify-wait function will find) says so, so a waiting machine is not taken for idle.
void NoteActivity();

// A UEFI or PI rule broken by the code under test (a TPL not restored, a double free, a write to a
// read-only variable...). Printed as "emu: rule broken: RULE: details" and recorded, so the run
// fails unless the test said it expects that rule.
void RuleBroken(const char* rule, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The rules broken since Boot, in order.
const std::vector<std::string>& RulesBroken();
// The same, each with the image that broke it ("bench" when no image was running).
struct BrokenRule {
  std::string rule;
  std::string image;
  std::string details;
};
const std::vector<BrokenRule>& BrokenRuleRecords();

// Tests: the running test expects this rule to be broken. The test runner fails a test that broke
// a rule it did not expect, or expected one that was never broken.
void ExpectRule(const char* rule);
// For the test runner, at the end of each test: what went against the expectations since the
// last call (empty when nothing did); forgets the expectations.
std::string SettleExpectedRules();

// The entry of every service the machine serves, boot services, runtime services and the bench's
// protocol interfaces alike: a call above the service's TPL ceiling, or a boot service or
// protocol called after ExitBootServices, breaks a rule. Due timers are delivered here to notify
// functions above the caller's TPL, as a timer interrupt would.
enum class ServiceKind { Boot, Protocol, Runtime, Allocation };
void EnterService(const char* service, EFI_TPL ceiling, ServiceKind kind = ServiceKind::Protocol);
// A protocol service's entry and the image whose code holds `caller` (the service's return
// address; nullptr when no image's does): what ImageOfCode gives after EnterService, in one call.
EFI_HANDLE EnterServiceFor(const char* service, EFI_TPL ceiling, const void* caller);
// Services entered so far by the code under test: the work a command asks of the machine,
// counted so tests can check how it grows.
uint64_t ServiceCalls();
// The bench's own calls through the tables (tearing devices down, handing exit data back) are
// not the code under test's: no rule is checked while one of these is alive.
class BenchCalls {
 public:
  BenchCalls();
  ~BenchCalls();
  BenchCalls(const BenchCalls&) = delete;
  BenchCalls& operator=(const BenchCalls&) = delete;
};

// Ends the boot as if the machine were switched off (or reset): unwinds to RunImage below, or
// to the innermost CatchPowerOff. With neither on the stack the process aborts. The caller's
// frames are abandoned, not unwound: PowerOff empties the record's strings itself (so pass a
// non-const record) and callers should hold no other objects that own memory.
[[noreturn]] void PowerOff(const PowerOffRecord& record);
const PowerOffRecord& LastPowerOff();
// Runs body; true if the boot ended by PowerOff inside it (LastPowerOff tells how).
bool CatchPowerOff(const std::function<void()>& body);

// Images. A host path ending in ".efi" loads a PE32+ file, any other a shared object (each load
// a fresh copy with its own globals); the file's first bytes decide ("MZ" or ELF). A shared
// object tells its kind by exporting `const uint16_t efi_subsystem` (10, 11, 12); without it,
// it is an application unless it returns success leaving protocol interfaces or events of its
// own behind, in which case it stays resident like a driver. The policy hook may refuse an
// image with EFI_SECURITY_VIOLATION (loaded, not startable) or any other error (not loaded).
EFI_STATUS LoadImageFromHostFile(const char* hostPath, EFI_HANDLE parent, EFI_HANDLE* image);
using ImagePolicy = EFI_STATUS (*)(const char* name, const void* data, size_t size);
void SetImagePolicy(ImagePolicy policy);
// Called after an image is loaded (before it starts) with its file bytes, so that bench
// services can act on what the image carries (HII packages).
using ImageLoadedHook = void (*)(EFI_HANDLE image, const uint8_t* file, size_t size);
void AddImageLoadedHook(ImageLoadedHook hook);

// Loads and starts an image with the given load options (UTF-16 text), catching PowerOff.
// Returns the image's status; *poweredOff tells whether the boot ended by PowerOff instead.
struct RunResult {
  EFI_STATUS status = EFI_SUCCESS;
  bool poweredOff = false;
  std::u16string exitData;
};
RunResult RunImage(const char* hostPath, const std::u16string& loadOptions);

// Memory accounting and failure injection, per image handle (nullptr: the bench itself).
size_t OutstandingAllocations(EFI_HANDLE image);
void FailNthAllocation(uint64_t n);     // the n-th allocation from now (1 = the next) fails
void FailAllocationsOf(EFI_HANDLE image, bool fail);
// From now each allocation fails with probability rate (0..1), in a sequence fixed by seed.
void FailAllocationsAtRate(uint64_t seed, double rate);
struct AllocationCounts {
  uint64_t attempts = 0;  // since Boot, failed ones included
  uint64_t injected = 0;  // failed by injection
};
AllocationCounts CountAllocations();
// For a bench service handing a result to its caller: `size` bytes of boot services data from
// the machine's pool in *buffer, entered, checked and accounted as the service calling
// AllocatePool would be, without the call through the table. AllocatePool's status, or
// EFI_NOT_STARTED with no machine up.
EFI_STATUS ServicePoolAllocate(size_t size, void** buffer);

// Fixed regions of the address space (device memory, firmware tables): they show in
// GetMemoryMap with their type and, with allocated memory, are what direct processor loads and
// stores may reach; any other address breaks the rule "unmapped memory access".
void AddMemoryRegion(uint64_t start, uint64_t size, EFI_MEMORY_TYPE type);
void RemoveMemoryRegion(uint64_t start);
// Whether [start, start + size) lies inside one allocation, page run or fixed region.
bool MemoryRangeMapped(uint64_t start, uint64_t size);

// Handle order: handles are listed in creation order unless a test reverses it.
void SetHandleOrderReversed(bool reversed);

// The console device fills ConIn/ConOut/StdErr and their handles (the table's CRC follows).
void SetConsoles(EFI_HANDLE in, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn, EFI_HANDLE out,
                 EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut, EFI_HANDLE err, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* stdErr);

// The image whose loaded range holds a code address (a notify function, a queued procedure);
// nullptr when none holds it.
EFI_HANDLE ImageOfCode(const void* address);
// While alive, what runs is charged to image (its allocations, events and protocols are its
// own), whoever's call led there: bench devices use it to run a resident image's queued code.
// A nullptr image changes nothing.
class RunningAs {
 public:
  // In line for the common case of no image (a call from the bench or a test).
  explicit RunningAs(EFI_HANDLE image) {
    if (image) Push(image);
  }
  ~RunningAs() {
    if (pushed_) Pop();
  }
  RunningAs(const RunningAs&) = delete;
  RunningAs& operator=(const RunningAs&) = delete;

 private:
  void Push(EFI_HANDLE image);
  void Pop();
  bool pushed_ = false;
};

// The bench's own image handle (parent of images the bench loads, agent of HandleProtocol).
EFI_HANDLE BenchImageHandle();
// The image whose StartImage is innermost (nullptr: the bench itself).
EFI_HANDLE CurrentImageHandle();

// Standard CRC-32 (IEEE 802.3), as CalculateCrc32 gives it.
uint32_t Crc32(const void* data, size_t size);

// Event groups a test can signal (ready-to-boot, exit-boot-services ...).
void SignalEventGroup(const EFI_GUID& group);

}  // namespace emu
