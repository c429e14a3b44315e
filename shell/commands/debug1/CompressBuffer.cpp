// CompressBuffer: a sliding-window trie finds the longest match (up to 256 bytes within 8192)
// at each position, a one-step lazy choice turns matches and literals into tokens, and each
// block of tokens is written with Huffman codes built for it.
#include "shell/commands/debug1/CompressBuffer.h"

#include "support/base/Memory.h"
#include "support/formats/Decompress.h"
#include "support/uefi/Pool.h"

namespace {

using namespace formats::compress;

constexpr INT32 kWindow = 8192;                 // the window; positions kWindow..2*kWindow-1 are current
// The extra kMaxMatch bytes let a comparison that starts at the last current position, 16383,
// still run for a full match.
constexpr INT32 kTextSize = 2 * kWindow + kMaxMatch;
constexpr INT32 kNodes = kWindow + 256;          // branch nodes 1..8191, roots 8192..8447
constexpr INT32 kBuckets = kWindow * 2;          // first bucket head in ChainNext
// The highest bucket head is 16384 + 8447 + 16 * 255 = 28911, so the array needs 28912 entries.
// Changing Bucket or the node count changes this sum.
constexpr INT32 kChainNext = kBuckets + (kNodes - 1) + 16 * 255 + 1;  // past the last bucket head
constexpr INT32 kFirstRead = kWindow + kMaxMatch;
// Positions stay below 0x4000, which leaves the top bit free for this mark.
constexpr UINT16 kPending = 0x8000;  // NodeNewestPosition: the node's ancestors still wait for it
// A full group takes 1 + 8 * 3 = 25 bytes. A group starts at StagingSize - 25 at the latest, so it
// ends exactly at the end of the buffer.
constexpr UINT32 kGroupReserve = 24;  // a flag byte and eight matches always fit

// The working state of one call; zeroed at its start, released before it returns.
struct CompressorState {
  const UINT8* SourceCursor;
  const UINT8* SourceEnd;
  UINT8* Destination;
  UINTN DestinationCursor;  // bytes at or past DestinationEnd are counted, not stored
  UINTN DestinationEnd;
  UINT32 OriginalSize;
  // Counts bytes of the bit stream only, neither the header nor the closing zero byte.
  UINT32 StreamSize;
  UINT32 BitBuffer;
  // Stays between 1 and 8 once encoding starts; 8 means that no bits are waiting in BitBuffer.
  UINT32 FreeBits;
  UINT8 WindowText[kTextSize];
  INT32 Position;
  INT32 Remaining;
  INT32 MatchLength;
  INT32 MatchPosition;
  UINT8 NodeDepth[kNodes];
  UINT8 NodeChildCount[kNodes];
  UINT16 NodeNewestPosition[kNodes];
  // As a child, a number from 8192 up is a leaf, namely the text position it stands for; as a
  // parent, 8192 to 8447 is the root of a first byte. A parent of 0 means not in the trie.
  INT16 NodeParent[2 * kWindow];
  INT16 ChainPrev[2 * kWindow];
  // Holds three kinds of links in one array: sibling links of nodes and leaves, the bucket heads
  // from kBuckets on, and the free list of branch nodes.
  INT16 ChainNext[kChainNext];
  INT32 FreeNodeHead;
  UINT8* StagingBuffer;
  UINT32 StagingSize;
  UINT32 TokenWritePosition;
  UINT32 FlagPosition;
  UINT32 FlagMask;
  // The second part of each frequency array takes the sums of the inner nodes that BuildTree
  // creates; N symbols need up to N - 1 of them.
  UINT16 CharFrequency[2 * kNC - 1];
  UINT16 PositionFrequency[2 * kNP - 1];
  UINT16 ExtraFrequency[2 * kNT - 1];
  UINT8 CharLength[kNC];
  UINT16 CharCode[kNC];
  UINT8 TableLength[kNT];  // the extra set's, then the position set's
  UINT16 TableCode[kNT];
  // Tree building.
  UINT16 Left[2 * kNC - 1];
  UINT16 Right[2 * kNC - 1];
  INT32 Heap[kNC + 1];
  INT32 HeapSize;
  UINT16 DepthCount[kMaxCodeLength + 1];
  UINT16 SortList[kNC];
};

static_assert(sizeof(CompressorState::WindowText) + sizeof(CompressorState::NodeDepth) +
                  sizeof(CompressorState::NodeChildCount) + sizeof(CompressorState::NodeNewestPosition) +
                  sizeof(CompressorState::NodeParent) + sizeof(CompressorState::ChainPrev) +
                  sizeof(CompressorState::ChainNext) ==
              173792);

// ---- Output ----

VOID PutByte(CompressorState* S, UINT32 Byte) {
  // The cast keeps the low eight bits. PutBits relies on it, since it passes values whose higher
  // bits have already been written.
  if (S->DestinationCursor < S->DestinationEnd) S->Destination[S->DestinationCursor] = UINT8(Byte);
  ++S->DestinationCursor;
}

// MSB first; bytes past the destination are counted, not stored.
VOID PutBits(CompressorState* S, UINT32 N, UINT32 Value) {
  // N may be at most 16, because one call writes out no more than two bytes.
  if (N < S->FreeBits) {
    S->FreeBits -= N;
    S->BitBuffer |= Value << S->FreeBits;
    return;
  }
  // With 3 free bits and N = 13, the top 3 bits of Value complete the first byte, the next 8 form
  // the second, and the last 2 wait in BitBuffer with 6 bits free.
  N -= S->FreeBits;
  PutByte(S, S->BitBuffer | (Value >> N));
  ++S->StreamSize;
  if (N >= 8) {
    PutByte(S, Value >> (N - 8));
    ++S->StreamSize;
    S->FreeBits = 16 - N;
  } else {
    S->FreeBits = 8 - N;
  }
  S->BitBuffer = Value << S->FreeBits;
}

// ---- Huffman codes ----

VOID SiftDown(CompressorState* S, const UINT16* Frequency, INT32 I) {
  // The heap keeps the lowest frequency at Heap[1]. The entry is held in k while lighter children
  // move up, and is stored once its place is found.
  const INT32 k = S->Heap[I];
  for (INT32 j; (j = 2 * I) <= S->HeapSize; I = j) {
    if (j < S->HeapSize && Frequency[S->Heap[j]] > Frequency[S->Heap[j + 1]]) ++j;
    if (Frequency[k] <= Frequency[S->Heap[j]]) break;
    S->Heap[I] = S->Heap[j];
  }
  S->Heap[I] = k;
}

// Leaves deeper than the limit are counted at the limit, which claims more code space than there
// is; BuildTree repairs the counts afterwards.
VOID CountDepths(CompressorState* S, INT32 N, INT32 Node, UINT32 Depth) {
  if (Node < N) {
    ++S->DepthCount[Depth < kMaxCodeLength ? Depth : kMaxCodeLength];
    return;
  }
  CountDepths(S, N, S->Left[Node], Depth + 1);
  CountDepths(S, N, S->Right[Node], Depth + 1);
}

// Builds a code of lengths at most 16 for N symbols; returns its root: an inner node (>= N),
// or the one used symbol (0 when none), whose length and code are then 0.
INT32 BuildTree(CompressorState* S, INT32 N, UINT16* Frequency, UINT8* Length, UINT16* Code) {
  MemZero(Length, UINTN(N));
  S->HeapSize = 0;
  // With no used symbol the heap stays empty, and this entry makes symbol 0 the result.
  S->Heap[1] = 0;
  for (INT32 i = 0; i < N; ++i)
    if (Frequency[i] != 0) S->Heap[++S->HeapSize] = i;
  if (S->HeapSize < 2) {
    // The code has to be 0 here: PutBits with a length of 0 still ORs the value into the bit
    // buffer, so an old code would damage the stream.
    Code[S->Heap[1]] = 0;
    return S->Heap[1];
  }
  for (INT32 i = S->HeapSize / 2; i >= 1; --i) SiftDown(S, Frequency, i);
  // Symbols land here as they leave the heap, least frequent first, which is the order in which
  // the lengths are handed out below.
  UINT16* sorted = S->SortList;
  INT32 next = N, k = N;
  do {
    const INT32 i = S->Heap[1];
    if (i < N) *sorted++ = UINT16(i);
    S->Heap[1] = S->Heap[S->HeapSize--];
    SiftDown(S, Frequency, 1);
    // The second smallest entry is only read here; the new inner node then overwrites it at the
    // top, which saves a separate removal.
    const INT32 j = S->Heap[1];
    if (j < N) *sorted++ = UINT16(j);
    k = next++;
    // The root ends up with the sum of all frequencies, and EmitBlock reads it as the block's
    // token count. It is kept in 16 bits, so a block can hold at most 65535 tokens.
    Frequency[k] = UINT16(Frequency[i] + Frequency[j]);
    S->Heap[1] = k;
    SiftDown(S, Frequency, 1);
    S->Left[k] = UINT16(i);
    S->Right[k] = UINT16(j);
  } while (S->HeapSize > 1);

  MemZero(S->DepthCount, sizeof(S->DepthCount));
  CountDepths(S, N, k, 0);
  UINT32 total = 0;
  // A code of length d takes 2^(16 - d) of the 65536 units of code space, and a complete code uses
  // exactly all of them.
  for (UINT32 d = 1; d <= kMaxCodeLength; ++d) total += UINT32(S->DepthCount[d]) << (kMaxCodeLength - d);
  // Each pass drops one code of length 16 and replaces one of length d by two of length d + 1. The
  // number of symbols stays the same while the total falls by one, until the code fits.
  while (total != 1u << kMaxCodeLength) {
    --S->DepthCount[kMaxCodeLength];
    for (INT32 d = kMaxCodeLength - 1; d > 0; --d) {
      if (S->DepthCount[d] != 0) {
        --S->DepthCount[d];
        S->DepthCount[d + 1] = UINT16(S->DepthCount[d + 1] + 2);
        break;
      }
    }
    --total;
  }
  sorted = S->SortList;
  for (INT32 d = kMaxCodeLength; d > 0; --d)
    for (UINT32 c = S->DepthCount[d]; c > 0; --c) Length[*sorted++] = UINT8(d);

  UINT16 start[kMaxCodeLength + 2];
  start[1] = 0;
  // Codes of one length are consecutive. One code of length 1 and two of length 2 give start[2] =
  // (0 + 1) << 1 = 2, hence the codes 0, 10 and 11.
  for (INT32 d = 1; d <= kMaxCodeLength; ++d) start[d + 1] = UINT16((start[d] + S->DepthCount[d]) << 1);
  for (INT32 i = 0; i < N; ++i)
    if (Length[i] != 0) Code[i] = start[Length[i]]++;
  return k;
}

UINT32 BitLength(UINT32 Value) {
  UINT32 n = 0;
  for (; Value != 0; Value >>= 1) ++n;
  return n;
}

INT32 UsedLengths(const UINT8* Length, INT32 N) {
  while (N > 0 && Length[N - 1] == 0) --N;
  return N;
}

// The extra set's frequencies: how the character lengths will be written.
VOID CountExtraFrequencies(CompressorState* S) {
  // The split of zero runs must match WriteCharLengths step by step, or that method would use a
  // symbol for which no code was built. Symbols 0 to 2 stand for zero runs, so a length k is
  // counted as k + 2.
  MemZero(S->ExtraFrequency, sizeof(S->ExtraFrequency));
  const INT32 n = UsedLengths(S->CharLength, kNC);
  for (INT32 i = 0; i < n;) {
    const INT32 k = S->CharLength[i++];
    if (k != 0) {
      ++S->ExtraFrequency[k + 2];
      continue;
    }
    INT32 run = 1;
    for (; i < n && S->CharLength[i] == 0; ++i) ++run;
    if (run <= 2) {
      S->ExtraFrequency[0] = UINT16(S->ExtraFrequency[0] + run);
    } else if (run <= 18) {
      ++S->ExtraFrequency[1];
    } else if (run == 19) {
      // Symbol 1 covers runs of 3 to 18 and symbol 2 starts at 20, so a run of 19 is written as
      // one zero and a run of 18.
      ++S->ExtraFrequency[0];
      ++S->ExtraFrequency[1];
    } else {
      ++S->ExtraFrequency[2];
    }
  }
}

VOID WriteTableLengths(CompressorState* S, INT32 N, UINT32 CountBits, INT32 Special) {
  N = UsedLengths(S->TableLength, N);
  PutBits(S, CountBits, UINT32(N));
  for (INT32 i = 0; i < N;) {
    const UINT32 k = S->TableLength[i++];
    // Lengths up to 6 fit in three bits. Longer ones begin with three one bits, which no short
    // length does: 7 becomes 1110 and 9 becomes 111110.
    if (k <= 6)
      PutBits(S, 3, k);
    else
      PutBits(S, k - 3, (1u << (k - 3)) - 2);  // k - 4 one bits, then a zero
    // After the third length, two bits tell how many of the next three are zero, and those are
    // skipped. i may pass N here, since the lengths from N on are zero.
    if (i == Special) {
      while (i < 6 && S->TableLength[i] == 0) ++i;
      PutBits(S, 2, UINT32(i - 3) & 3);
    }
  }
}

VOID PutExtra(CompressorState* S, INT32 Symbol) { PutBits(S, S->TableLength[Symbol], S->TableCode[Symbol]); }

VOID WriteCharLengths(CompressorState* S) {
  const INT32 n = UsedLengths(S->CharLength, kNC);
  PutBits(S, kCBits, UINT32(n));
  for (INT32 i = 0; i < n;) {
    const INT32 k = S->CharLength[i++];
    if (k != 0) {
      PutExtra(S, k + 2);
      continue;
    }
    INT32 run = 1;
    for (; i < n && S->CharLength[i] == 0; ++i) ++run;
    if (run <= 2) {
      for (INT32 r = 0; r < run; ++r) PutExtra(S, 0);
    } else if (run <= 18) {
      PutExtra(S, 1);
      PutBits(S, 4, UINT32(run - 3));
    } else if (run == 19) {
      PutExtra(S, 0);
      PutExtra(S, 1);
      PutBits(S, 4, 15);
    } else {
      PutExtra(S, 2);
      PutBits(S, kCBits, UINT32(run - 20));
    }
  }
}

// The code gives only the bit length, so the top one bit is implied and left out. For 5 the length
// is 3 and the two bits 01 follow.
VOID PutDistance(CompressorState* S, UINT32 Value) {
  const UINT32 c = BitLength(Value);
  PutBits(S, S->TableLength[c], S->TableCode[c]);
  if (c > 1) PutBits(S, c - 1, Value & (0xFFFFu >> (17 - c)));
}

VOID EmitBlock(CompressorState* S) {
  INT32 root = BuildTree(S, kNC, S->CharFrequency, S->CharLength, S->CharCode);
  // This works for a single used symbol too, as its own frequency is then the token count.
  const UINT32 tokens = S->CharFrequency[root];
  PutBits(S, 16, tokens);
  if (root >= kNC) {
    CountExtraFrequencies(S);
    root = BuildTree(S, kNT, S->ExtraFrequency, S->TableLength, S->TableCode);
    if (root >= kNT) {
      WriteTableLengths(S, kNT, kTBits, 3);
    } else {
      PutBits(S, kTBits, 0);
      PutBits(S, kTBits, UINT32(root));
    }
    // The character lengths have to be written before the position tree is built, because that
    // tree reuses TableLength and TableCode.
    WriteCharLengths(S);
  } else {
    PutBits(S, kTBits, 0);
    PutBits(S, kTBits, 0);
    PutBits(S, kCBits, 0);
    PutBits(S, kCBits, UINT32(root));
  }
  root = BuildTree(S, kNP, S->PositionFrequency, S->TableLength, S->TableCode);
  if (root >= kNP) {
    WriteTableLengths(S, kNP, kPBits, -1);
  } else {
    PutBits(S, kPBits, 0);
    PutBits(S, kPBits, UINT32(root));
  }
  UINT32 at = 0, flags = 0;
  for (UINT32 i = 0; i < tokens; ++i) {
    // Each flag byte serves eight tokens, highest bit first; a set bit marks a match, whose symbol
    // was stored without its 256 and is followed by two distance bytes.
    if (i % 8 == 0)
      flags = S->StagingBuffer[at++];
    else
      flags <<= 1;
    const UINT32 symbol = S->StagingBuffer[at++];
    if (flags & 0x80) {
      PutBits(S, S->CharLength[symbol + 256], S->CharCode[symbol + 256]);
      PutDistance(S, UINT32(S->StagingBuffer[at]) << 8 | S->StagingBuffer[at + 1]);
      at += 2;
    } else {
      PutBits(S, S->CharLength[symbol], S->CharCode[symbol]);
    }
  }
  // The codes are built per block, so counting starts again from zero, the sums of the inner nodes
  // included.
  MemZero(S->CharFrequency, sizeof(S->CharFrequency));
  MemZero(S->PositionFrequency, sizeof(S->PositionFrequency));
}

VOID RecordToken(CompressorState* S, UINT32 Symbol, UINT32 Distance) {
  // The mask starts at zero in the cleared state, so the first token opens a group. Blocks are cut
  // only between groups, and before the new token is counted, so that its frequency belongs to the
  // block that holds it.
  if ((S->FlagMask >>= 1) == 0) {
    S->FlagMask = 0x80;
    if (S->TokenWritePosition >= S->StagingSize - kGroupReserve) {
      EmitBlock(S);
      S->TokenWritePosition = 0;
    }
    S->FlagPosition = S->TokenWritePosition++;
    S->StagingBuffer[S->FlagPosition] = 0;
  }
  S->StagingBuffer[S->TokenWritePosition++] = UINT8(Symbol);
  ++S->CharFrequency[Symbol];
  if (Symbol >= 256) {
    S->StagingBuffer[S->FlagPosition] = UINT8(S->StagingBuffer[S->FlagPosition] | S->FlagMask);
    S->StagingBuffer[S->TokenWritePosition++] = UINT8(Distance >> 8);
    S->StagingBuffer[S->TokenWritePosition++] = UINT8(Distance);
    ++S->PositionFrequency[BitLength(Distance)];
  }
}

// ---- The trie ----

INT32 Bucket(INT32 Q, UINT32 C) { return kBuckets + Q + INT32(C << 4); }

// Different nodes can share a bucket, but for one Q each byte has its own. A matching parent is
// therefore enough to identify the child, and 0 means there is none.
INT32 Child(CompressorState* S, INT32 Q, UINT32 C) {
  S->NodeParent[0] = INT16(Q);  // sentinel: the chain ends at 0
  INT32 r = S->ChainNext[Bucket(Q, C)];
  while (S->NodeParent[r] != Q) r = S->ChainNext[r];
  return r;
}

VOID Attach(CompressorState* S, INT32 Q, UINT32 C, INT32 R) {
  const INT32 h = Bucket(Q, C), t = S->ChainNext[h];
  S->ChainNext[h] = INT16(R);
  S->ChainNext[R] = INT16(t);
  S->ChainPrev[t] = INT16(R);
  // The first entry points back to its bucket head, so Unlink and TakePlace need no special case
  // for it.
  S->ChainPrev[R] = INT16(h);
  S->NodeParent[R] = INT16(Q);
  ++S->NodeChildCount[Q];
}

// New takes Old's place in Old's chain.
VOID TakePlace(CompressorState* S, INT32 Old, INT32 New) {
  // Only the chain links change; the caller sets the parents, and the child count of the parent
  // stays as it was.
  const INT32 prev = S->ChainPrev[Old], next = S->ChainNext[Old];
  S->ChainPrev[New] = INT16(prev);
  S->ChainNext[prev] = INT16(New);
  S->ChainNext[New] = INT16(next);
  S->ChainPrev[next] = INT16(New);
}

VOID Unlink(CompressorState* S, INT32 R) {
  const INT32 prev = S->ChainPrev[R], next = S->ChainNext[R];
  S->ChainNext[prev] = INT16(next);
  S->ChainPrev[next] = INT16(prev);
}

VOID Split(CompressorState* S, INT32 R) {
  // Each branch node has at least two children, so the 8192 possible leaves never need more than
  // the 8191 nodes of the free list.
  const INT32 n = S->FreeNodeHead;
  S->FreeNodeHead = S->ChainNext[n];
  S->NodeChildCount[n] = 0;
  TakePlace(S, R, n);
  S->NodeParent[n] = S->NodeParent[R];
  S->NodeDepth[n] = UINT8(S->MatchLength);
  S->NodeNewestPosition[n] = UINT16(S->Position);
  // The bytes just after the common part differ, and they select the buckets of the old child and
  // the new leaf.
  Attach(S, n, S->WindowText[S->MatchPosition + S->MatchLength], R);
  Attach(S, n, S->WindowText[S->Position + S->MatchLength], S->Position);
}

// Inserts the current position; leaves the longest match found in MatchLength/MatchPosition.
VOID Insert(CompressorState* S) {
  const INT32 p = S->Position;
  const UINT8* text = S->WindowText;
  INT32 q, r;
  if (S->MatchLength >= 4) {
    // The match one position back, one byte shorter, is known: start below its node.
    --S->MatchLength;
    r = (S->MatchPosition + 1) | kWindow;
    while (S->NodeParent[r] == 0) r = S->ChainNext[r];
    // Climbing stops at the first node shallower than the known match, at the latest at a root,
    // whose depth is 1. The comparison then goes on from its child r.
    q = S->NodeParent[r];
    while (S->NodeDepth[q] >= S->MatchLength) {
      r = q;
      q = S->NodeParent[q];
    }
    INT32 t = q;
    // Updating every ancestor on each insertion would be slow. Nodes marked as pending take p and
    // lose the mark, and the first unmarked branch node gets p with the mark, leaving its
    // ancestors for later.
    for (; S->NodeNewestPosition[t] & kPending; t = S->NodeParent[t]) S->NodeNewestPosition[t] = UINT16(p);
    if (t < kWindow) S->NodeNewestPosition[t] = UINT16(p | kPending);
  } else {
    q = text[p] + kWindow;
    r = Child(S, q, text[p + 1]);
    if (r == 0) {
      Attach(S, q, text[p + 1], p);
      S->MatchLength = 1;
      return;
    }
    S->MatchLength = 2;
  }
  for (;;) {
    INT32 limit;
    // A leaf can be compared up to the full match length, a branch node only to its depth, using
    // the newest position known below it.
    if (r >= kWindow) {
      limit = kMaxMatch;
      S->MatchPosition = r;
    } else {
      limit = S->NodeDepth[r];
      S->MatchPosition = S->NodeNewestPosition[r] & 0x7FFF;
    }
    // Stored positions at or after p date from before the window slid, and their text lies one
    // window lower.
    if (S->MatchPosition >= p) S->MatchPosition -= kWindow;
    const UINT8* a = text + p + S->MatchLength;
    const UINT8* b = text + S->MatchPosition + S->MatchLength;
    while (S->MatchLength < limit) {
      if (*a != *b) {
        Split(S, r);
        return;
      }
      ++S->MatchLength;
      ++a;
      ++b;
    }
    if (S->MatchLength >= INT32(kMaxMatch)) break;
    // The whole branch agrees, so p is now its newest position; the next byte chooses the child to
    // go on with.
    S->NodeNewestPosition[r] = UINT16(p);
    q = r;
    r = Child(S, q, *a);
    if (r == 0) {
      Attach(S, q, *a, p);
      return;
    }
    ++S->MatchLength;
  }
  // A full-length match: the new position replaces the old leaf, which points on to it.
  TakePlace(S, r, p);
  S->NodeParent[p] = INT16(q);
  // With parent 0, Remove passes over the replaced leaf, while its chain link lets the shortcut in
  // Insert find the leaf that took over.
  S->NodeParent[r] = 0;
  S->ChainNext[r] = INT16(p);
}

// A stored position at or after p stands for one a window earlier.
INT32 Unwrapped(INT32 Stored, INT32 P) { return Stored >= P ? Stored - kWindow : Stored; }

VOID Remove(CompressorState* S) {
  const INT32 p = S->Position;
  if (S->NodeParent[p] == 0) return;
  Unlink(S, p);
  const INT32 r = S->NodeParent[p];
  S->NodeParent[p] = 0;
  // Roots are permanent and keep no useful count here. A branch node stays while it has two or
  // more children.
  if (r >= kWindow || --S->NodeChildCount[r] > 1) return;
  // r keeps one child and goes; its newest position moves up to the ancestors waiting for it.
  const INT32 t = Unwrapped(S->NodeNewestPosition[r] & 0x7FFF, p);
  INT32 s = t, q = S->NodeParent[r], u;
  // Marked ancestors take the newer of their own position and s and lose the mark; the first
  // unmarked branch node above them receives the mark.
  while ((u = S->NodeNewestPosition[q]) & kPending) {
    u = Unwrapped(u & 0x7FFF, p);
    if (u > s) s = u;
    S->NodeNewestPosition[q] = UINT16(s | kWindow);
    q = S->NodeParent[q];
  }
  if (q < kWindow) {
    u = Unwrapped(u, p);
    if (u > s) s = u;
    S->NodeNewestPosition[q] = UINT16(s | kWindow | kPending);
  }
  // The remaining child is found through the byte that follows r's string at position t. It must
  // leave its own chain before it takes r's place, since TakePlace overwrites its links.
  const INT32 left = Child(S, r, S->WindowText[t + S->NodeDepth[r]]);
  Unlink(S, left);
  TakePlace(S, r, left);
  S->NodeParent[left] = S->NodeParent[r];
  S->NodeParent[r] = 0;
  S->ChainNext[r] = INT16(S->FreeNodeHead);
  S->FreeNodeHead = r;
}

UINT32 ReadSource(CompressorState* S, UINT8* To, UINT32 N) {
  UINT32 n = 0;
  for (; n < N && S->SourceCursor < S->SourceEnd; ++n) To[n] = *S->SourceCursor++;
  S->OriginalSize += n;
  return n;
}

VOID Advance(CompressorState* S) {
  --S->Remaining;
  if (++S->Position == 2 * kWindow) {
    // The current window and the bytes read ahead move down by 8192 and new source is read behind
    // them. The trie keeps its numbers, because Insert and Remove adjust stored positions against
    // the current one.
    MemCopy(S->WindowText, S->WindowText + kWindow, kWindow + kMaxMatch);
    S->Remaining += INT32(ReadSource(S, S->WindowText + kWindow + kMaxMatch, kWindow));
    S->Position = kWindow;
  }
  // The leaf from exactly one window ago has the same number as the new position, so it must go
  // before Insert reuses its slots.
  Remove(S);
  Insert(S);
}

VOID CutMatch(CompressorState* S) {
  // Near the end of the input a match can run into window bytes beyond the source; with 2 bytes
  // remaining, a length of 7 becomes 2.
  if (S->MatchLength > S->Remaining) S->MatchLength = S->Remaining;
}

VOID Encode(CompressorState* S) {
  for (INT32 i = 0; i < 256; ++i) S->NodeDepth[kWindow + i] = 1;
  for (INT32 i = 1; i < kWindow - 1; ++i) S->ChainNext[i] = INT16(i + 1);
  S->ChainNext[kWindow - 1] = 0;
  S->FreeNodeHead = 1;
  S->BitBuffer = 0;
  S->FreeBits = 8;
  S->Remaining = INT32(ReadSource(S, S->WindowText + kWindow, kFirstRead));
  S->MatchLength = 0;
  S->Position = kWindow;
  Insert(S);
  CutMatch(S);
  while (S->Remaining > 0) {
    const INT32 lastLength = S->MatchLength, lastPosition = S->MatchPosition;
    Advance(S);
    CutMatch(S);
    // The earlier match is given up for one literal if it is too short or the match one byte later
    // is longer; on a tie the earlier one wins.
    if (S->MatchLength > lastLength || lastLength < INT32(kThreshold)) {
      RecordToken(S, S->WindowText[S->Position - 1], 0);
    } else {
      // The match began at Position - 1, and its distance is stored less one: 8201 - 8190 - 2 = 9
      // stands for 10 bytes back. The mask keeps this right when the window slid in between.
      RecordToken(S, UINT32(lastLength + 256 - kThreshold), UINT32(S->Position - lastPosition - 2) & (kWindow - 1));
      // One step was already taken for the lazy comparison. The other positions of the match are
      // inserted as well, so later matches can start inside it.
      for (INT32 k = lastLength - 1; k > 0; --k) Advance(S);
      CutMatch(S);
    }
  }
  EmitBlock(S);
  // Seven zero bits push out a partly filled last byte and add no byte if none is waiting.
  PutBits(S, 7, 0);
}

}  // namespace

