// The bench's security phase: maps temporary RAM, permanent memory and a boot volume at the
// QEMU layout's addresses, loads an IDT into the CPU model, builds the hand-off record and
// SEC's PPI list with recording stand-ins, and enters PreMemoryCore.so on the temporary stack.
// Each boot runs in a forked child, since the core never returns; the child records into
// shared memory and the parent reads the record once the child has ended (or been stopped).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Pi/SecHandOff.h"

namespace emu {

// Addresses of the QEMU layout (the same when the fixed mapping is unavailable, relative to
// wherever the window landed: see BootRecord::WindowBase).
inline constexpr UINT64 kSecWindowBase = 0x800000;  // IDT page, temporary RAM, boot volume
inline constexpr UINT64 kSecWindowSize = 0x100000;
inline constexpr UINT64 kSecIdtOffset = 0x7008;  // the services slot is the 8 bytes before
inline constexpr UINT16 kSecIdtLimit = 32 * 16 - 1;
inline constexpr UINT64 kSecTempRamOffset = 0x10000;
inline constexpr UINT64 kSecTempRamSize = 0x10000;
inline constexpr UINT64 kSecVolumeOffset = 0x20000;
inline constexpr UINT64 kSecVolumeSize = 0x1000;
inline constexpr UINT64 kSecBootVolumeMax = kSecWindowSize - kSecVolumeOffset;
inline constexpr UINT64 kSecPermanentBase = 0x1000000;
inline constexpr UINT64 kSecPermanentSize = 0x1000000;

// How SEC splits temporary RAM.
enum class SecLayout {
  StackThenHeap,  // [stack 32 KB][heap 32 KB], no gaps
  HeapBelowStack, // a gap, the heap, a gap, the stack, a gap
  TinyHeap,       // a heap with little room left once the core's tables are in
};

enum class BootOutcome : UINT32 {
  None,       // the child ended without saying why
  DxeIpl,     // the DXE IPL stand-in was entered
  Spin,       // the core stopped dead (SpinForever)
  Reset,      // a reset stand-in was called
  Returned,   // the core's entry returned to SEC
  LoadFailed, // PreMemoryCore.so could not be loaded
  Crashed,    // the child died of a signal
  TimedOut,   // the child was stopped at the time limit
};
const char* OutcomeName(BootOutcome Outcome);

struct StatusCodeEntry {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  EFI_GUID CallerId;
  BOOLEAN HasCallerId;
  BOOLEAN HasData;
  UINT32 DataSize;  // header and payload of the extended data, as far as Data holds it
  UINT8 Data[32];
};

// What a boot left behind. Plain data in memory shared with the child.
struct BootRecord {
  BootOutcome Outcome;
  INT32 Signal;
  UINT64 ReturnStatus;
  BOOLEAN FixedAddresses;
  UINT64 WindowBase;
  EFI_SEC_PEI_HAND_OFF HandOff;  // as passed to the core

  UINT32 StatusCodeCount;
  StatusCodeEntry StatusCodes[128];
  UINT32 EventCount;
  char Events[128][64];  // the order things happened in, as short texts

  // The DXE IPL call: its arguments, the services slot below the IDT at that moment, and a
  // deep copy of the HOB list (up to and including the end HOB).
  UINT64 DxeIplThis;
  UINT64 DxeIplPpi;
  UINT64 DxeServices;
  UINT64 DxeHobList;
  UINT64 IdtSlot;
  UINT32 HobBytes;
  alignas(8) UINT8 Hobs[0x10000];

  UINT32 ResetCount;
  UINT32 ResetType;
  UINT64 ResetStatus;
  UINT32 TemporaryRamDoneCount;
  UINT32 MigrationCount;  // calls of the TemporaryRamMigration stand-in, and its last target
  UINT64 MigrationTarget;
  UINT32 DecompressCount;  // calls of the section PPIs' stand-ins
  UINT32 ExtractCount;
  UINT32 SecurityCount;

  UINT64 Values[32];  // for scenario hooks

  std::vector<std::string> EventList() const;
  // The copied HOBs as (type, pointer into Hobs) in list order, the end HOB last.
  std::vector<const EFI_HOB_GENERIC_HEADER*> HobList() const;
};

// A file whose freeform subtype-GUID section carries this GUID, followed by a module name, is
// a native module the host load-file PPI (installed after the core's) starts.
inline constexpr EFI_GUID kHostModuleSectionGuid = {0x3c1d8f52, 0x7e0b, 0x4a6d, {0x9f, 0x21, 0x5b, 0x86, 0x0e, 0x4c, 0xd3, 0x17}};

// Code a scenario runs inside the core, with the services pointer, in the child.
using SecHook = std::function<void(const EFI_PEI_SERVICES** Services, BootRecord& Record)>;

struct SecOptions {
  SecLayout Layout = SecLayout::StackThenHeap;
  // Stand-ins in SEC's list, in this order after Prefix.
  bool StatusCodePpi = true;
  bool ResetPpi = false;
  bool Reset2Ppi = false;
  bool TemporaryRamPpis = true;
  // With TemporaryRamPpis: FALSE leaves the migration PPI out, so the core copies itself.
  bool TemporaryRamSupportPpi = true;
  bool DxeIplPpi = true;
  // HOBs EFI_SEC_HOB_DATA_PPI hands over (SEC adds the end HOB); empty: no such PPI.
  std::vector<UINT8> SecHobs;
  // Descriptors placed first in SEC's list (their GUIDs and functions must outlive the boot).
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Prefix;
  // FALSE: the last descriptor lacks the end flag (a zero descriptor follows it).
  bool Terminate = true;
  // Runs from a callback notify at the end of SEC's list, once its PPIs are installed.
  SecHook OnEntry;
  // Runs in the DXE IPL stand-in before it copies the HOB list.
  SecHook BeforeDxeIpl;
  // Edits the hand-off record just before the core is entered.
  std::function<void(EFI_SEC_PEI_HAND_OFF&)> EditHandOff;
  // The boot volume's bytes (at most kSecBootVolumeMax); empty: an FFS2 volume with no files.
  std::vector<UINT8> Volume;
  // Edits the boot volume's bytes.
  std::function<void(UINT8* Volume)> EditVolume;
  // The decompression PPI and the CRC32 GUID-defined section extraction PPI, with the GUID
  // HOB that lets the core use the latter.
  bool SectionPpis = false;
  // An EFI_PEI_SECURITY2_PPI whose verdict this gives (sets *Defer to refuse a module).
  std::function<EFI_STATUS(UINT32 AuthenticationStatus, EFI_PEI_FILE_HANDLE File, BOOLEAN* Defer)> Security;
  // Native modules for the host load-file PPI, by the name a file's host-module section holds;
  // a name not listed here is loaded as FW_IMAGE_DIR/NAME.so.
  std::vector<std::pair<std::string, EFI_PEIM_ENTRY_POINT2>> HostModules;
  int TimeLimitMs = 20000;
};

std::unique_ptr<BootRecord> Boot(const SecOptions& Options);

// In the child: appends one event text to the running boot's record.
void SecLog(const char* Text);
BootRecord* SecRecord();

}  // namespace emu
