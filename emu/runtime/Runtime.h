// The bench's runtime services: variables (volatile and non-volatile, the latter kept in a
// file between runs), the real-time clock and ResetSystem.
//
// Variable rules beyond the standard's letter (the bench's decisions):
// - every non-delete write needs BOOTSERVICE_ACCESS; RUNTIME_ACCESS without it, unknown bits,
//   an empty name and a changed attribute set on an existing variable are EFI_INVALID_PARAMETER;
// - AUTHENTICATED_WRITE_ACCESS (deprecated) and HARDWARE_ERROR_RECORD give EFI_UNSUPPORTED;
// - TIME_BASED_AUTHENTICATED_WRITE_ACCESS writes carry an EFI_VARIABLE_AUTHENTICATION_2
//   descriptor, which is checked for form (PKCS7 GUID certificate, zeroed time fields) and
//   stripped; the signature is not verified (see SetAuthenticatedWritePolicy). A non-append
//   write needs a timestamp later than the stored one, a header-only payload deletes, and
//   such a variable cannot be deleted or rewritten without the attribute;
// - each variable costs kVariableOverhead + name bytes (with the terminator) + data bytes of
//   its store's limit; a write past the limit is EFI_OUT_OF_RESOURCES and changes nothing; one
//   whose name and data exceed maxVariableSize (QueryVariableInfo's MaximumVariableSize) is
//   EFI_INVALID_PARAMETER;
// - the globally defined variables: the read-only ones (SecureBoot, SetupMode, PlatformLangCodes,
//   OsIndicationsSupported...) refuse every write with EFI_WRITE_PROTECTED (the platform sets them
//   through StorePlatformVariable); the others (Boot####, BootOrder, ConIn, PlatformLang,
//   Timeout...) take only their own attributes, else EFI_INVALID_PARAMETER. Both refusals, and
//   a write after ExitBootServices that the standard forbids, are broken rules (RuleBroken);
// - enumeration order is creation order (a rewrite keeps the place).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "uefi/SystemTable.h"

namespace emu {

struct RuntimeConfig {
  std::string varsFile;              // empty: non-volatile variables live in memory only
  uint64_t storeLimit = 64 * 1024;   // bytes per store (NV and volatile each)
  uint64_t maxVariableSize = 8 * 1024;  // name (with terminator) and data of one variable
  // The machine's clock and power switch; null: emu::NowNs and emu::PowerOff.
  uint64_t (*nowNs)() = nullptr;
  void (*powerOff)(const PowerOffRecord& record) = nullptr;
};

inline constexpr uint64_t kVariableOverhead = 32;

// Fills every slot of rt (the caller sets the header and its CRC) and loads the NV store.
// The high monotonic count, kept in the same file, goes up by one per init.
void InitRuntimeServices(EFI_RUNTIME_SERVICES* rt, const RuntimeConfig& config);
// Whether path can be the NV store: missing (a new store), a store, or a damaged store (set
// aside at init). False with the reason for a file that is not a store: init leaves such a
// file as it is and fails non-volatile writes.
bool VariableStoreUsable(const std::string& path, std::string* why);
// Writes the NV store back and forgets every variable.
void ShutdownRuntimeServices();
// The high half of the platform's monotonic count as it stands (GetNextHighMonotonicCount
// moves it on).
uint32_t HighMonotonicCount();
// After ExitBootServices only RUNTIME_ACCESS variables are visible, and only the non-volatile
// ones writable.
void RuntimeExitBootServices();

// Sets a variable as the platform does, past the read-only and attribute rules (e.g.
// SecureBoot, PlatformLangCodes); the other checks and the store limits apply.
EFI_STATUS StorePlatformVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                                 const void* data, size_t size);

// The driver stage's claim on a read-only global variable it sets itself (PlatformRecovery####):
// its writes pass until the claim ends, when its variable lock binds.
void ClaimPlatformVariable(const std::u16string& name, bool claimed);

// Test hooks.
void RefuseVariableWrites(const std::u16string& name, bool refuse);  // SetVariable gives EFI_WRITE_PROTECTED
// SetVariable of name (empty: every name) gives status, e.g. EFI_DEVICE_ERROR; EFI_SUCCESS clears.
void FailVariableWrites(const std::u16string& name, EFI_STATUS status);
// SetVariable calls naming name (deletes included) since the runtime services were set up.
uint64_t VariableWriteCount(const std::u16string& name);
void SetWallClock(const EFI_TIME& now);                            // what GetTime reads from now on
void FailGetTime(EFI_STATUS status);                               // EFI_SUCCESS clears
// Allows rewriting a time-based authenticated variable with an equal or older timestamp.
void RelaxAuthenticatedTimestamps(bool relax);
// Decides each time-based authenticated write after its descriptor passed the form checks
// (payload is what follows the descriptor). Null (the default) accepts every write.
using AuthenticatedWritePolicy = EFI_STATUS (*)(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes,
                                                const uint8_t* payload, size_t size);
void SetAuthenticatedWritePolicy(AuthenticatedWritePolicy policy);
// Every SetVariable call images made since Boot (or the last clear), refused ones included; the
// platform's own writes (StorePlatformVariable) are not in it.
struct VariableWrite {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::string data;
  EFI_STATUS status;
};
const std::vector<VariableWrite>& VariableWrites();
void ClearVariableWrites();
// The last ResetSystem call of this run (happened false when none).
const PowerOffRecord& LastResetSystem();

}  // namespace emu