// Allocate must return zeroed memory that PoolFree can release, as the encoder starts from cleared
// counts, links and flag mask. A null Destination with size 0 asks for the needed size, which
// comes back with EFI_BUFFER_TOO_SMALL.
EFI_STATUS CompressBufferUsing(const VOID* Source, UINTN SourceSize, VOID* Destination, UINTN* DestinationSize,
                               CompressAllocate Allocate) {
  if (DestinationSize == nullptr || (Source == nullptr && SourceSize != 0) ||
      (Destination == nullptr && *DestinationSize != 0) || UINT64(SourceSize) > 0xFFFFFFFFull)
    return EFI_INVALID_PARAMETER;
  auto* S = static_cast<CompressorState*>(Allocate(sizeof(CompressorState)));
  if (S == nullptr) return EFI_OUT_OF_RESOURCES;
  // Each failed request is followed by one about a tenth smaller, down to the floor. A smaller
  // buffer only makes the blocks shorter.
  for (UINTN size = kCompressStagingSize;; size = size / 10 * 9) {
    if (size < kCompressStagingFloor) {
      PoolFree(S);
      return EFI_OUT_OF_RESOURCES;
    }
    S->StagingBuffer = static_cast<UINT8*>(Allocate(size));
    if (S->StagingBuffer != nullptr) {
      S->StagingSize = UINT32(size);
      break;
    }
  }
  S->StagingBuffer[0] = 0;
  auto* out = static_cast<UINT8*>(Destination);
  S->SourceCursor = static_cast<const UINT8*>(Source);
  S->SourceEnd = S->SourceCursor + SourceSize;
  S->Destination = out;
  S->DestinationEnd = *DestinationSize;
  for (UINT32 i = 0; i < formats::kDecompressHeaderSize; ++i) PutByte(S, 0);  // the header, written last
  Encode(S);
  PutByte(S, 0);
  // Both sizes are copied out before the state is released; the added one is the closing zero
  // byte.
  const UINT32 compressed = S->StreamSize + 1, original = S->OriginalSize;
  PoolFree(S->StagingBuffer);
  PoolFree(S);
  const UINT32 header[2] = {compressed, original};
  // Both sizes are stored low byte first, and only as many header bytes are written as the
  // destination holds.
  for (UINTN i = 0; i < formats::kDecompressHeaderSize && i < *DestinationSize; ++i)
    out[i] = UINT8(header[i / 4] >> (8 * (i % 4)));
  const UINTN given = *DestinationSize;
  *DestinationSize = UINTN(compressed) + formats::kDecompressHeaderSize;
  return *DestinationSize <= given ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS CompressBuffer(const VOID* Source, UINTN SourceSize, VOID* Destination, UINTN* DestinationSize) {
  return CompressBufferUsing(Source, SourceSize, Destination, DestinationSize, PoolAllocateZeroed);
}
