// The bench's pre-memory core: an EFI_PEI_SERVICES table over a HOB region, published the way
// the core publishes it (the address of the core's table pointer, in the 8 bytes below the
// IDT base of the CPU model), with a status-code recorder. One bench at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"

namespace emu {

// One ReportStatusCode call.
struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  bool HasCallerId;
  EFI_GUID CallerId;
  bool HasData;
  EFI_STATUS_CODE_DATA DataHeader;  // valid when HasData
  std::vector<UINT8> Data;          // the DataHeader.Size bytes after the header
};

// One InstallPeiMemory call.
struct PeiMemoryRecord {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
  bool operator==(const PeiMemoryRecord&) const = default;
};

// The services whose calls a test can make fail.
enum class PeiFailure { CreateHob, Pages, Pool };

class PeiBench {
 public:
  // RegionSize bytes of temporary RAM (rounded to pages): HOBs grow up from the bottom, pages
  // are carved down from the top.
  explicit PeiBench(size_t RegionSize = 64 * 1024, EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION);
  ~PeiBench();
  PeiBench(const PeiBench&) = delete;
  PeiBench& operator=(const PeiBench&) = delete;

  // What the core hands to a module's entry: the address of its pointer to the table.
  const EFI_PEI_SERVICES** Services() const;
  EFI_PEI_SERVICES* Table() const;
  EFI_HOB_HANDOFF_INFO_TABLE* HobList() const;
  // Bytes CreateHob can still hand out.
  UINTN FreeHobBytes() const;

  // The move to permanent memory: the table and the core's pointer to it move, the slot below
  // the IDT is rewritten. The old copies stay readable.
  void Migrate();

  const std::vector<StatusCodeRecord>& StatusCodes() const { return statusCodes_; }
  void ClearStatusCodes() { statusCodes_.clear(); }
  // What ReportStatusCode answers (EFI_SUCCESS at first).
  void SetStatusCodeAnswer(EFI_STATUS Status) { statusCodeAnswer_ = Status; }

  // Pool allocations after the next Count succeed fail with EFI_OUT_OF_RESOURCES; -1: never.
  void FailPoolAfter(int Count) { poolBudget_ = Count; }

  // The Nth call (1 = the next) of that service, as a module makes it, fails with
  // EFI_OUT_OF_RESOURCES and does nothing; 0 disarms it. Each kind is counted on its own.
  void FailNth(PeiFailure Kind, unsigned N);

  // InstallPeiMemory is recorded and answered with EFI_SUCCESS; the bench keeps its region.
  const std::vector<PeiMemoryRecord>& PeiMemory() const { return peiMemory_; }

  // A file FfsGetFileInfo knows.
  void AddFile(EFI_PEI_FILE_HANDLE Handle, const EFI_FV_FILE_INFO& Info) { files_[Handle] = Info; }

  // The installed PPI descriptors, in installation order.
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR*>& Ppis() const { return ppis_; }

 private:
  struct CoreData;
  struct Services;
  friend struct Services;

  void Publish();
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID** Hob);
  void RunNotifies(const EFI_PEI_PPI_DESCRIPTOR* Installed);

  std::unique_ptr<UINT8, void (*)(void*)> region_;
  size_t regionSize_;
  std::vector<std::unique_ptr<CoreData>> cores_;  // the last one is current
  std::vector<UINT64> idt_;                       // slot, then 256 gates of 16 bytes
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies_;
  std::vector<StatusCodeRecord> statusCodes_;
  std::map<EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO> files_;
  EFI_STATUS statusCodeAnswer_ = EFI_SUCCESS;
  int poolBudget_ = -1;
  std::vector<PeiMemoryRecord> peiMemory_;
  unsigned failAt_[3] = {0, 0, 0};
  bool Failing(PeiFailure Kind);
};

}  // namespace emu
