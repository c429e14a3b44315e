// A core state over a heap buffer, published below an IDT in the CPU model, so the services
// run as modules see them, without a boot. Status codes reach a recorder PPI once installed.
#pragma once

#include <cstdlib>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "premem/core/Core.h"
#include "uefi/Ppi/StatusCode.h"

namespace coretest {

struct Code {
  UINT32 Type;
  UINT32 Value;
  bool operator==(const Code&) const = default;
};
// Shared by all fixtures in the test program. Each CoreFixture empties it, so codes must be read
// before the next one is built.
inline std::vector<Code> gCodes;

inline EFI_STATUS EFIAPI RecordCode(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                    UINT32, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  gCodes.push_back({Type, Value});
  return EFI_SUCCESS;
}
inline EFI_PEI_PROGRESS_CODE_PPI gRecorder = {RecordCode};
inline EFI_GUID gRecorderGuid = EFI_PEI_STATUS_CODE_PPI_GUID;
// The registry keeps pointers to descriptors, so this one is a global that outlives each fixture's
// state.
inline const EFI_PEI_PPI_DESCRIPTOR gRecorderDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gRecorderGuid, &gRecorder};

struct CoreFixture {
  static constexpr UINTN kStackSize = 0x1000;
  explicit CoreFixture(UINTN HeapSize = 0x8000, bool Recorder = true) {
    emu::CpuModel::Current().Reset();
    // The 8 bytes in front of the IDT are the slot for the services pointer. The 512-byte table
    // follows, hence the limit of 511.
    idt.assign(8 + 512, 0);
    emu::CpuModel::Current().SetIdtr(reinterpret_cast<UINTN>(idt.data() + 8), 511);
    ramSize = kStackSize + HeapSize;
    // aligned_alloc wants a multiple of the alignment: a heap of 0x800 gives 0x1800, rounded up to
    // 0x2000. ramSize keeps the unrounded value.
    ram = static_cast<UINT8*>(std::aligned_alloc(0x1000, (ramSize + 0xFFF) & ~UINTN(0xFFF)));
    // The stack takes the first 0x1000 bytes and the heap the rest, so the heap ends where the RAM
    // does; HeapTop relies on that.
    handOff = {sizeof(EFI_SEC_PEI_HAND_OFF), nullptr, 0, ram, ramSize, ram + kStackSize, HeapSize, ram, kStackSize};
    status = core::StateInitialise(&state, &handOff);
    gCodes.clear();
    // After a failed initialisation the table is not touched, and the test can examine status
    // instead.
    if (Recorder && status == EFI_SUCCESS) Table()->InstallPpi(S(), &gRecorderDescriptor);
  }
  ~CoreFixture() { std::free(ram); }
  EFI_PEI_SERVICES_PP S() { return core::ServicesOf(&state); }
  const EFI_PEI_SERVICES* Table() { return state.Services; }
  EFI_HOB_HANDOFF_INFO_TABLE& HandOffHob() { return *state.HobListStart; }
  UINT64 HeapTop() const { return reinterpret_cast<UINTN>(ram) + ramSize; }

  std::vector<UINT8> idt;
  UINT8* ram = nullptr;
  UINTN ramSize = 0;
  EFI_SEC_PEI_HAND_OFF handOff{};
  core::CoreStateBlock state;
  EFI_STATUS status = EFI_SUCCESS;
};

}  // namespace coretest
