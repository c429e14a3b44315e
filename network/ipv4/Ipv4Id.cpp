// Identification numbers that an observer cannot use to count our traffic (RFC 7739, 5.3):
// a table of counters picked by a keyed hash of (source, destination, protocol), each number
// offset by a second keyed hash. One destination sees its own sequence; the keys come from
// the RNG protocol when there is one.
#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"

namespace {

constexpr UINT32 kTableSize = 256;

struct IdState {
  UINT64 Key[4];  // two SipHash keys of 128 bits
  UINT16 Counter[kTableSize];
};
IdState gId;

UINT64 Rotl(UINT64 X, int B) { return (X << B) | (X >> (64 - B)); }

// SipHash-2-4 of one 64-bit message word under the key (K0, K1).
UINT64 Sip(UINT64 K0, UINT64 K1, UINT64 M) {
  UINT64 V0 = K0 ^ 0x736f6d6570736575ull, V1 = K1 ^ 0x646f72616e646f6dull;
  UINT64 V2 = K0 ^ 0x6c7967656e657261ull, V3 = K1 ^ 0x7465646279746573ull;
  auto Round = [&] {
    V0 += V1; V1 = Rotl(V1, 13); V1 ^= V0; V0 = Rotl(V0, 32);
    V2 += V3; V3 = Rotl(V3, 16); V3 ^= V2;
    V0 += V3; V3 = Rotl(V3, 21); V3 ^= V0;
    V2 += V1; V1 = Rotl(V1, 17); V1 ^= V2; V2 = Rotl(V2, 32);
  };
  const UINT64 Words[2] = {M, UINT64(8) << 56};
  for (UINT64 W : Words) {
    V3 ^= W;
    Round();
    Round();
    V0 ^= W;
  }
  V2 ^= 0xFF;
  for (int I = 0; I < 4; ++I) Round();
  return V0 ^ V1 ^ V2 ^ V3;
}

}  // namespace

VOID Ipv4IdSeed(const UINT8* Key, UINTN KeyLength) {
  MemZero(&gId, sizeof gId);
  UINT8* To = reinterpret_cast<UINT8*>(&gId);
  for (UINTN I = 0; I < KeyLength && I < sizeof gId; ++I) To[I] = Key[I];
}

UINT16 Ipv4NextIdentification(UINT32 Src, UINT32 Dst, UINT8 Protocol) {
  // The three fields fit one word: the destination, and the source folded with the protocol.
  const UINT64 M = UINT64(Dst) << 32 | (Src ^ (UINT32(Protocol) << 24));
  const UINT32 Index = UINT32(Sip(gId.Key[0], gId.Key[1], M)) % kTableSize;
  const UINT16 Offset = UINT16(Sip(gId.Key[2], gId.Key[3], M));
  return UINT16(Offset + gId.Counter[Index]++);
}
