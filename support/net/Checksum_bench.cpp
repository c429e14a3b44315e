// The packet-buffer checksum against a straightforward byte loop, and fragment-table
// building on 1,000-segment buffers against ten 100-segment ones (equal when linear).
#include <cstdio>
#include <vector>

#include "emu/core/Machine.h"
#include "support/net/NetLib.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

namespace {

// Firmware code runs on general registers only (no SSE), and so does the byte loop here.
__attribute__((target("general-regs-only"))) UINT16 ByteLoop(const UINT8* p, size_t n) {
  // Carries gather in the upper half until the end. The 64k case adds 32,768 words of at most
  // 0xFFFF, which stays below 2^31.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) | uint32_t(p[i + 1]) << 8;
  if (n & 1) sum += p[n - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return UINT16(sum);
}

// Writing results to a volatile keeps the compiler from dropping the timed calls.
volatile UINT16 gSink;

void ChecksumCase(const char* name, size_t size, int rounds) {
  std::vector<UINT8> data(size);
  // The multiplier is odd, so each run of 256 bytes holds all 256 values, the same on each run.
  for (size_t i = 0; i < size; ++i) data[i] = UINT8(i * 131 + 7);
  PacketFragment fragment = {UINT32(size), data.data()};
  PacketBuffer* buffer = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
  // This comparison runs before the timing. A mismatch is printed, but the case still reports its
  // times and the exit code stays 0.
  if (PacketBufferChecksum(buffer) != ByteLoop(data.data(), size)) std::printf("bench %s: MISMATCH\n", name);
  double ours = bench::BestSeconds([&] {
    for (int r = 0; r < rounds; ++r) gSink = PacketBufferChecksum(buffer);
  });
  double peer = bench::BestSeconds([&] {
    for (int r = 0; r < rounds; ++r) gSink = ByteLoop(data.data(), size);
  });
  bench::Report(name, ours, peer);
  buffer->Vector->BlockCount = 0;  // the block is ours
  PacketBufferFree(buffer);
}

double FragmentTableSeconds(UINT32 segments, int rounds) {
  std::vector<UINT8> data(segments * 4);
  std::vector<PacketFragment> in(segments), out(segments);
  for (UINT32 i = 0; i < segments; ++i) in[i] = {4, data.data() + 4 * i};
  PacketBuffer* buffer = PacketBufferFromFragments(in.data(), segments, 0, 0, nullptr, nullptr);
  double t = bench::BestSeconds([&] {
    for (int r = 0; r < rounds; ++r) {
      // The count is passed by address and may be changed by the call, so it is set again each
      // round.
      UINT32 count = segments;
      PacketBufferBuildFragmentTable(buffer, out.data(), &count);
      gSink = UINT16(count);
    }
  });
  // The segments point into data, which the vector frees, so the buffer must not free them too.
  buffer->Vector->BlockCount = 0;
  PacketBufferFree(buffer);
  return t;
}

}  // namespace

int main() {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  const int scale = bench::Quick() ? 1 : 20;
  ChecksumCase("net_checksum_1500", 1500, 2000 * scale);
  ChecksumCase("net_checksum_64k", 65536, 50 * scale);
  // Both runs handle 200,000 x scale segments, 1000 x 200 and 100 x 2000. A quadratic build would
  // make the first about ten times slower.
  double big = FragmentTableSeconds(1000, 200 * scale);
  double small = FragmentTableSeconds(100, 2000 * scale);
  bench::Report("net_fragment_table_1000_vs_10x100", big, small);
  emu::Shutdown();
  return 0;
}
