// Shared between the runtime services' files; not for callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/runtime/Runtime.h"

namespace emu::runtime {

// Variables (Variables.cpp).
void InitVariables(const RuntimeConfig& config);
void ShutdownVariables();
void VariablesExitBootServices();
uint32_t NextHighMonotonicCount();
uint32_t CurrentHighMonotonicCount();
EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
EFI_STATUS EFIAPI GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              const VOID* data);
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining, UINT64* maxSize);

// The clock (Clock.cpp).
void InitClock(uint64_t (*nowNs)());
bool ValidTime(const EFI_TIME& t);
int CompareTime(const EFI_TIME& a, const EFI_TIME& b);  // by the date and time fields
EFI_STATUS EFIAPI GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
EFI_STATUS EFIAPI SetTime(EFI_TIME* time);

// The NV store file: a versioned binary format (VarFile.cpp).
struct StoredVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  EFI_TIME timestamp{};  // time-based authenticated variables only
  std::vector<uint8_t> data;
};
struct StoreFile {
  uint32_t monotonicHigh = 0;
  std::vector<StoredVariable> variables;
};
// Loaded: a store, or an empty one for a missing file. Refused (with the reason): not a file,
// unreadable, or without the store's header; such a file is left alone. Damaged (with the
// reason): a store whose records do not hold together.
enum class StoreRead { Loaded, Refused, Damaged };
StoreRead ReadStoreFile(const std::string& path, StoreFile* out, std::string* error);
// Renames a damaged store to PATH.corrupt, or PATH.corrupt.2, .3 ... when earlier copies are
// kept; false if it cannot.
bool SetAsideStoreFile(const std::string& path, std::string* keptAs);
// Removes PATH.tmp.PID files that writers killed mid-write left (their process is gone).
void RemoveStaleTemporaries(const std::string& path);
// Temp file, fsync, rename: a crash leaves the old file or the new one, never half of one.
bool WriteStoreFile(const std::string& path, const StoreFile& store, std::string* error);
std::vector<uint8_t> EncodeStore(const StoreFile& store);
bool DecodeStore(const uint8_t* data, size_t size, StoreFile* out, std::string* error);

}  // namespace emu::runtime
