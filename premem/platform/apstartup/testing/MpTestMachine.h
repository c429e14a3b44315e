// The bench machine the MP start-up and services tests share: N processors as host threads
// running the start-up code's steps 4 and 5, low memory for the wake-up page, a PM timer
// advancing on every PAUSE and the MTRRs on each processor.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "emu/cpu/ApThreads.h"
#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/MpStart.h"
#include "premem/platform/mtrr/Mtrr.h"
#include "support/cpu/CpuLib.h"
#include "uefi/Pi/Hob.h"

namespace mptest {

inline emu::CpuModel& cpu() { return emu::CpuModel::Current(); }

inline constexpr UINT64 kLowBase = 0x90000, kLowSize = 0x10000;  // [0x90000, 0xA0000): system memory
inline constexpr UINT64 kCodeSize = 0x1A8;
inline constexpr UINT16 kTimerPort = 0x608;

// The machine: N processors with the given APIC ids (processor 0 the BSP), low memory mapped
// at 0x90000 with a pattern, a PM timer advancing on every PAUSE, MTRRs on each processor.
class MpMachine : public ::testing::Test {
 protected:
  void Machine(const std::vector<UINT32>& Ids, UINT32 Capacity) {
    cpu().Reset();
    n = UINT32(Ids.size());
    cpu().SetProcessorCount(n);
    for (UINT32 k = 0; k < n; ++k) {
      cpu().WithProcessor(k, [&] {
        cpu().SetCpuid(0, {0xB, 0, 0, 0});
        cpu().SetCpuid(1, {0x306A9, Ids[k] << 24, 0, 1u << 12});  // MTRRs
        cpu().SetCpuid(0xB, 0, {0, Ids[k] > 0xFE ? 1u : 0u, 0, Ids[k]});
        cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800 | (k == 0 ? APIC_BASE_BSP : 0));
        cpu().SetMsr(MSR_IA32_MTRRCAP, 0x508);
        cpu().SetMsr(MSR_IA32_MTRR_DEF_TYPE, k == 0 ? 0xC06 : 0);
        cpu().SetMsr(0x201, k == 0 ? 0xFF8000800ull : 0);
        cpu().SetMsr(0x200, k == 0 ? 0x80000000ull : 0);
      });
    }
    apic.emplace(cpu(), APIC_DEFAULT_BASE);
    for (UINT32 k = 0; k < n; ++k) apic->SetApicId(k, Ids[k]);
    low.assign(kLowSize, 0);
    for (size_t i = 0; i < low.size(); ++i) low[i] = UINT8(i * 7 + 1);
    cpu().MapPhysical(kLowBase, kLowSize, low.data());
    cpu().AttachPort(kTimerPort, {[this](UINT16, UINT32) -> UINT32 { return ticks.load(); }, nullptr});
    cpu().SetPauseHook([this] {
      const std::function<bool()>* runs = clockRuns.load();
      if (runs == nullptr || (*runs)()) ticks.fetch_add(256);
    });
    PmTimerPort = kTimerPort;

    block = NewBlock(Capacity);
    ApRecordInit(block, 0, block->StackBase, 0);
    ReadAllMtrrs(&block->Mtrrs);
    for (UINT8& b : code) b = 0xC3;

