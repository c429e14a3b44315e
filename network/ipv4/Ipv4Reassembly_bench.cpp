// Reassembly: a 64 KiB datagram from 8-byte fragments in random order next to the same bytes
// in 1480-byte fragments in order, through the input checks and the reassembler (per byte);
// and the same per fragment, which shows the cost of a fragment does not grow with their number.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "emu/core/Machine.h"
#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

namespace {

constexpr UINT32 kPayload = 65000;

VOID EFIAPI KeepFrame(VOID*) {}

// Fragments of one datagram (header each, checksum right), as they would come off the wire.
std::vector<std::vector<UINT8>> Fragments(UINT32 size, UINT16 id, bool shuffle) {
  std::vector<std::vector<UINT8>> out;
  for (UINT32 at = 0; at < kPayload; at += size) {
    const UINT32 n = std::min(size, kPayload - at);
    std::vector<UINT8> f(20 + n);
    const UINT16 frag = UINT16(at / 8 | (at + n < kPayload ? 0x2000 : 0));
    const UINT8 h[20] = {0x45, 0, UINT8((20 + n) >> 8), UINT8(20 + n), UINT8(id >> 8), UINT8(id), UINT8(frag >> 8),
                         UINT8(frag), 64, 17, 0, 0, 10, 77, 0, 1, 10, 77, 0, 2};
    std::memcpy(f.data(), h, 20);
    for (UINT32 i = 0; i < n; ++i) f[20 + i] = UINT8((at + i) % 251);
    const UINT16 sum = UINT16(~BlockChecksum(f.data(), 20));
    std::memcpy(&f[10], &sum, 2);
    out.push_back(std::move(f));
  }
  if (shuffle) std::shuffle(out.begin(), out.end(), std::mt19937(99));
  return out;
}

// One pass: every fragment through the checks; the whole datagram must come out once.
bool Reassemble(Ipv4ServiceContext* S, const std::vector<std::vector<UINT8>>& frames, std::vector<std::vector<UINT8>>& work) {
  int whole = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    work[i] = frames[i];  // the header is made host order in place
    PacketFragment F{UINT32(work[i].size()), work[i].data()};
    PacketBuffer* P = PacketBufferFromFragments(&F, 1, 0, 0, KeepFrame, nullptr);
    PacketBuffer* D = Ipv4CheckAndReassemble(S, P, 0);
    if (D) {
      whole += D->TotalSize == kPayload;
      PacketBufferFree(D);
    }
  }
  return whole == 1;
}

}  // namespace

int main() {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  auto* S = static_cast<Ipv4ServiceContext*>(PoolAllocateZeroed(sizeof(Ipv4ServiceContext)));
  ListInitHead(&S->Interfaces);
  ListInitHead(&S->Groups);
  ListInitHead(&S->Children);
  Ipv4InitReassembly(S);
  auto* If = static_cast<Ipv4Interface*>(PoolAllocateZeroed(sizeof(Ipv4Interface)));
  If->Configured = TRUE;
  If->Ip = 0x0A4D0002;
  If->SubnetMask = 0xFFFFFF00;
  If->SubnetBroadcast = If->NetBroadcast = 0x0A4D00FF;
  ListInsertTail(&S->Interfaces, &If->Link);

  const auto tiny = Fragments(8, 1, true), big = Fragments(1480, 2, false);
  std::vector<std::vector<UINT8>> work(tiny.size());
  if (!Reassemble(S, tiny, work) || !Reassemble(S, big, work)) std::printf("bench ipv4_reassembly: MISMATCH\n");
  const int rounds = bench::Quick() ? 2 : 20;
  const double ours = bench::BestSeconds([&] {
    for (int r = 0; r < rounds; ++r) Reassemble(S, tiny, work);
  });
  const double peer = bench::BestSeconds([&] {
    for (int r = 0; r < rounds * 20; ++r) Reassemble(S, big, work);
  });
  // Per byte: both carry the same 65,000 bytes, the peer's runs 20 times as often.
  bench::Report("ipv4_reassembly", ours, peer / 20);
  bench::Report("ipv4_reassembly_per_fragment", ours / double(tiny.size()), peer / 20 / double(big.size()));
  Ipv4FlushReassembly(S);
  PoolFree(If);
  PoolFree(S);
  emu::Shutdown();
  return 0;
}
