/*
 * Compress turns the whole input into literals and back-references with Matcher, then codes them
 * in blocks of at most 0x4000 tokens, each with its own Huffman tables. A block counts its symbols
 * first, because the tables must be written before the tokens that use them. One BitWriter runs
 * through all blocks, so a block can start in the middle of a byte. Decoding is left to the shared
 * decoder in formats.
 */
#include "tools/fv/UefiCompress.h"

#include "support/formats/Decompress.h"

#include <algorithm>
#include <cstring>
#include <queue>

namespace fv {
namespace {

constexpr uint32_t kWindow = 1u << 13;
using namespace formats::compress;
constexpr size_t kHeaderSize = 8;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// ---- Encoder -------------------------------------------------------------------------------

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int used = 0;
  // Writes the low n bits of v, highest first: Put(3, 5) appends 1, 0, 1. With n = 0 nothing is
  // written, which symbols of code length 0 rely on.
  void Put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++used == 8) {
        bytes.push_back(uint8_t(acc));
        acc = 0;
        used = 0;
      }
    }
  }
  void Flush() {
    if (used) Put(8 - used, 0);
  }
};

// Huffman code lengths limited to 16 bits; on overflow the frequencies are flattened and the
// tree rebuilt, which keeps the code complete. Returns how many symbols are in use.
int MakeLengths(const uint32_t* freq, int n, uint8_t* lengths) {
  // A copy, because flattening changes the weights. Below two used symbols every length stays 0,
  // and the caller must store the lone symbol itself.
  std::vector<uint32_t> f(freq, freq + n);
  std::fill(lengths, lengths + n, 0);
  int used = 0;
  for (int i = 0; i < n; ++i) used += f[i] != 0;
  if (used < 2) return used;
  for (;;) {
    // Nodes 0..n-1 are leaves; parents follow.
    std::vector<int> parent(2 * n, -1);
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
    for (int i = 0; i < n; ++i)
      if (f[i]) q.push({f[i], i});
    int next = n;
    while (q.size() > 1) {
      Item a = q.top();
      q.pop();
      Item b = q.top();
      q.pop();
      parent[a.second] = parent[b.second] = next;
      q.push({a.first + b.first, next++});
    }
    int longest = 0;
    for (int i = 0; i < n; ++i) {
      if (!f[i]) continue;
      int depth = 0;
      for (int x = i; parent[x] >= 0; x = parent[x]) ++depth;
      lengths[i] = uint8_t(std::min(depth, 255));
      longest = std::max(longest, depth);
    }
    if (longest <= kMaxCodeLength) return used;
    // Rounding up keeps every used weight at 1 or more, so no symbol drops out. Halving draws the
    // weights together: 1 and 1000 become 1 and 500.
    for (uint32_t& v : f)
      if (v) v = (v + 1) / 2;
  }
}

void MakeCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  uint16_t count[kMaxCodeLength + 1] = {}, next[kMaxCodeLength + 2] = {};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  // Each length starts where the shorter one ended, shifted left. Lengths 1, 2, 2 give next[2] =
  // (0 + 1) << 1 = 2 and the codes 0, 10, 11. The last pass writes next[kMaxCodeLength + 1], hence
  // the extra slot.
  for (int len = 1; len <= kMaxCodeLength; ++len) next[len + 1] = uint16_t((next[len] + count[len]) << 1);
  for (int i = 0; i < n; ++i)
    if (lengths[i]) codes[i] = next[lengths[i]]++;
}

// Gives the bit width of pos: 0 for 0, 3 for 4 to 7, and 13 for 8191, the largest value the window
// allows.
int PositionSymbol(uint32_t pos) {
  int bits = 0;
  while (pos) {
    pos >>= 1;
    ++bits;
  }
  return bits;
}

struct Token {
  uint16_t c;    // literal byte, or 253 + match length
  uint16_t pos;  // distance - 1, for matches
};

void WritePtLengths(BitWriter& w, const uint8_t* lengths, int n, int nbits, int special) {
  while (n > 0 && lengths[n - 1] == 0) --n;
  w.Put(nbits, uint32_t(n));
  int i = 0;
  while (i < n) {
    int len = lengths[i++];
    // Lengths from 7 up are written as len - 4 ones and a closing zero: 7 is 1110, 8 is 11110.
    if (len <= 6)
      w.Put(3, uint32_t(len));
    else
      w.Put(len - 3, (1u << (len - 3)) - 2);
    // After the third length, two bits tell how many zeros are skipped: if entries 3 and 4 are 0
    // and 5 is not, 2 is written. Passing -1 turns this off, as i is at least 1 here.
    if (i == special) {
      while (i < 6 && lengths[i] == 0) ++i;
      w.Put(2, uint32_t(i - 3) & 3);
    }
  }
}