    // The start-up code's steps 4 and 5 on each woken AP.
    threads = std::make_unique<emu::ApThreads>(cpu(), *apic, [this](UINT32 Processor, UINT32 Vector, UINT32 Bist) {
      auto* page = static_cast<UINT8*>(CpuPhysicalPointer(UINT64(Vector) << 12, 0x1000));
      auto* h = reinterpret_cast<ApHandoffBlock*>(page + kCodeSize);
      UINT64 index = 0, top = 0;
      const BOOLEAN taken = StartupIndexTake(h, InitialApicIdGet(), &index, &top);
      threads->Arrived();
      if (taken == FALSE) {
        for (;;) CpuHlt();
      }
      if (Processor == slowProcessor.load()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // The page must still be the hand-off the BSP wrote while a woken processor runs from it.
      const UINT64 entry = h->CEntry;
      if (entry != UINT64(UINTN(&ApEntryProcedure))) {
        pageLost = true;
        for (;;) CpuHlt();
      }
      *reinterpret_cast<UINT32*>(UINTN(top - 8)) = Bist;
      reinterpret_cast<VOID(EFIAPI*)(ApHandoffBlock*, UINT64)>(UINTN(entry))(h, index);
    });
  }
  // A zeroed MP data block for Capacity processors, laid out as the entry lays it out.
  MpControlBlock* NewBlock(UINT32 Capacity) {
    MpDataLayout l{};
    EXPECT_TRUE(MpDataLayoutGet(Capacity, kCodeSize, &l));
    blocks.emplace_back(std::make_unique<std::vector<UINT8>>((l.Pages + 1) << 12));
    UINT8* base = reinterpret_cast<UINT8*>((UINTN(blocks.back()->data()) + 0xFFF) & ~UINTN(0xFFF));
    auto* b = reinterpret_cast<MpControlBlock*>(base + l.Control);
    b->Capacity = Capacity;
    b->CpuInfo = reinterpret_cast<CpuInfoEntry*>(base + l.CpuInfo);
    b->ApRecords = reinterpret_cast<ApRecord*>(base + l.Records);
    b->CpuCount = 1;
    b->MpLock = SPIN_LOCK_RELEASED;
    b->StackBase = UINT64(UINTN(base));
    b->StackSize = AP_STACK_SIZE;
    b->StartupCodeMap = {UINT64(UINTN(code)), 0x100, kCodeSize};
    b->WakeupBuffer = WAKEUP_BUFFER_NONE;
    b->BackupBuffer = UINT64(UINTN(base + l.Backup));
    b->BackupSize = l.BackupSize;
    b->ApLoopMode = 1;
    for (UINT32 k = 0; k < Capacity; ++k) b->ApRecords[k].StartSignal = reinterpret_cast<UINT32*>(base + l.Signals + 4 * k);
    return b;
  }
  void TearDown() override {
    EXPECT_FALSE(pageLost.load()) << "the wake-up page was given back under a woken processor";
    threads.reset();
    apic.reset();
    cpu().Reset();
    PmTimerPort = 0;
  }
  const VOID* Hobs() {
    hobs.assign(8, 0);
    EFI_HOB_RESOURCE_DESCRIPTOR r{};
    r.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(r), 0};
    r.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    r.PhysicalStart = kLowBase;
    r.ResourceLength = kLowSize;
    hobs.resize(sizeof(r) / 8 + 1);
    std::memcpy(hobs.data(), &r, sizeof(r));
    EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    std::memcpy(reinterpret_cast<UINT8*>(hobs.data()) + sizeof(r), &end, 8);
    return hobs.data();
  }
  std::vector<UINT32> SortedIds() const {
    std::vector<UINT32> v;
    for (UINT32 k = 0; k < block->CpuCount; ++k) v.push_back(block->CpuInfo[k].ApicId);
    return v;
  }

  UINT32 n = 0;
  std::optional<emu::LocalApicModel> apic;
  std::unique_ptr<emu::ApThreads> threads;
  std::vector<UINT8> low;
  std::atomic<UINT32> ticks{0};
  // While set, a PAUSE moves the clock only when this says so.
  std::atomic<const std::function<bool()>*> clockRuns{nullptr};
  // This processor lingers in the wake-up page after it is counted in, as a slow one may.
  std::atomic<UINT32> slowProcessor{~0u};
  std::atomic<bool> pageLost{false};
  std::vector<std::unique_ptr<std::vector<UINT8>>> blocks;
  MpControlBlock* block = nullptr;
  std::vector<UINT64> hobs;
  UINT8 code[kCodeSize];
};

}  // namespace mptest
