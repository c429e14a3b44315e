// The bench's processor: what the privileged operations of support/cpu reach in the host
// build. CPUID answers come from a table, MSRs and control registers are plain values, port
// I/O goes to per-port device callbacks, and everything that ran is recorded in order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "support/cpu/CpuOps.h"

namespace emu {

// A device on one port. Width is 1, 2 or 4 bytes. A port without a device reads as all ones
// and drops writes, as an empty ISA bus does.
struct PortDevice {
  std::function<UINT32(UINT16 Port, UINT32 Width)> Read;
  std::function<void(UINT16 Port, UINT32 Width, UINT32 Value)> Write;
};

// A device decoding a physical range (the local APIC's page): loads and stores there reach it
// instead of memory. Offset is from the range's base.
struct MmioDevice {
  std::function<UINT64(UINT64 Offset, UINT32 Width)> Read;
  std::function<void(UINT64 Offset, UINT32 Width, UINT64 Value)> Write;
};

enum class CpuOp {
  In,
  Out,
  InString,
  OutString,
  MsrRead,
  MsrWrite,
  Cpuid,
  Cr0Write,
  Cr3Write,
  Cr4Write,
  Wbinvd,
  Cli,
  Sti,
  Hlt,
  IdtrWrite,
  DrWrite,
};

// One recorded operation. Target is the port, MSR index or CPUID leaf; Count is the number of
// elements of a string move (1 otherwise); Value the value written or read (the sub-leaf for
// CPUID, 0 for strings).
struct CpuEvent {
  CpuOp Op;
  UINT64 Target = 0;
  UINT32 Width = 0;
  UINT64 Count = 1;
  UINT64 Value = 0;
  bool operator==(const CpuEvent&) const = default;
};

class CpuModel {
 public:
  // The process has one processor; the seam of every loaded image reaches this one.
  static CpuModel& Current();

  // Back to power-on: one processor, empty tables, no devices, no record, IF clear, no IDT.
  void Reset();

  // Processors 0 (the BSP) to Count - 1, each with its own CPUID answers, MSRs, control
  // registers, IF and IDTR; new ones start at power-on. The operations and setters below act
  // on the processor the calling thread is bound to (0 unless BindThread said otherwise).
  void SetProcessorCount(UINT32 Count);
  UINT32 ProcessorCount() const;
  static void BindThread(UINT32 Processor);
  static UINT32 ThreadProcessor();
  // Runs Body with the calling thread bound to Processor (a test's set-up of one processor).
  void WithProcessor(UINT32 Processor, const std::function<void()>& Body);
  // A device answering RDMSR/WRMSR of [First, Last] (the x2APIC registers), called outside the
  // lock on the calling processor's thread.
  struct MsrDevice {
    std::function<UINT64(UINT32 Index)> Read;
    std::function<void(UINT32 Index, UINT64 Value)> Write;
  };
  void AttachMsrRange(UINT32 First, UINT32 Last, MsrDevice Device);
  void DetachMsrRange(UINT32 First);

  using Registers = std::array<UINT32, 4>;  // EAX, EBX, ECX, EDX
  // Answer for every sub-leaf of Leaf, or for one sub-leaf (which wins). Unknown leaves read 0.
  void SetCpuid(UINT32 Leaf, Registers Value);
  void SetCpuid(UINT32 Leaf, UINT32 Subleaf, Registers Value);

  // MSRs never written read as 0.
  void SetMsr(UINT32 Index, UINT64 Value);
  UINT64 Msr(UINT32 Index) const;

  void AttachPort(UINT16 Port, PortDevice Device);
  void DetachPort(UINT16 Port);
  // The device answers loads and stores in [Base, Base + Size), called outside the model's lock.
  void AttachMmio(UINT64 Base, UINT64 Size, MmioDevice Device);
  void DetachMmio(UINT64 Base);
  // Runs on every PAUSE, on the pausing thread (a virtual clock advances there). Set it before
  // any thread spins.
  void SetPauseHook(std::function<void()> Hook);
  // Runs on every PAUSE (Halt false) and HLT (Halt true) after the pause hook, outside the
  // lock: the processors' threads stop there when INIT reaches them. Set before threads spin.
  void SetIdleHook(std::function<void(bool Halt)> Hook);

  void SetCr0(UINTN Value);
  UINTN Cr0() const;
  void SetCr3(UINTN Value);
  UINTN Cr3() const;
  void SetCr4(UINTN Value);
  UINTN Cr4() const;
  void SetInterruptFlag(bool Value);
  bool InterruptFlag() const;
  IA32_DESCRIPTOR Idtr() const;
  void SetIdtr(UINTN Base, UINT16 Limit);
  IA32_DESCRIPTOR Gdtr() const;
  void SetGdtr(UINTN Base, UINT16 Limit);
  // CS and DS.
  void SetSegments(UINT16 Cs, UINT16 Ds);
  UINT16 Segment(UINT32 Which) const;  // 0 CS, 1 DS
  // DR0-DR3, DR6, DR7 (each processor's own; other indices read 0).
  void SetDr(UINT32 Index, UINTN Value);
  UINTN Dr(UINT32 Index) const;

