/*
 * Firmware code enters through the FwCpuSeam table at the end, whose entries forward to the single
 * CpuModel, and the model turns each call into a lookup or change in its tables. A thread-local
 * number picks which processor's state a call touches, so the same call made on two bound threads
 * reaches two register sets. One recursive mutex guards the tables and the event record. Port
 * devices run while it is held; MMIO and MSR devices, the memory check and the hooks run after it
 * is released, because they may wait for other threads. The plain setters and getters leave no
 * event, whereas the operations that the seam calls for port, MSR, CPUID and register writes do.
 */
#include "emu/cpu/CpuModel.h"

#include <cstring>

namespace emu {

// The function-local static is built on first use, so code running in another file's static
// constructor can already reach it.
CpuModel& CpuModel::Current() {
  static CpuModel model;
  return model;
}

namespace {
// A thread that never called BindThread reads 0 here and so acts as the BSP.
thread_local UINT32 tProcessor = 0;
}

// Hooks and devices go together with the processors, so set-up starts again after this call. The
// memory check stays installed, and thread bindings are untouched: a thread still bound to
// processor 3 falls back to processor 0 through Self until the count is raised again.
void CpuModel::Reset() {
  std::lock_guard lock(mutex_);
  processors_.assign(1, ProcessorState{});
  msrDevices_.clear();
  ports_.clear();
  mmio_.clear();
  pauseHook_ = nullptr;
  idleHook_ = nullptr;
  exchangeHook_ = nullptr;
  events_.clear();
  pauses_.store(0);
  physical_.clear();
  physicalMisses_.clear();
}

// Call with the lock held and drop the reference before releasing it, since SetProcessorCount and
// Reset can move or destroy the states. A binding beyond the current count selects processor 0
// instead of reading past the vector.
CpuModel::ProcessorState& CpuModel::Self() {
  return processors_[tProcessor < processors_.size() ? tProcessor : 0];
}
const CpuModel::ProcessorState& CpuModel::Self() const {
  return processors_[tProcessor < processors_.size() ? tProcessor : 0];
}
void CpuModel::SetIdleHook(std::function<void(bool Halt)> Hook) {
  std::lock_guard lock(mutex_);
  idleHook_ = std::move(Hook);
}
// A count of 0 becomes 1, which keeps Self's fallback to processor 0 valid. Growing keeps the
// existing processors' state and adds new ones at power-on; shrinking discards the state of the
// highest ones.
void CpuModel::SetProcessorCount(UINT32 Count) {
  std::lock_guard lock(mutex_);
  processors_.resize(Count == 0 ? 1 : Count);
}
UINT32 CpuModel::ProcessorCount() const {
  std::lock_guard lock(mutex_);
  return UINT32(processors_.size());
}
void CpuModel::BindThread(UINT32 Processor) { tProcessor = Processor; }
UINT32 CpuModel::ThreadProcessor() { return tProcessor; }
// The previous binding is saved rather than assumed to be 0, so calls can nest and also work on a
// thread bound to another processor.
void CpuModel::WithProcessor(UINT32 Processor, const std::function<void()>& Body) {
  const UINT32 saved = tProcessor;
  tProcessor = Processor;
  Body();
  tProcessor = saved;
}
// Ranges are keyed by their first index, so attaching again at the same First replaces the earlier
// device.
void CpuModel::AttachMsrRange(UINT32 First, UINT32 Last, MsrDevice Device) {
  std::lock_guard lock(mutex_);
  msrDevices_[First] = {Last, std::move(Device)};
}
// Finds the last range that starts at or below Index, then tests its end. With a range 0x800 to
// 0x8FF, index 0x830 steps back to 0x800 and matches, while 0x900 reaches the same entry and gives
// null. The pointer outlives the lock because map nodes do not move, but only while that range
// stays attached.
const CpuModel::MsrDevice* CpuModel::MsrDeviceFor(UINT32 Index) {
  std::lock_guard lock(mutex_);
  auto it = msrDevices_.upper_bound(Index);
  if (it == msrDevices_.begin()) return nullptr;
  --it;
  return Index <= it->second.first ? &it->second.second : nullptr;
}

void CpuModel::SetCpuid(UINT32 Leaf, Registers Value) {
  std::lock_guard lock(mutex_);
  Self().cpuidAll[Leaf] = Value;
}
void CpuModel::SetCpuid(UINT32 Leaf, UINT32 Subleaf, Registers Value) {
  std::lock_guard lock(mutex_);
  Self().cpuidSub[{Leaf, Subleaf}] = Value;
}
void CpuModel::SetMsr(UINT32 Index, UINT64 Value) {
  std::lock_guard lock(mutex_);
  Self().msrs[Index] = Value;
}
// Reads the stored value only: it asks no attached device and records nothing, unlike MsrRead.
// Using find keeps a read from creating an entry.
UINT64 CpuModel::Msr(UINT32 Index) const {
  std::lock_guard lock(mutex_);
  auto it = Self().msrs.find(Index);
  return it == Self().msrs.end() ? 0 : it->second;
}
void CpuModel::AttachPort(UINT16 Port, PortDevice Device) {
  std::lock_guard lock(mutex_);
  ports_[Port] = std::move(Device);
}
void CpuModel::DetachPort(UINT16 Port) {
  std::lock_guard lock(mutex_);
  ports_.erase(Port);
}
void CpuModel::AttachMmio(UINT64 Base, UINT64 Size, MmioDevice Device) {
  std::lock_guard lock(mutex_);
  mmio_[Base] = {Size, std::move(Device)};
}
void CpuModel::DetachMmio(UINT64 Base) {
  std::lock_guard lock(mutex_);
  mmio_.erase(Base);
}
void CpuModel::DetachMsrRange(UINT32 First) {
  std::lock_guard lock(mutex_);
  msrDevices_.erase(First);
}
void CpuModel::SetPauseHook(std::function<void()> Hook) {
  std::lock_guard lock(mutex_);
  pauseHook_ = std::move(Hook);
}
// Same search as MsrDeviceFor, but with a size instead of a last address. Comparing the distance
// from the base avoids computing base plus size, which could wrap at the top of the address space.
// For a base of 0xFEE00000 and size 0x1000, address 0xFEE00310 gives offset 0x310. Offset is
// written only on a match.
const MmioDevice* CpuModel::MmioAt(UINTN Address, UINT64& Offset) {
  std::lock_guard lock(mutex_);
  auto it = mmio_.upper_bound(Address);
  if (it == mmio_.begin()) return nullptr;
  --it;
  if (Address - it->first >= it->second.first) return nullptr;
  Offset = Address - it->first;
  return &it->second.second;
}
void CpuModel::SetCr0(UINTN Value) {
  std::lock_guard lock(mutex_);
  Self().cr0 = Value;
}
UINTN CpuModel::Cr0() const {
  std::lock_guard lock(mutex_);
  return Self().cr0;
}
void CpuModel::SetCr3(UINTN Value) {
  std::lock_guard lock(mutex_);
  Self().cr3 = Value;
}
UINTN CpuModel::Cr3() const {
  std::lock_guard lock(mutex_);
  return Self().cr3;
}
void CpuModel::SetCr4(UINTN Value) {
  std::lock_guard lock(mutex_);
  Self().cr4 = Value;
}
UINTN CpuModel::Cr4() const {
  std::lock_guard lock(mutex_);
  return Self().cr4;
}
void CpuModel::SetInterruptFlag(bool Value) {
  std::lock_guard lock(mutex_);
  Self().interruptFlag = Value;
}
bool CpuModel::InterruptFlag() const {
  std::lock_guard lock(mutex_);
  return Self().interruptFlag;
}
IA32_DESCRIPTOR CpuModel::Idtr() const {
  std::lock_guard lock(mutex_);
  return Self().idtr;
}
void CpuModel::SetIdtr(UINTN Base, UINT16 Limit) {
  std::lock_guard lock(mutex_);
  Self().idtr.Base = Base;
  Self().idtr.Limit = Limit;
}
IA32_DESCRIPTOR CpuModel::Gdtr() const {
  std::lock_guard lock(mutex_);
  return Self().gdtr;
}
void CpuModel::SetGdtr(UINTN Base, UINT16 Limit) {
  std::lock_guard lock(mutex_);
  Self().gdtr.Base = Base;
  Self().gdtr.Limit = Limit;
}
void CpuModel::SetSegments(UINT16 Cs, UINT16 Ds) {
  std::lock_guard lock(mutex_);
  Self().cs = Cs;
  Self().ds = Ds;
}
// Any selector other than 0 gives DS.
UINT16 CpuModel::Segment(UINT32 Which) const {
  std::lock_guard lock(mutex_);
  return Which == 0 ? Self().cs : Self().ds;
}
namespace {
// Besides leaving out DR4 and DR5, this is the bounds check for the eight-element dr array: an
// index of 8 or more never reaches it.
bool DrExists(UINT32 Index) { return Index < 4 || Index == 6 || Index == 7; }
}  // namespace
void CpuModel::SetDr(UINT32 Index, UINTN Value) {
  std::lock_guard lock(mutex_);
  if (DrExists(Index)) Self().dr[Index] = Value;
}
UINTN CpuModel::Dr(UINT32 Index) const {
  std::lock_guard lock(mutex_);
  return DrExists(Index) ? Self().dr[Index] : 0;
}
void CpuModel::DrWrite(UINT32 Index, UINTN Value) {
  std::lock_guard lock(mutex_);
  // Recorded before the index is tested, so an attempt on a missing register still shows in the
  // events.
  Record({CpuOp::DrWrite, Index, 8, 1, Value});
  if (DrExists(Index)) Self().dr[Index] = Value;
}
std::vector<CpuEvent> CpuModel::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
void CpuModel::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// An empty function makes loads and stores outside the MMIO ranges fail, as if no check had ever
// been set.
void CpuModel::SetMemoryCheck(MemoryCheck Check) {
  std::lock_guard lock(mutex_);
  memoryCheck_ = std::move(Check);
}

namespace {
bool ValidMemWidth(UINT32 Width) { return Width == 1 || Width == 2 || Width == 4 || Width == 8; }
}  // namespace

// The check runs outside the lock: it may report through the machine, which can call back.
UINT64 CpuModel::MemRead(UINTN Address, UINT32 Width) {
  UINT64 offset = 0;
  // Devices are asked before the memory check, so a device range needs no permission from it. A
  // device without a Read callback gives all ones in all 64 bits, whatever the width.
  if (const MmioDevice* device = MmioAt(Address, offset); device != nullptr)
    return device->Read ? device->Read(offset, Width) : ~UINT64(0);
  MemoryCheck check;
  {
    std::lock_guard lock(mutex_);
    check = memoryCheck_;
  }
  // The width is tested first, so a bad width gives all ones without the check being called and
  // reporting it. A missing check refuses everything.
  if (!ValidMemWidth(Width) || !check || !check(Address, Width, false)) return ~UINT64(0);
  // Starts at zero so that a narrow load leaves the upper bytes clear: a 2-byte read yields at
  // most 0xFFFF.
  UINT64 v = 0;
  std::memcpy(&v, reinterpret_cast<const void*>(Address), Width);
  return v;
}
void CpuModel::MemWrite(UINTN Address, UINT32 Width, UINT64 Value) {
  UINT64 offset = 0;
  if (const MmioDevice* device = MmioAt(Address, offset); device != nullptr) {
    if (device->Write) device->Write(offset, Width, Value);
    // The write ends here even when the device has no Write callback; it must not fall through to
    // host memory at the same address.
    return;
  }
  MemoryCheck check;
  {
    std::lock_guard lock(mutex_);
    check = memoryCheck_;
  }
  if (!ValidMemWidth(Width) || !check || !check(Address, Width, true)) return;
  // Copies the low-order bytes on a little-endian host: width 2 with value 0x12345678 stores 0x78,
  // then 0x56.
  std::memcpy(reinterpret_cast<void*>(Address), &Value, Width);
}
// Block reads do not consult the MMIO ranges; the memory check alone decides. It judges the whole
// block at once, so a block that is partly out of reach comes back entirely as 0xFF. A size of 0
// leaves the buffer alone and asks nothing.
void CpuModel::MemReadBlock(UINTN Address, UINTN Size, void* Buffer) {
  MemoryCheck check;
  {
    std::lock_guard lock(mutex_);
    check = memoryCheck_;
  }
  if (Size == 0) return;
  if (!check || !check(Address, Size, false)) {
    std::memset(Buffer, 0xFF, Size);
    return;
  }
  std::memcpy(Buffer, reinterpret_cast<const void*>(Address), Size);
}

void CpuModel::MapPhysical(UINT64 Address, UINT64 Size, void* Host) {
  std::lock_guard lock(mutex_);
  physical_[Address] = {Size, static_cast<UINT8*>(Host)};
}

// The request must fit in one range; two adjoining ranges do not combine.
void* CpuModel::PhysicalPointer(UINT64 Address, UINT64 Size) {
  std::lock_guard lock(mutex_);
  auto it = physical_.upper_bound(Address);
  if (it != physical_.begin()) {
    --it;
    const UINT64 offset = Address - it->first;
    // Testing the offset first makes the subtraction safe from underflow, and comparing Size with
    // what remains avoids an overflowing sum. In a range of 0x1000 bytes, offset 0xF00 leaves
    // 0x100, so a request for 0x200 is a miss.
    if (offset <= it->second.first && Size <= it->second.first - offset) return it->second.second + offset;
  }
  physicalMisses_.push_back(Address);
  return nullptr;
}

std::vector<UINT64> CpuModel::PhysicalMisses() const {
  std::lock_guard lock(mutex_);
  return physicalMisses_;
}

// Takes no lock of its own; the caller holds it, which keeps the events in one order across
// threads.
void CpuModel::Record(CpuEvent Event) { events_.push_back(Event); }

UINT32 CpuModel::ReadPort(UINT16 Port, UINT32 Width) {
  auto it = ports_.find(Port);
  // Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  UINT32 mask = Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
  if (it == ports_.end() || !it->second.Read) return mask;
  return it->second.Read(Port, Width) & mask;
}
void CpuModel::WritePort(UINT16 Port, UINT32 Width, UINT32 Value) {
  auto it = ports_.find(Port);
  if (it != ports_.end() && it->second.Write) it->second.Write(Port, Width, Value);
}

// The event follows the device call because it carries the value read. The device runs under the
// lock, which works when it calls back into the model on this thread only because the mutex is
// recursive.
UINT32 CpuModel::In(UINT16 Port, UINT32 Width) {
  std::lock_guard lock(mutex_);
  UINT32 v = ReadPort(Port, Width);
  Record({CpuOp::In, Port, Width, 1, v});
  return v;
}
void CpuModel::Out(UINT16 Port, UINT32 Width, UINT32 Value) {
  std::lock_guard lock(mutex_);
  // Recorded before the device runs, so events that the device itself causes come after the write
  // that triggered them.
  Record({CpuOp::Out, Port, Width, 1, Value});
  WritePort(Port, Width, Value);
}
// A string move is one event however many elements it has, but the device sees one read per
// element, all at the same port. The buffer must hold Count times Width bytes.
void CpuModel::InString(UINT16 Port, UINT32 Width, UINTN Count, void* Buffer) {
  std::lock_guard lock(mutex_);
  Record({CpuOp::InString, Port, Width, Count, 0});
  auto* out = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, out += Width) {
    UINT32 v = ReadPort(Port, Width);
    std::memcpy(out, &v, Width);
  }
}
void CpuModel::OutString(UINT16 Port, UINT32 Width, UINTN Count, const void* Buffer) {
  std::lock_guard lock(mutex_);
  Record({CpuOp::OutString, Port, Width, Count, 0});
  auto* in = static_cast<const UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, in += Width) {
    UINT32 v = 0;
    std::memcpy(&v, in, Width);
    WritePort(Port, Width, v);
  }
}
// A device without a Read callback falls through to the processor's stored value, as if no device
// covered the index.
UINT64 CpuModel::MsrRead(UINT32 Index) {
  if (const MsrDevice* device = MsrDeviceFor(Index); device != nullptr && device->Read) {
    const UINT64 v = device->Read(Index);
    std::lock_guard lock(mutex_);
    Record({CpuOp::MsrRead, Index, 8, 1, v});
    return v;
  }
  std::lock_guard lock(mutex_);
  auto it = Self().msrs.find(Index);
  UINT64 v = it == Self().msrs.end() ? 0 : it->second;
  Record({CpuOp::MsrRead, Index, 8, 1, v});
  return v;
}
void CpuModel::MsrWrite(UINT32 Index, UINT64 Value) {
  if (const MsrDevice* device = MsrDeviceFor(Index); device != nullptr && device->Write) {
    {
      // The lock covers only the recording. The device may send a start-up IPI, and ApThreads then
      // waits for other processors whose threads need this lock to run; holding it would stall
      // them until that wait timed out.
      std::lock_guard lock(mutex_);
      Record({CpuOp::MsrWrite, Index, 8, 1, Value});
    }
    device->Write(Index, Value);
    // A value taken by a device is not stored, so Msr does not see it.
    return;
  }
  std::lock_guard lock(mutex_);
  Record({CpuOp::MsrWrite, Index, 8, 1, Value});
  Self().msrs[Index] = Value;
}
void CpuModel::Cpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Out[4]) {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Cpuid, Leaf, 4, 1, Subleaf});
  CpuModel::Registers r{};
  // The exact sub-leaf entry wins over the whole-leaf answer, and with neither the four registers
  // stay zero.
  if (auto sub = Self().cpuidSub.find({Leaf, Subleaf}); sub != Self().cpuidSub.end())
    r = sub->second;
  else if (auto all = Self().cpuidAll.find(Leaf); all != Self().cpuidAll.end())
    r = all->second;
  for (int i = 0; i < 4; ++i) Out[i] = r[i];
}
// The three control register writes record the register number as the target, so a test can tell
// them apart by that as well as by the operation. SetCr0 and its siblings change the same state
// without an event.
void CpuModel::Cr0Write(UINTN Value) {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Cr0Write, 0, 8, 1, Value});
  Self().cr0 = Value;
}
void CpuModel::Cr3Write(UINTN Value) {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Cr3Write, 3, 8, 1, Value});
  Self().cr3 = Value;
}
void CpuModel::Cr4Write(UINTN Value) {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Cr4Write, 4, 8, 1, Value});
  Self().cr4 = Value;
}
void CpuModel::Wbinvd() {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Wbinvd});
}
void CpuModel::Cli() {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Cli});
  Self().interruptFlag = false;
}
void CpuModel::Sti() {
  std::lock_guard lock(mutex_);
  Record({CpuOp::Sti});
  Self().interruptFlag = true;
}
void CpuModel::Hlt() {
  {
    std::lock_guard lock(mutex_);
    Record({CpuOp::Hlt});
  }
  // Must run after the lock is released. The hook of ApThreads sleeps until INIT and then leaves
  // by siglongjmp, so a lock still held here would never be given back. Without a hook, a halt
  // returns at once.
  if (idleHook_) idleHook_(true);
}
void CpuModel::IdtrWrite(const IA32_DESCRIPTOR& Value) {
  std::lock_guard lock(mutex_);
  // The event carries the base as its target and the limit as its value; the width of 10 is the
  // 2-byte limit plus the 8-byte base.
  Record({CpuOp::IdtrWrite, Value.Base, 10, 1, Value.Limit});
  Self().idtr = Value;
}

