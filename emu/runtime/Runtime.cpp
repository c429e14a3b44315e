// The runtime services table: variables and the clock live in their own files; here are
// reset, the services a machine without capsules or virtual mapping refuses, and start-up.
#include "emu/runtime/Runtime.h"

#include "emu/runtime/internal/Runtime.h"

namespace emu {
namespace {

// Chosen by InitRuntimeServices from the config; when null, ResetSystem falls back to PowerOff.
void (*gPowerOff)(const PowerOffRecord&) = nullptr;
PowerOffRecord gLastReset;

// PowerOff unwinds without running destructors, so the record lives in a global, not on
// this frame.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID* data) {
  // Starts from a blank record so that data from an earlier reset cannot show through when this
  // call passes none.
  gLastReset = PowerOffRecord{};
  gLastReset.happened = true;
  gLastReset.reset = true;
  gLastReset.resetType = type;
  gLastReset.resetStatus = status;
  // Copied by length, so zero bytes inside the data are kept; a null pointer or zero size leaves
  // resetData empty.
  if (data && size) gLastReset.resetData.assign(static_cast<const char*>(data), size);
  gLastReset.why = "ResetSystem";
  // The record must be complete by here, since PowerOff does not come back. A hook that returns
  // lets ResetSystem return to its caller.
  if (gPowerOff)
    gPowerOff(gLastReset);
  else
    PowerOff(gLastReset);
}

// The refused services leave their output arguments unwritten, so callers must look at the status
// first.
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* high) {
  // Checked before the count is drawn, so a refused call does not ask for the next one.
  if (!high) return EFI_INVALID_PARAMETER;
  *high = runtime::NextHighMonotonicCount();
  return EFI_SUCCESS;
}

std::vector<VariableWrite> gVariableWrites;

// Stands in the table in place of runtime::SetVariable and logs each call once its status is
// known, so refused writes are listed too. The entry holds the arguments as passed: an append logs
// just the appended bytes, not the resulting value.
EFI_STATUS EFIAPI LoggedSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                    const VOID* data) {
  EFI_STATUS status = runtime::SetVariable(name, guid, attributes, dataSize, data);
  // A null name, GUID or data pointer is logged as an empty string, a zero GUID or empty data,
  // since the refused calls reach this line as well.
  VariableWrite write{name ? std::u16string(name) : std::u16string(), guid ? *guid : EFI_GUID{}, attributes,
                      data ? std::string(static_cast<const char*>(data), dataSize) : std::string(), status};
  gVariableWrites.push_back(std::move(write));
  return status;
}

}  // namespace

// Refers to the live log: a later SetVariable may move its entries, and ClearVariableWrites
// empties it for holders of the reference.
const std::vector<VariableWrite>& VariableWrites() { return gVariableWrites; }
void ClearVariableWrites() { gVariableWrites.clear(); }

uint32_t HighMonotonicCount() { return runtime::CurrentHighMonotonicCount(); }

void InitRuntimeServices(EFI_RUNTIME_SERVICES* rt, const RuntimeConfig& config) {
  // The assignment below replaces the whole table, so the caller's header is saved and put back.
  // The entries are positional and must keep the order of the struct's fields.
  EFI_TABLE_HEADER header = rt->Hdr;
  *rt = EFI_RUNTIME_SERVICES{header,
                             runtime::GetTime,
                             runtime::SetTime,
                             GetWakeupTime,
                             SetWakeupTime,
                             SetVirtualAddressMap,
                             ConvertPointer,
                             runtime::GetVariable,
                             runtime::GetNextVariableName,
                             LoggedSetVariable,
                             GetNextHighMonotonicCount,
                             ResetSystem,
                             UpdateCapsule,
                             QueryCapsuleCapabilities,
                             runtime::QueryVariableInfo};
  gPowerOff = config.powerOff;
  // The last reset and the write log stay readable after ShutdownRuntimeServices, until the next
  // start clears them here.
  gLastReset = PowerOffRecord{};
  gVariableWrites.clear();
  runtime::InitClock(config.nowNs ? config.nowNs : NowNs);
  runtime::InitVariables(config);
}

void ShutdownRuntimeServices() { runtime::ShutdownVariables(); }
void RuntimeExitBootServices() { runtime::VariablesExitBootServices(); }
const PowerOffRecord& LastResetSystem() { return gLastReset; }

}  // namespace emu
