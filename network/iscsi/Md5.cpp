/*
 * Computes an MD5 digest over data fed in pieces of any size. Bytes collect in the context's
 * 64-byte block, and each full block is folded into the four state words. Init must come first;
 * final sends its padding through the same update path and then wipes the context, so another
 * digest needs a new init.
 */
#include "network/iscsi/Md5.h"

#include "support/base/Memory.h"

namespace {

constexpr UINT32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr UINT8 kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// N must be 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
UINT32 Rotate(UINT32 X, UINT32 N) { return (X << N) | (X >> (32 - N)); }

VOID Md5Transform(UINT32* State, const UINT8* Block) {
  UINT32 M[16];
  // Words are assembled low byte first, so neither the host's byte order nor Block's alignment
  // matters.
  for (UINTN I = 0; I < 16; ++I)
    M[I] = UINT32(Block[4 * I]) | UINT32(Block[4 * I + 1]) << 8 | UINT32(Block[4 * I + 2]) << 16 |
           UINT32(Block[4 * I + 3]) << 24;
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3];
  for (UINT32 I = 0; I < 64; ++I) {
    UINT32 F;
    UINT32 G;
    switch (I / 16) {
      case 0: F = (B & C) | (~B & D); G = I; break;
      case 1: F = (D & B) | (~D & C); G = (5 * I + 1) % 16; break;
      case 2: F = B ^ C ^ D; G = (3 * I + 5) % 16; break;
      default: F = C ^ (B | ~D); G = (7 * I) % 16; break;
    }
    const UINT32 Next = D;
    D = C;
    C = B;
    // A must keep its old value until this sum is done. At I = 16 the shift index is 1 * 4 + 0,
    // giving 5.
    B = B + Rotate(A + F + kSine[I] + M[G], kShift[(I / 16) * 4 + I % 4]);
    A = Next;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
}

}  // namespace

VOID Md5Init(Md5Context* Context) {
  Context->State[0] = 0x67452301;
  Context->State[1] = 0xefcdab89;
  Context->State[2] = 0x98badcfe;
  Context->State[3] = 0x10325476;
  Context->Length = 0;
}

VOID Md5Update(Md5Context* Context, const VOID* Data, UINTN Size) {
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  UINTN Used = UINTN(Context->Length % 64);
  Context->Length += Size;
  while (Size > 0) {
    // With 60 bytes held and 10 arriving, 4 complete the block and 6 start the next.
    const UINTN Take = Size < 64 - Used ? Size : 64 - Used;
    MemCopy(Context->Block + Used, Bytes, Take);
    Used += Take;
    Bytes += Take;
    Size -= Take;
    if (Used == 64) {
      Md5Transform(Context->State, Context->Block);
      Used = 0;
    }
  }
}

VOID Md5Final(Md5Context* Context, UINT8* Digest) {
  // Taken before padding, because the updates below advance Length too.
  const UINT64 Bits = Context->Length * 8;
  const UINT8 Pad = 0x80;
  const UINT8 Zero = 0;
  // A 3-byte message gets 0x80 and 52 zeros to reach 56; a 56-byte one runs on to 120, filling a
  // second block.
  Md5Update(Context, &Pad, 1);
  while (Context->Length % 64 != 56) Md5Update(Context, &Zero, 1);
  UINT8 Tail[8];
  for (UINTN I = 0; I < 8; ++I) Tail[I] = UINT8(Bits >> (8 * I));
  Md5Update(Context, Tail, 8);
  for (UINTN I = 0; I < 4; ++I)
    for (UINTN J = 0; J < 4; ++J) Digest[4 * I + J] = UINT8(Context->State[I] >> (8 * J));
  MemZero(Context, sizeof *Context);
}