// Runs of zero character lengths: symbol 0 is one zero, 1 is 3-18 zeros, 2 is 20-531 zeros.
template <class Emit>
void WalkCLengths(const uint8_t* cLen, Emit emit) {
  int n = kNC;
  while (n > 0 && cLen[n - 1] == 0) --n;
  int i = 0;
  while (i < n) {
    int len = cLen[i++];
    if (len != 0) {
      emit(len + 2, 0, 0);
      continue;
    }
    int run = 1;
    while (i < n && cLen[i] == 0) {
      ++i;
      ++run;
    }
    if (run <= 2) {
      for (int k = 0; k < run; ++k) emit(0, 0, 0);
    } else if (run <= 18) {
      emit(1, 4, run - 3);
    } else if (run == 19) {
      emit(0, 0, 0);
      emit(1, 4, 15);
    } else {
      emit(2, kCBits, run - 20);
    }
  }
}

void WriteBlock(BitWriter& w, const Token* tokens, size_t count) {
  uint32_t cFreq[kNC] = {}, pFreq[kNP] = {}, tFreq[kNT] = {};
  for (size_t i = 0; i < count; ++i) {
    cFreq[tokens[i].c]++;
    if (tokens[i].c >= 256) pFreq[PositionSymbol(tokens[i].pos)]++;
  }
  uint8_t cLen[kNC], pLen[kNP], tLen[kNT];
  uint16_t cCode[kNC] = {}, pCode[kNP] = {}, tCode[kNT] = {};
  int cUsed = MakeLengths(cFreq, kNC, cLen);
  int pUsed = MakeLengths(pFreq, kNP, pLen);
  auto onlySymbol = [](const uint32_t* f, int n) {
    for (int i = 0; i < n; ++i)
      if (f[i]) return uint32_t(i);
    return 0u;
  };

  w.Put(16, uint32_t(count));
  if (cUsed >= 2) {
    // A dry run of the same walk that writes the lengths below, so every symbol emitted there has
    // been counted and has a code.
    WalkCLengths(cLen, [&](int sym, int, int) { tFreq[sym]++; });
    int tUsed = MakeLengths(tFreq, kNT, tLen);
    if (tUsed >= 2) {
      WritePtLengths(w, tLen, kNT, kTBits, 3);
      MakeCodes(tLen, kNT, tCode);
    } else {
      // Reached when the walk emits a single distinct symbol: with only bytes 0 and 1 in use, both
      // have length 1 and it emits 3 twice. Count 0 plus the symbol lets it cost no bits.
      w.Put(kTBits, 0);
      w.Put(kTBits, onlySymbol(tFreq, kNT));
    }
    int n = kNC;
    while (n > 0 && cLen[n - 1] == 0) --n;
    w.Put(kCBits, uint32_t(n));
    WalkCLengths(cLen, [&](int sym, int extraBits, int extra) {
      w.Put(tLen[sym], tCode[sym]);
      if (extraBits) w.Put(extraBits, uint32_t(extra));
    });
    MakeCodes(cLen, kNC, cCode);
  } else {
    w.Put(kTBits, 0);
    w.Put(kTBits, 0);
    w.Put(kCBits, 0);
    w.Put(kCBits, onlySymbol(cFreq, kNC));
  }
  if (pUsed >= 2) {
    WritePtLengths(w, pLen, kNP, kPBits, -1);
    MakeCodes(pLen, kNP, pCode);
  } else {
    w.Put(kPBits, 0);
    w.Put(kPBits, onlySymbol(pFreq, kNP));
  }

  for (size_t i = 0; i < count; ++i) {
    const Token& t = tokens[i];
    w.Put(cLen[t.c], cCode[t.c]);  // a single-symbol table has length 0: no bits
    if (t.c < 256) continue;
    int ps = PositionSymbol(t.pos);
    w.Put(pLen[ps], pCode[ps]);
    // The symbol implies the top bit, so only the bits below it follow: pos 5 (101) has symbol 3
    // and sends 01.
    if (ps > 1) w.Put(ps - 1, t.pos & ((1u << (ps - 1)) - 1));
  }
}

// Greedy matching over hash chains with one step of lazy evaluation.
class Matcher {
 public:
  Matcher(const uint8_t* data, size_t size) : data_(data), size_(size), head_(kHashSize, -1), prev_(size, -1) {}

  void Insert(size_t i) {
    // Hash reads three bytes. Positions must go in once each and in rising order; a second insert
    // would link the position to itself.
    if (i + 3 > size_) return;
    uint32_t h = Hash(i);
    prev_[i] = head_[h];
    head_[h] = int64_t(i);
  }