void CpuModel::SetExchangeHook(std::function<void(UINT32, UINT32)> Hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  exchangeHook_ = std::move(Hook);
}

// The two threads keep their code path, flags, CR0, CR4, GDTR and IDTR (what the exchange
// trades along with the stacks); the processors' own parts change hands between their slots.
void CpuModel::RoleExchange(void* Own, void* Other) {
  // Each side passes its own buffer first and the partner's second. Byte 0 is a handshake flag,
  // which must not already hold 1 or 2 on entry, and bytes 8 to 15 carry the processor number.
  auto* own = static_cast<UINT8*>(Own);
  auto* other = static_cast<UINT8*>(Other);
  const UINT64 me = ThreadProcessor();
  std::memcpy(own + 8, &me, sizeof(me));  // the bench keeps the slot where the stack pointer goes
  // The flag goes up after the number is written, so a partner that sees 1 can read a complete
  // number. Waiting through Pause keeps the clock and INIT hooks running.
  __atomic_store_n(own, UINT8(1), __ATOMIC_SEQ_CST);
  while (__atomic_load_n(other, __ATOMIC_SEQ_CST) != 1) Pause();
  // The two sides hold the addresses in opposite order, so exactly one passes this test and the
  // states are swapped once; a second swap would undo the first.
  if (own < other) {  // one side trades, before it lets the other go on
    UINT64 peer = 0;
    std::memcpy(&peer, other + 8, sizeof(peer));
    std::function<void(UINT32, UINT32)> hook;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Indexed directly, without Self's fallback, so both threads must be bound to existing
      // processors. Holding one lock across the swaps keeps other threads from seeing a
      // half-traded processor.
      ProcessorState& a = processors_[me];
      ProcessorState& b = processors_[peer];
      std::swap(a.cpuidAll, b.cpuidAll);
      std::swap(a.cpuidSub, b.cpuidSub);
      std::swap(a.msrs, b.msrs);
      std::swap(a.cr3, b.cr3);
      std::swap(a.dr, b.dr);
      // Copied so that it can run after the lock is released.
      hook = exchangeHook_;
    }
    if (hook) hook(UINT32(me), UINT32(peer));
  }
  // The side that did not trade gets here early, but its own flag turns 2 only when the trading
  // side reaches this line, after the swap and the hook. Neither side therefore returns with the
  // old state in place.
  __atomic_store_n(other, UINT8(2), __ATOMIC_SEQ_CST);
  while (__atomic_load_n(own, __ATOMIC_SEQ_CST) != 2) Pause();
}

}  // namespace emu

