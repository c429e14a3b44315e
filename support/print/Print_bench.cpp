// Formats mixed lines ("%d %x %s %g %r" with widths) with the engine and with the host
// snprintf doing the same work: the GUID through the same hex format, the status name
// looked up in a table.
#include <cstdio>
#include <cstring>

#include "support/print/Print.h"
#include "tools/benchlib/Bench.h"

namespace {

// The three tables are parallel and indexed by the same k. The loops take k from i & 3, so each
// must keep four entries.
const EFI_GUID kGuids[4] = {
    {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
    {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
    {0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
    {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
};
const char* const kNames[4] = {"BlockIo", "ConsoleOut", "LoadedImage", "DevicePath"};
// Success, two errors and a warning, so the lookup goes through both of the peer's tables.
const EFI_STATUS kStatuses[4] = {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_WARN_STALE_DATA};

// The peer's status lookup: a plain table, as a C program would keep it.
const char* PeerStatus(EFI_STATUS s) {
  static const char* const errors[] = {"", "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size",
                                       "Buffer Too Small", "Not Ready", "Device Error", "Write Protected",
                                       "Out of Resources", "Volume Corrupt", "Volume Full", "No Media",
                                       "Media changed", "Not Found"};
  static const char* const warnings[] = {"Success", "Warning Unknown Glyph", "Warning Delete Failure",
                                         "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data"};
  // The top bit marks an error and the low byte picks its text: EFI_NOT_FOUND is that bit plus 14,
  // which gives errors[14]. The bounds 15 and 6 are the table lengths and must change with them.
  if ((s >> 63) != 0) return (s & 0xFF) < 15 ? errors[s & 0xFF] : "?";
  return s < 6 ? warnings[s] : "?";
}

// Volatile, so the stores of the totals must happen and the formatting behind them can't be
// dropped as unused.
volatile UINTN gSink;

}  // namespace

int main() {
  const int lines = bench::Quick() ? 100000 : 1000000;
  char buffer[256];

  double ours = bench::BestSeconds([&] {
    UINTN total = 0;
    for (int i = 0; i < lines; ++i) {
      int k = i & 3;
      // The decimal starts at -5000 and turns positive at i = 136, so both signs are printed. The
      // hex product is unsigned and wraps at 32 bits: i = 2 gives 3C6EF362.
      total += FormatAscii(buffer, sizeof(buffer), "%8d %08x %-12a %g %r\n", i * 37 - 5000, i * 2654435761u, kNames[k],
                           &kGuids[k], kStatuses[k]);
    }
    gSink = total;
  });

  double peer = bench::BestSeconds([&] {
    UINTN total = 0;
    for (int i = 0; i < lines; ++i) {
      int k = i & 3;
      const EFI_GUID& g = kGuids[k];
      // The engine prints hex in upper case and turns "\n" into "\r\n", so the peer spells out
      // both to do equal work.
      total += std::snprintf(buffer, sizeof(buffer), "%8d %08X %-12s %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X %s\r\n",
                             i * 37 - 5000, i * 2654435761u, kNames[k], g.Data1, g.Data2, g.Data3, g.Data4[0],
                             g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7],
                             PeerStatus(kStatuses[k]));
    }
    gSink = total;
  });

  // Both sides must have produced the same line.
  char check[256];
  // Entry 1 is an error status, so the compared line ends in "Not Found" after the GUID.
  int k = 1;
  FormatAscii(buffer, sizeof(buffer), "%8d %08x %-12a %g %r\n", 42, 0xabcu, kNames[k], &kGuids[k], kStatuses[k]);
  const EFI_GUID& g = kGuids[k];
  std::snprintf(check, sizeof(check), "%8d %08X %-12s %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X %s\r\n", 42, 0xabcu,
                kNames[k], g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7], PeerStatus(kStatuses[k]));
  // A mismatch prints both lines and exits with 1 before any timing is reported.
  if (std::strcmp(buffer, check) != 0) {
    std::printf("print-engine: outputs differ:\n%s%s", buffer, check);
    return 1;
  }
  bench::Report("print-engine", ours, peer);
  return 0;
}