  // Which physical ranges a direct load or store may reach; the machine installs it at boot and
  // reports what it refuses. Without one nothing is reachable.
  using MemoryCheck = std::function<bool(UINT64 Address, UINT64 Size, bool Write)>;
  void SetMemoryCheck(MemoryCheck Check);

  // Fixed physical ranges the platform code reaches through CpuPhysicalPointer: Size bytes at
  // Address are the host buffer Host (the caller keeps it alive until Reset). A request that
  // no range holds whole gets NULL and is kept in PhysicalMisses.
  void MapPhysical(UINT64 Address, UINT64 Size, void* Host);
  void* PhysicalPointer(UINT64 Address, UINT64 Size);
  std::vector<UINT64> PhysicalMisses() const;

  std::vector<CpuEvent> Events() const;
  void ClearEvents();
  // PAUSE runs on every spinning thread, so it is counted, not recorded.
  UINT64 PauseCount() const { return pauses_.load(std::memory_order_relaxed); }

  // The operations, as the seam calls them.
  UINT32 In(UINT16 Port, UINT32 Width);
  void Out(UINT16 Port, UINT32 Width, UINT32 Value);
  void InString(UINT16 Port, UINT32 Width, UINTN Count, void* Buffer);
  void OutString(UINT16 Port, UINT32 Width, UINTN Count, const void* Buffer);
  UINT64 MemRead(UINTN Address, UINT32 Width);
  void MemWrite(UINTN Address, UINT32 Width, UINT64 Value);
  void MemReadBlock(UINTN Address, UINTN Size, void* Buffer);
  UINT64 MsrRead(UINT32 Index);
  void MsrWrite(UINT32 Index, UINT64 Value);
  void Cpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Out[4]);
  void Cr0Write(UINTN Value);
  void Cr3Write(UINTN Value);
  void Cr4Write(UINTN Value);
  void Wbinvd();
  void Cli();
  void Sti();
  void Hlt();
  void Pause() {
    pauses_.fetch_add(1, std::memory_order_relaxed);
    if (pauseHook_) pauseHook_();
    if (idleHook_) idleHook_(false);
  }
  void IdtrWrite(const IA32_DESCRIPTOR& Value);
  // A write to a debug register that does not exist is recorded and dropped.
  void DrWrite(UINT32 Index, UINTN Value);
  // Two processors trading places (CpuBspRoleExchange): the calling threads' processors swap
  // their own parts (CPUID answers, MSRs, CR3, debug registers, and through the hook their
  // local APICs); each thread keeps its code path and descriptor tables.
  void RoleExchange(void* Own, void* Other);
  void SetExchangeHook(std::function<void(UINT32 A, UINT32 B)> Hook);

 private:
  UINT32 ReadPort(UINT16 Port, UINT32 Width);
  void WritePort(UINT16 Port, UINT32 Width, UINT32 Value);
  void Record(CpuEvent Event);
  const MmioDevice* MmioAt(UINTN Address, UINT64& Offset);

  mutable std::recursive_mutex mutex_;
  const MsrDevice* MsrDeviceFor(UINT32 Index);
  static constexpr UINTN kCr0AtReset = 0x80050033;  // long mode with paging and caching on
  static constexpr UINTN kCr4AtReset = 0x6A0;       // PAE, PGE, OSFXSR, OSXMMEXCPT
  struct ProcessorState {
    std::map<UINT32, Registers> cpuidAll;
    std::map<std::pair<UINT32, UINT32>, Registers> cpuidSub;
    std::map<UINT32, UINT64> msrs;
    UINTN cr0 = kCr0AtReset;
    UINTN cr3 = 0;
    UINTN cr4 = kCr4AtReset;
    bool interruptFlag = false;
    IA32_DESCRIPTOR idtr{};
    IA32_DESCRIPTOR gdtr{};
    UINT16 cs = 0x38, ds = 0x30;
    std::array<UINTN, 8> dr{0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x400};  // DR6 and DR7 as at reset
  };
  ProcessorState& Self();
  const ProcessorState& Self() const;
  std::vector<ProcessorState> processors_ = std::vector<ProcessorState>(1);
  std::map<UINT32, std::pair<UINT32, MsrDevice>> msrDevices_;  // first -> last, device
  std::map<UINT16, PortDevice> ports_;
  std::map<UINT64, std::pair<UINT64, MmioDevice>> mmio_;  // base -> size, device
  std::function<void()> pauseHook_;
  std::function<void(bool)> idleHook_;
  std::function<void(UINT32, UINT32)> exchangeHook_;
  MemoryCheck memoryCheck_;
  std::map<UINT64, std::pair<UINT64, UINT8*>> physical_;  // base -> size, host bytes
  std::vector<UINT64> physicalMisses_;
  std::vector<CpuEvent> events_;
  std::atomic<UINT64> pauses_{0};
};

}  // namespace emu