// The table support/cpu looks up by name; exported from the executable (see CMakeLists.txt).
namespace {
using emu::CpuModel;
CpuModel& M() { return CpuModel::Current(); }
}  // namespace

// The C linkage gives the constant an external, unmangled name that a lookup can find. The
// initializers must stay in the order the structure declares its fields. Register reads use the
// plain getters and so leave no event, while writes go to the recording operations.
extern "C" __attribute__((visibility("default"))) const FW_CPU_SEAM FwCpuSeam = {
    .Revision = FW_CPU_SEAM_REVISION,
    .Size = sizeof(FW_CPU_SEAM),
    .In = [](UINT16 Port, UINT32 Width) { return M().In(Port, Width); },
    .Out = [](UINT16 Port, UINT32 Width, UINT32 Value) { M().Out(Port, Width, Value); },
    .InString = [](UINT16 Port, UINT32 Width, UINTN Count, VOID* Buffer) { M().InString(Port, Width, Count, Buffer); },
    .OutString = [](UINT16 Port, UINT32 Width, UINTN Count,
                    const VOID* Buffer) { M().OutString(Port, Width, Count, Buffer); },
    .MsrRead = [](UINT32 Index) { return M().MsrRead(Index); },
    .MsrWrite = [](UINT32 Index, UINT64 Value) { M().MsrWrite(Index, Value); },
    .Cpuid = [](UINT32 Leaf, UINT32 Subleaf, UINT32 Registers[4]) { M().Cpuid(Leaf, Subleaf, Registers); },
    .Cr0Read = [] { return M().Cr0(); },
    .Cr0Write = [](UINTN Value) { M().Cr0Write(Value); },
    .Cr3Read = [] { return M().Cr3(); },
    .Cr3Write = [](UINTN Value) { M().Cr3Write(Value); },
    .Wbinvd = [] { M().Wbinvd(); },
    .Cli = [] { M().Cli(); },
    .Sti = [] { M().Sti(); },
    .InterruptFlag = []() -> BOOLEAN { return M().InterruptFlag() ? TRUE : FALSE; },
    .Hlt = [] { M().Hlt(); },
    .Pause = [] { M().Pause(); },
    .IdtrRead = [](IA32_DESCRIPTOR* Idtr) { *Idtr = M().Idtr(); },
    .IdtrWrite = [](const IA32_DESCRIPTOR* Idtr) { M().IdtrWrite(*Idtr); },
    .Cr4Read = [] { return M().Cr4(); },
    .Cr4Write = [](UINTN Value) { M().Cr4Write(Value); },
    .MemRead = [](UINTN Address, UINT32 Width) { return M().MemRead(Address, Width); },
    .MemWrite = [](UINTN Address, UINT32 Width, UINT64 Value) { M().MemWrite(Address, Width, Value); },
    .MemReadBlock = [](UINTN Address, UINTN Size, VOID* Buffer) { M().MemReadBlock(Address, Size, Buffer); },
    .PhysicalPointer = [](UINT64 Address, UINTN Size) -> VOID* { return M().PhysicalPointer(Address, Size); },
    .GdtrRead = [](IA32_DESCRIPTOR* Gdtr) { *Gdtr = M().Gdtr(); },
    .SegmentRead = [](UINT32 Which) { return M().Segment(Which); },
    .DrRead = [](UINT32 Index) { return M().Dr(Index); },
    .DrWrite = [](UINT32 Index, UINTN Value) { M().DrWrite(Index, Value); },
    .BspRoleExchange = [](VOID* Own, VOID* Other) { M().RoleExchange(Own, Other); },
};