  // Longest match for position i among earlier positions within the window.
  uint32_t Find(size_t i, uint32_t* distance) const {
    if (i + kThreshold > size_) return 0;
    uint32_t limit = uint32_t(std::min<size_t>(kMaxMatch, size_ - i));
    uint32_t best = 0;
    int chain = kMaxChain;
    for (int64_t cand = head_[Hash(i)]; cand >= 0 && chain-- > 0; cand = prev_[cand]) {
      size_t dist = i - size_t(cand);
      // Chains run from newest to oldest, so all later candidates are farther still.
      if (dist > kWindow) break;
      const uint8_t* a = data_ + cand;
      const uint8_t* b = data_ + i;
      // A longer match must also agree at index best, so one comparison can skip the candidate.
      // best is below limit here, which keeps the index in bounds.
      if (a[best] != b[best]) continue;
      uint32_t len = 0;
      while (len < limit && a[len] == b[len]) ++len;
      if (len > best) {
        best = len;
        *distance = uint32_t(dist);
        if (len == limit) break;
      }
    }
    // Different triples can share a hash, so best may be 1 or 2. *distance may then be set already
    // and counts only with a nonzero result.
    return best >= kThreshold ? best : 0;
  }

 private:
  static constexpr uint32_t kHashBits = 15;
  static constexpr uint32_t kHashSize = 1u << kHashBits;
  static constexpr int kMaxChain = 128;
  uint32_t Hash(size_t i) const {
    uint32_t v = uint32_t(data_[i]) << 16 | uint32_t(data_[i + 1]) << 8 | data_[i + 2];
    return (v * 2654435761u) >> (32 - kHashBits);
  }
  const uint8_t* data_;
  size_t size_;
  std::vector<int64_t> head_;
  std::vector<int64_t> prev_;
};

std::vector<Token> Tokenize(const uint8_t* data, size_t size) {
  std::vector<Token> tokens;
  Matcher m(data, size);
  size_t i = 0;
  while (i < size) {
    uint32_t dist = 0;
    uint32_t len = m.Find(i, &dist);
    if (len) {
      uint32_t dist2 = 0;
      m.Insert(i);
      uint32_t len2 = len < kMaxMatch ? m.Find(i + 1, &dist2) : 0;
      if (len2 > len) {
        tokens.push_back({data[i], 0});
        ++i;
        continue;  // i was inserted already; the next round finds len2 again
      }
      tokens.push_back({uint16_t(len + 256 - kThreshold), uint16_t(dist - 1)});
      // Positions inside the match are indexed too, for later matches; k starts at 1 since i is
      // already in.
      for (size_t k = 1; k < len; ++k) m.Insert(i + k);
      i += len;
      continue;
    }
    m.Insert(i);
    tokens.push_back({data[i], 0});
    ++i;
  }
  return tokens;
}

}  // namespace

std::vector<uint8_t> Compress(const uint8_t* data, size_t size) {
  std::vector<Token> tokens = Tokenize(data, size);
  BitWriter w;
  // Space for the header, filled in at the end because the compressed size is known only after the
  // flush and includes the final zero byte.
  w.bytes.resize(kHeaderSize);
  constexpr size_t kBlockTokens = 0x4000;
  // An empty input still gets one (empty) block, so every image has its tables.
  size_t at = 0;
  do {
    size_t n = std::min(kBlockTokens, tokens.size() - at);
    WriteBlock(w, tokens.data() + at, n);
    at += n;
  } while (at < tokens.size());
  w.Flush();
  w.bytes.push_back(0);
  Put32(w.bytes.data(), uint32_t(w.bytes.size() - kHeaderSize));
  Put32(w.bytes.data() + 4, uint32_t(size));
  return w.bytes;
}

bool DecompressGetInfo(const uint8_t* src, size_t srcSize, uint32_t* originalSize) {
  return formats::DecompressGetInfo(src, srcSize, originalSize);
}

bool Decompress(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, std::string* error) {
  const CHAR8* why = nullptr;
  if (formats::Decompress(src, srcSize, dst, dstSize, &why)) return true;
  if (error) *error = why ? why : "corrupt data";
  return false;
}

bool Decompress(const uint8_t* src, size_t srcSize, std::vector<uint8_t>* out, size_t maxSize,
                std::string* error) {
  uint32_t original = 0;
  if (!DecompressGetInfo(src, srcSize, &original)) {
    if (error) *error = "header is short or names more data than given";
    return false;
  }
  // Checked before the vector grows, so the size claimed by a header cannot force an allocation
  // above maxSize.
  if (original > maxSize) {
    if (error) *error = "original size above the limit";
    return false;
  }
  out->assign(original, 0);
  return Decompress(src, srcSize, out->data(), out->size(), error);
}

}  // namespace fv
