// The UEFI decompressor. Tables are built from complete canonical codes only, and every match
// is checked against what has been written, so corrupt input ends the decode early.
#include "support/formats/Decompress.h"

namespace formats {
namespace {

using namespace compress;

UINT32 Get32(const UINT8* p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

// Reading past the end is an error, not zeros: a valid stream never needs it, and it bounds
// the work a corrupt stream can cause.
struct BitReader {
  const UINT8* data;
  UINT64 bits;
  UINT64 at = 0;
  BOOLEAN overrun = FALSE;
  UINT32 Bit() {
    if (at >= bits) {
      overrun = TRUE;
      return 0;
    }
    UINT32 b = (data[at >> 3] >> (7 - (at & 7))) & 1;
    ++at;
    return b;
  }
  UINT32 Get(int n) {
    UINT32 v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
};

// A canonical Huffman code (shorter codes first, then symbol order), or a single symbol that
// costs no bits.
struct Decoder {
  int single = -1;
  UINT16 count[kMaxCodeLength + 1] = {};
  UINT16 symbols[kNC] = {};

  BOOLEAN Build(const UINT8* lengths, int n) {
    single = -1;
    for (UINT16& c : count) c = 0;
    for (int i = 0; i < n; ++i) count[lengths[i]]++;
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return FALSE;  // over-subscribed
    }
    if (left != 0) return FALSE;  // incomplete: some bit strings would decode to nothing
    UINT16 offset[kMaxCodeLength + 2] = {};
    for (int len = 1; len <= kMaxCodeLength; ++len) offset[len + 1] = UINT16(offset[len] + count[len]);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) symbols[offset[lengths[i]]++] = UINT16(i);
    return TRUE;
  }
  int Decode(BitReader& r) const {
    if (single >= 0) return single;
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      code |= int(r.Bit());
      int n = count[len];
      if (code - first < n) return symbols[index + code - first];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

struct Inflater {
  BitReader in;
  Decoder t, c, p;
  const CHAR8* why = nullptr;

  BOOLEAN Fail(const CHAR8* reason) {
    if (!why) why = reason;
    return FALSE;
  }

  // Code lengths of the extra (T) and position (P) sets: 3 bits, or 111 and a unary tail for
  // 7 and more. In the T set two bits after the third length skip up to three zero lengths.
  BOOLEAN ReadPtLengths(Decoder& d, int nn, int nbits, int special) {
    UINT32 n = in.Get(nbits);
    if (n == 0) {
      UINT32 sym = in.Get(nbits);
      if (sym >= UINT32(nn)) return Fail("single-symbol table names no symbol");
      d.single = int(sym);
      return TRUE;
    }
    if (n > UINT32(nn)) return Fail("length table longer than its symbol set");
    UINT8 lengths[kNT] = {};
    UINT32 i = 0;
    while (i < n) {
      UINT32 len = in.Get(3);
      if (len == 7)
        while (in.Bit()) {
          if (++len > kMaxCodeLength) return Fail("code length above 16");
          if (in.overrun) return Fail("stream ends inside a table");
        }
      lengths[i++] = UINT8(len);
      if (int(i) == special) {
        UINT32 zeros = in.Get(2);
        if (i + zeros > n) return Fail("zero run past the table");
        i += zeros;
      }
    }
    if (in.overrun) return Fail("stream ends inside a table");
    return d.Build(lengths, nn) || Fail("length table is not a complete code");
  }

  BOOLEAN ReadCLengths() {
    UINT32 n = in.Get(kCBits);
    if (n == 0) {
      UINT32 sym = in.Get(kCBits);
      if (sym >= UINT32(kNC)) return Fail("single-symbol table names no symbol");
      c.single = int(sym);
      return TRUE;
    }
    if (n > UINT32(kNC)) return Fail("length table longer than its symbol set");
    UINT8 lengths[kNC] = {};
    UINT32 i = 0;
    while (i < n) {
      int sym = t.Decode(in);
      if (sym < 0 || in.overrun) return Fail("bad code in the length table");
      if (sym <= 2) {
        UINT32 zeros = sym == 0 ? 1 : sym == 1 ? in.Get(4) + 3 : in.Get(kCBits) + 20;
        if (i + zeros > n) return Fail("zero run past the table");
        i += zeros;
      } else {
        lengths[i++] = UINT8(sym - 2);
      }
    }
    if (in.overrun) return Fail("stream ends inside a table");
    return c.Build(lengths, kNC) || Fail("length table is not a complete code");
  }

  BOOLEAN ReadBlockHeader(UINT32* blockSize) {
    *blockSize = in.Get(16);
    if (*blockSize == 0) return Fail("empty block before the end of the data");
    return ReadPtLengths(t, kNT, kTBits, 3) && ReadCLengths() && ReadPtLengths(p, kNP, kPBits, -1);
  }

  BOOLEAN Run(UINT8* dst, UINT32 size) {
    UINT32 out = 0, block = 0;
    while (out < size) {
      if (block == 0 && !ReadBlockHeader(&block)) return FALSE;
      --block;
      int sym = c.Decode(in);
      if (sym < 0 || in.overrun) return Fail("bad character code");
      if (sym < 256) {
        dst[out++] = UINT8(sym);
        continue;
      }
      UINT32 length = UINT32(sym) - (256 - kThreshold);
      int bitsOfPos = p.Decode(in);
      if (bitsOfPos < 0) return Fail("bad position code");
      UINT32 pos = UINT32(bitsOfPos);
      if (pos > 1) pos = (1u << (pos - 1)) + in.Get(int(pos - 1));
      if (in.overrun) return Fail("stream ends inside a match");
      if (pos >= out) return Fail("match reaches before the start of the data");
      if (length > size - out) return Fail("match runs past the original size");
      // Byte by byte: a match may overlap the bytes it produces.
      const UINT8* from = dst + out - pos - 1;
      for (UINT32 k = 0; k < length; ++k) dst[out + k] = from[k];
      out += length;
    }
    return TRUE;
  }
};

}  // namespace

BOOLEAN DecompressGetInfo(const VOID* Source, UINT64 SourceSize, UINT32* OriginalSize) {
  auto* src = static_cast<const UINT8*>(Source);
  if (src == nullptr || SourceSize < kDecompressHeaderSize) return FALSE;
  UINT32 compressed = Get32(src);
  if (compressed > SourceSize - kDecompressHeaderSize) return FALSE;
  *OriginalSize = Get32(src + 4);
  return TRUE;
}

BOOLEAN Decompress(const VOID* Source, UINT64 SourceSize, VOID* Destination, UINT64 DestinationSize,
                   const CHAR8** Why) {
  auto* src = static_cast<const UINT8*>(Source);
  UINT32 original = 0;
  if (!DecompressGetInfo(src, SourceSize, &original)) {
    if (Why) *Why = "header is short or names more data than given";
    return FALSE;
  }
  if (original > DestinationSize || (original != 0 && Destination == nullptr)) {
    if (Why) *Why = "destination smaller than the original size";
    return FALSE;
  }
  Inflater inf{BitReader{src + kDecompressHeaderSize, UINT64(Get32(src)) * 8}};
  if (!inf.Run(static_cast<UINT8*>(Destination), original)) {
    if (Why) *Why = inf.why ? inf.why : "corrupt data";
    return FALSE;
  }
  return TRUE;
}

}  // namespace formats
