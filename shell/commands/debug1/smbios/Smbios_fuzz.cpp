// The structure walk, the handle index and every decoder at the raw and decoded levels over
// arbitrary bytes: each must end and stay inside the table. The first two bytes are the table
// version in force, the rest is the table; an event log is read from the input itself, which
// stands at kInputAddress in the machine's memory (every other address reads as all ones).
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/commands/debug1/smbios/Smbios.h"
#include "support/cpu/CpuOps.h"
#include "support/uefi/Pool.h"

namespace {

constexpr uint64_t kInputAddress = 0x1000;
const uint8_t* gInput = nullptr;
size_t gInputSize = 0;

}  // namespace

// The output goes nowhere, but every text argument is read to its end.
EFI_STATUS EFIAPI PrintFormatted(INTN, INTN, const CHAR16* Format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Format);
  for (const CHAR16* f = Format; *f != 0; ++f) {
    if (*f != u'%') continue;
    ++f;
    while (*f == u'-' || *f == u'0' || *f == u'l' || *f == u'L' || (*f >= u'1' && *f <= u'9')) ++f;
    if (*f == 0) break;
    if (*f == u'a') {
      const char* s = __builtin_va_arg(args, const char*);
      if (s != nullptr) (void)strlen(s);
    } else if (*f == u's') {
      const CHAR16* s = __builtin_va_arg(args, const CHAR16*);
      while (s != nullptr && *s != 0) ++s;
    } else if (*f != u'%' && *f != u'N' && *f != u'H' && *f != u'B' && *f != u'E' && *f != u'V') {
      (void)__builtin_va_arg(args, UINT64);
    }
  }
  __builtin_ms_va_end(args);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PrintHiiString(INTN, INTN, const CHAR8*, EFI_STRING_ID, EFI_HII_HANDLE, ...) { return EFI_SUCCESS; }
VOID PrintHexDump(UINTN, UINTN, UINTN Size, const VOID* Data) {
  volatile UINT8 sink = 0;
  for (UINTN i = 0; i < Size; ++i) sink = sink + static_cast<const UINT8*>(Data)[i];
}
EFI_HII_HANDLE CommandSetHii(CommandSetId) { return nullptr; }
VOID* PoolAllocateZeroed(UINTN Size) { return calloc(1, Size ? Size : 1); }
VOID PoolFree(VOID* Buffer) { free(Buffer); }
VOID CpuMemReadBlock(UINTN Address, UINTN Size, VOID* Buffer) {
  auto* out = static_cast<uint8_t*>(Buffer);
  for (UINTN i = 0; i < Size; ++i) {
    const uint64_t a = uint64_t(Address) + i;
    out[i] = a >= kInputAddress && a - kInputAddress < gInputSize ? gInput[a - kInputAddress] : 0xFF;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  gInput = data;
  gInputSize = size;
  smbios::gMajor = data[0];
  smbios::gMinor = data[1];
  // The table in a buffer of its own size, so a read past it is seen.
  std::vector<uint8_t> bytes(data + 2, data + size);
  const smbios::Table t{bytes.data(), bytes.size(), kInputAddress + 2};
  const UINT64 count = smbios::ListStructures(t, nullptr, ~UINT64(0), FALSE);
  if (count > bytes.size() / smbios::kHeaderSize) __builtin_trap();
  std::vector<smbios::Entry> entries(count ? count : 1);
  smbios::ListStructures(t, entries.data(), count, FALSE);
  std::vector<UINT64> first(count ? count : 1), scratch(0x10000);
  smbios::IndexHandles(entries.data(), count, first.data(), scratch.data());
  for (UINT64 i = 0; i < count; ++i) {
    const smbios::Entry& e = entries[i];
    if (e.Offset + e.Length > bytes.size() || first[i] > i || entries[first[i]].Handle != e.Handle) __builtin_trap();
    for (UINT8 level = smbios::ShowNormal; level <= smbios::ShowDetail; ++level) smbios::RecordDump(t, e, level);
  }
  return 0;
}
