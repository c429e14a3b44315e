// The SMBIOS capture flash: prints the two SMBIOS files QEMU hands the firmware through fw_cfg
// (the entry point and the structure table) in hexadecimal on the debug console, one line each,
// and ends the run. Read by port, which every machine type has.
#include "emu/qemu/Sec.h"

namespace sec {

namespace {

constexpr UINT16 kFwCfgSelector = 0x510;
constexpr UINT16 kFwCfgData = 0x511;
constexpr UINT16 kFwCfgFileDir = 0x19;
constexpr UINT32 kNameSize = 56;

void Select(UINT16 item) { __asm__ volatile("outw %0, %1" : : "a"(item), "Nd"(kFwCfgSelector)); }
UINT8 Next() { return In8(kFwCfgData); }
UINT32 NextBe32() {
  UINT32 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | Next();
  return v;
}

bool SameName(const char* a, const char* b) {
  for (UINT32 i = 0; i < kNameSize; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

void PrintFile(const char* name) {
  Select(kFwCfgFileDir);
  UINT32 count = NextBe32();
  UINT16 select = 0;
  UINT32 size = 0;
  for (UINT32 i = 0; i < count; ++i) {
    UINT32 entrySize = NextBe32();
    UINT16 entrySelect = UINT16(Next() << 8);
    entrySelect = UINT16(entrySelect | Next());
    Next();
    Next();
    char entryName[kNameSize];
    for (UINT32 j = 0; j < kNameSize; ++j) entryName[j] = char(Next());
    if (select == 0 && SameName(entryName, name)) {
      select = entrySelect;
      size = entrySize;
    }
  }
  Print("smbios: ");
  Print(name);
  if (select == 0) {
    Print(" absent\n");
    return;
  }
  Print(" ");
  Select(select);
  for (UINT32 i = 0; i < size; ++i) {
    UINT8 b = Next();
    Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[b >> 4]));
    Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[b & 0xF]));
  }
  Print("\n");
}

}  // namespace

void CaptureSmbios() {
  PrintFile("etc/smbios/smbios-anchor");
  PrintFile("etc/smbios/smbios-tables");
  ExitMachine(SEC_EXIT_SMBIOS_CAPTURE);
}

}  // namespace sec
