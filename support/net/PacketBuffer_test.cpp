/*
 * Checks packet buffers by comparing them with flat byte vectors that undergo the same changes.
 * Small helpers produce recognisable data, read a buffer back as one run of bytes and verify the
 * segment bounds and sums. Storage that belongs to a test is released through counting callbacks,
 * so gFreed shows whether ownership ended exactly when expected. The fixed cases cover head
 * blocks, room at the ends, 32-bit totals, failed allocations and lists joined in place, while a
 * randomised case mixes trims and reads.
 */
#include "support/net/PacketBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/uefi/testing/BenchFixture.h"

namespace {

using Bytes = std::vector<UINT8>;

// The record's own rules, checked after every operation.
void ExpectInvariants(const PacketBuffer* b) {
  // Summed in 64 bits so that segment sizes passing 32 bits cannot wrap round to a matching
  // TotalSize.
  UINT64 total = 0;
  for (UINT32 i = 0; i < b->SegmentCount; ++i) {
    const PacketBufferSegment& s = b->Segments[i];
    EXPECT_LE(s.BlockStart, s.Head);
    EXPECT_LE(s.Head, s.Tail);
    EXPECT_LE(s.Tail, s.BlockEnd);
    EXPECT_EQ(UINT64(s.Tail - s.Head), s.Size);
    total += s.Size;
  }
  EXPECT_EQ(total, b->TotalSize);
}

// Flattens the data through PacketBufferCopyOut, so each content comparison also exercises copying
// across segment borders.
Bytes Contents(PacketBuffer* b) {
  Bytes out(b->TotalSize);
  EXPECT_EQ(PacketBufferCopyOut(b, 0, b->TotalSize, out.data()), b->TotalSize);
  return out;
}

// Pattern(4, 10) is 10, 17, 24, 31. Values wrap at 256, and since 7 is odd no byte repeats within
// 256 positions, so data taken from a wrong offset shows up.
Bytes Pattern(size_t n, UINT8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = UINT8(seed + i * 7);
  return out;
}

// Callback runs since SetUp, which resets the count for each test.
int gFreed;
VOID EFIAPI CountFree(VOID*) { ++gFreed; }
// For buffers built over a pool-allocated list: the queued parts and the list record go together
// with the last reference.
VOID EFIAPI CountAndFreeQueue(VOID* list) {
  ++gFreed;
  PacketQueueFree(list);
}

class PacketBufferTest : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    gFreed = 0;
  }
};

// A plain allocation starts with Head at the block start, so even a small reserve at the head is
// refused while the tail has all 100 bytes.
TEST_F(PacketBufferTest, HeadRoomComesOnlyFromDuplicateOrFragments) {
  PacketBuffer* b = PacketBufferAlloc(100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Signature, PACKET_BUFFER_SIGNATURE);
  EXPECT_EQ(PacketBufferReserve(b, 20, TRUE), nullptr);
  UINT8* tail = PacketBufferReserve(b, 60, FALSE);
  ASSERT_NE(tail, nullptr);
  std::memcpy(tail, Pattern(60, 1).data(), 60);
  EXPECT_EQ(PacketBufferReserve(b, 41, FALSE), nullptr);  // 40 left
  // ProtocolData and NetworkHeader are both set so the duplicate can show the difference: the
  // first is copied, the second comes back null.
  std::memset(b->ProtocolData, 0xA5, sizeof(b->ProtocolData));
  b->NetworkHeader = tail;

  PacketBuffer* d = PacketBufferDuplicate(b, nullptr, 20);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->NetworkHeader, nullptr);
  EXPECT_EQ(d->ProtocolData[63], 0xA5);
  EXPECT_EQ(Contents(d), Pattern(60, 1));
  UINT8* head = PacketBufferReserve(d, 20, TRUE);
  ASSERT_NE(head, nullptr);
  // Taking all 20 bytes of room moves Head back to the block start, so one more byte must be
  // refused.
  EXPECT_EQ(head, d->Segments[0].BlockStart);
  EXPECT_EQ(PacketBufferReserve(d, 1, TRUE), nullptr);
  EXPECT_EQ(d->TotalSize, 80u);
  ExpectInvariants(d);

  // Into a buffer of the caller's: at its tail, or nothing when it lacks the room.
  PacketBuffer* small = PacketBufferAlloc(59);
  // The 60 bytes of data miss by one. The refused target stays the caller's and is freed below
  // with the others.
  EXPECT_EQ(PacketBufferDuplicate(b, small, 0), nullptr);
  PacketBuffer* big = PacketBufferAlloc(70);
  // Uses 5 of 70 bytes, which leaves 65 for the 60 copied: the total becomes 5 + 60 = 65.
  PacketBufferReserve(big, 5, FALSE);
  EXPECT_EQ(PacketBufferDuplicate(b, big, 0), big);
  EXPECT_EQ(big->TotalSize, 65u);
  for (PacketBuffer* p : {b, d, small, big}) PacketBufferFree(p);
}

// A head of 20 takes all 4 bytes of the first fragment and 16 of the second. The first then needs
// no segment of its own, and the second continues at byte 16 with 84 left, so 20 + 84 = 104.
TEST_F(PacketBufferTest, FragmentsAreReferencedInPlaceBehindAContiguousHead) {
  Bytes a = Pattern(4, 10), c = Pattern(100, 50);
  PacketFragment table[2] = {{4, a.data()}, {100, c.data()}};
  // The split of the second fragment has to happen in the library's own records, so the caller's
  // table is compared with this snapshot.
  const PacketFragment before[2] = {table[0], table[1]};
  PacketBuffer* b = PacketBufferFromFragments(table, 2, 0, 20, CountFree, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(table, before, sizeof(table)), 0);
  ASSERT_EQ(b->SegmentCount, 2u);
  EXPECT_EQ(b->Segments[0].Size, 20u);
  EXPECT_EQ(b->Segments[1].Head, c.data() + 16);  // not copied
  EXPECT_EQ(b->Segments[1].Size, 84u);
  EXPECT_EQ(b->TotalSize, 104u);
  EXPECT_EQ(b->Vector->Flags & PACKET_VECTOR_OWN_HEAD_BLOCK, PACKET_VECTOR_OWN_HEAD_BLOCK);
  Bytes flat = a;
  flat.insert(flat.end(), c.begin(), c.end());
  EXPECT_EQ(Contents(b), flat);
  ExpectInvariants(b);
  // Byte 99 of the second fragment lies at offset 4 + 99 = 103 of the data.
  c[99] = 0xEE;  // shared, so the buffer sees the change
  EXPECT_EQ(*PacketBufferGetByte(b, 103, nullptr), 0xEE);
  PacketBufferFree(b);
  EXPECT_EQ(gFreed, 1);
}

// A head block appears for head room, or when the first of several fragments is too short. A
// single fragment is already contiguous, so a head length of 40 over its 30 bytes is ignored.
TEST_F(PacketBufferTest, HeadBlockRules) {
  Bytes x = Pattern(30, 3), y = Pattern(30, 90);
  struct Case {
    const char* what;
    UINT32 count, headSpace, headLength;
    UINT32 segments, headSize;  // headSize: data in block 0 when a head block exists
    bool ownHead;
  } cases[] = {
      {"no head space, first long enough", 2, 0, 20, 2, 0, false},
      {"one fragment never needs a head", 1, 0, 40, 1, 0, false},
      {"head space alone", 2, 16, 0, 3, 0, true},
      {"head length beyond the data", 2, 4, 100, 1, 60, true},
      {"exactly the first fragment", 2, 8, 30, 2, 30, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PacketFragment table[2] = {{30, x.data()}, {30, y.data()}};
    PacketBuffer* b = PacketBufferFromFragments(table, k.count, k.headSpace, k.headLength, CountFree, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->SegmentCount, k.segments);
    EXPECT_EQ(b->TotalSize, 30 * k.count);
    EXPECT_EQ((b->Vector->Flags & PACKET_VECTOR_OWN_HEAD_BLOCK) != 0, k.ownHead);
    if (k.ownHead) {
      EXPECT_EQ(b->Segments[0].Size, k.headSize);
    }
    // Bytes copied into the head block are not counted again in their fragment: for room 4 and
    // head length 100, all 60 bytes move and the vector holds 60 + 4 = 64.
    EXPECT_EQ(b->Vector->Length, 30 * k.count + k.headSpace);
    if (k.headSpace > 0) {
      EXPECT_NE(PacketBufferReserve(b, k.headSpace, TRUE), nullptr);
    }
    ExpectInvariants(b);
    PacketBufferFree(b);
  }
  EXPECT_EQ(gFreed, int(std::size(cases)));
}

TEST_F(PacketBufferTest, OperationsAgreeWithAFlatModel) {
  // The fixed seed makes a failing round repeatable in the same build.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Fragments of random sizes, some empty, behind random head room.
    std::vector<Bytes> storage;
    std::vector<PacketFragment> table;
    Bytes model;
    for (int n = 1 + int(rng() % 6); n > 0; --n) {
      storage.push_back(Pattern(rng() % 4 == 0 ? 0 : rng() % 40, UINT8(rng())));
    }
    for (Bytes& s : storage) {
      table.push_back({UINT32(s.size()), s.empty() ? nullptr : s.data()});
      model.insert(model.end(), s.begin(), s.end());
    }
    UINT32 headSpace = rng() % 3 == 0 ? 0 : rng() % 16;
    // A head length of 0 to 9 often exceeds a short or empty first fragment, so head blocks also
    // arise without head room.
    PacketBuffer* b = PacketBufferFromFragments(table.data(), UINT32(table.size()), headSpace, rng() % 10, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    // Must be set before the release: with no callback the library would free the vectors' memory
    // as its own blocks.
    b->Vector->FreeCallback = CountFree;  // the fragments are the test's
    for (int op = 0; op < 12; ++op) {
      UINT32 n = rng() % 24;
      switch (rng() % 4) {
        case 0: {
          UINT32 expect = std::min<UINT32>(n, UINT32(model.size()));
          EXPECT_EQ(PacketBufferTrim(b, n, TRUE), expect);
          model.erase(model.begin(), model.begin() + expect);
          break;
        }
        case 1: {
          UINT32 expect = std::min<UINT32>(n, UINT32(model.size()));
          EXPECT_EQ(PacketBufferTrim(b, n, FALSE), expect);
          model.resize(model.size() - expect);
          break;
        }
        case 2: {
          // Reaches one past the end, so offsets equal to and beyond the size are both tried.
          UINT32 offset = rng() % (model.size() + 2);
          // The spare byte keeps out[got] valid even when n is 0, and its 0xCC shows that nothing
          // was written past the reported count.
          Bytes out(n + 1, 0xCC);
          UINT32 got = PacketBufferCopyOut(b, offset, n, out.data());
          UINT32 expect = offset >= model.size() ? 0 : std::min<UINT32>(n, UINT32(model.size() - offset));
          ASSERT_EQ(got, expect);
          // With nothing copied the offset may lie beyond the model, where forming the iterator
          // would be invalid, so 0 is used.
          EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, model.begin() + (got ? offset : 0)));
          EXPECT_EQ(out[got], 0xCC);
          break;
        }
        case 3: {
          // The + 1 keeps the divisor above zero once trims have emptied the model, and lets the
          // offset equal the size.
          UINT32 offset = rng() % (model.size() + 1);
          UINT8* p = PacketBufferGetByte(b, offset, nullptr);
          if (offset == model.size()) {
            EXPECT_EQ(p, nullptr);
          } else {
            EXPECT_EQ(*p, model[offset]);
          }
          break;
        }
      }
      ExpectInvariants(b);
      // Stops the test at the first difference, since every later step would compare against a
      // model that no longer matches.
      ASSERT_EQ(Contents(b), model);
    }
    PacketBufferFree(b);
  }
}

// The 8 bytes of room in the head block cannot be used while data starts in a later segment,
// because the new bytes would not adjoin it. Trimming everything away makes that room usable
// again.
TEST_F(PacketBufferTest, ReserveAtTheEndsAcrossSegments) {
  // Segments: head block (8 room), 0-byte fragment, 6-byte fragment.
  Bytes f = Pattern(6, 1);
  PacketFragment table[2] = {{0, nullptr}, {6, f.data()}};
  PacketBuffer* b = PacketBufferFromFragments(table, 2, 8, 0, CountFree, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->SegmentCount, 3u);
  // Data starts in segment 2, which has no head room; the segment before it has none either.
  EXPECT_EQ(PacketBufferReserve(b, 1, TRUE), nullptr);
  EXPECT_EQ(PacketBufferReserve(b, 1, FALSE), nullptr);
  EXPECT_EQ(PacketBufferTrim(b, 6, TRUE), 6u);
  // Now empty: segment 0 serves both ends.
  EXPECT_NE(PacketBufferReserve(b, 8, TRUE), nullptr);
  EXPECT_EQ(PacketBufferReserve(b, 1, TRUE), nullptr);
  // Only the 8 reserved bytes are there to trim, so the request for 100 is cut to 8 and the next
  // one finds nothing.
  EXPECT_EQ(PacketBufferTrim(b, 100, FALSE), 8u);
  EXPECT_EQ(PacketBufferTrim(b, 1, FALSE), 0u);
  ExpectInvariants(b);
  PacketBufferFree(b);
}

TEST_F(PacketBufferTest, FragmentTableAndItsCount) {
  Bytes x = Pattern(5, 0), y = Pattern(7, 0);
  PacketFragment in[3] = {{5, x.data()}, {0, nullptr}, {7, y.data()}};
  PacketBuffer* b = PacketBufferFromFragments(in, 3, 0, 0, CountFree, nullptr);
  PacketFragment out[2] = {};
  // Goes in as the capacity and comes back as the number needed. The empty middle fragment gets no
  // entry, so 2 are needed, and the second call can pass the updated count as it stands.
  UINT32 count = 1;
  EXPECT_EQ(PacketBufferBuildFragmentTable(b, out, &count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[0].Bytes, nullptr);
  EXPECT_EQ(PacketBufferBuildFragmentTable(b, out, &count), EFI_SUCCESS);
  EXPECT_EQ(out[0].Bytes, x.data());
  EXPECT_EQ(out[1].Length, 7u);
  PacketBufferFree(b);
}

TEST_F(PacketBufferTest, TotalsBeyond32BitsAndBadTablesAreRefused) {
  static UINT8 dummy[1];  // never read: each call is refused before it copies
  // The lengths add up to 0x100000000, which would wrap to 0 in 32 bits.
  PacketFragment huge[2] = {{0x80000000u, dummy}, {0x80000000u, dummy}};
  EXPECT_EQ(PacketBufferFromFragments(huge, 2, 0, 0, nullptr, nullptr), nullptr);
  PacketFragment almost[1] = {{0xFFFFFFF0u, dummy}};
  // 0xFFFFFFF0 + 0x20 passes the limit through the head room alone.
  EXPECT_EQ(PacketBufferFromFragments(almost, 1, 0x20, 0, nullptr, nullptr), nullptr);
  PacketFragment nullBytes[1] = {{4, nullptr}};
  EXPECT_EQ(PacketBufferFromFragments(nullBytes, 1, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(PacketBufferFromFragments(nullptr, 1, 0, 0, nullptr, nullptr), nullptr);

  // Valid despite the one-byte array: without a head block the fragment is only referenced, and
  // none of the calls below reads its data.
  PacketBuffer* b = PacketBufferFromFragments(almost, 1, 0, 0, CountFree, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PacketBufferDuplicate(b, nullptr, 0x20), nullptr);
  EXPECT_EQ(PacketBufferReserve(b, 0x20, FALSE), nullptr);
  PacketBufferFree(b);

  PacketBufferQueue queue;
  PacketQueueInit(&queue);
  PacketBuffer* q1 = PacketBufferFromFragments(almost, 1, 0, 0, CountFree, nullptr);
  PacketBuffer* q2 = PacketBufferFromFragments(almost, 1, 0, 0, CountFree, nullptr);
  EXPECT_EQ(PacketQueueAppend(&queue, q1), EFI_SUCCESS);
  // A refused append leaves the queue's count alone and the buffer with the caller, hence the
  // separate free of q2.
  EXPECT_EQ(PacketQueueAppend(&queue, q2), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(queue.BufferCount, 1u);
  PacketBufferFree(q2);
  PacketQueueFlush(&queue.BufList);
  // One run each for b, q2 and the flushed q1.
  EXPECT_EQ(gFreed, 3);
}

TEST_F(PacketBufferTest, FailedAllocationsKeepNothing) {
  Bytes x = Pattern(10, 0), y = Pattern(10, 0);
  PacketFragment table[2] = {{10, x.data()}, {10, y.data()}};
  // Head room of 4 calls for a head block beside the buffer record and the vector, so a failure at
  // any of the first three allocations has to undo the others.
  for (int n = 1; n <= 3; ++n) {
    emu::FailNthAllocation(n);
    EXPECT_EQ(PacketBufferFromFragments(table, 2, 4, 12, CountFree, nullptr), nullptr) << n;
  }
  emu::FailNthAllocation(2);
  EXPECT_EQ(PacketBufferAlloc(10), nullptr);
  emu::FailNthAllocation(2);
  EXPECT_EQ(PacketBufferCreateHeaders(1, 1), nullptr);
  EXPECT_EQ(gFreed, 0);  // the caller still owns what it offered
}

TEST_F(PacketBufferTest, BufferFromListSharesTheListUntilTheLastReference) {
  // Comes from the pool because PacketQueueFree ends by freeing the list head as a pool record.
  auto* list = static_cast<ListLink*>(PoolAllocate(sizeof(ListLink)));
  ListInitHead(list);
  Bytes flat;
  for (UINT8 i = 0; i < 3; ++i) {
    PacketBuffer* part = PacketBufferAlloc(10);
    UINT8* p = PacketBufferReserve(part, 3 + i, FALSE);
    // The high digit of each byte names the part and the low one its position: 00 to 02, 10 to 13,
    // 20 to 24 in hex, 12 bytes in all.
    for (UINT8 j = 0; j < 3 + i; ++j) flat.push_back(p[j] = UINT8(i * 16 + j));
    ListInsertTail(list, &part->Link);
  }
  UINT8* firstData = PacketBufferFromLink(list->ForwardLink)->Segments[0].Head;
  PacketBuffer* whole = PacketBufferFromList(list, 0, 0, CountAndFreeQueue, list);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->Segments[0].Head, firstData);  // no copy
  EXPECT_EQ(Contents(whole), flat);

  PacketBufferQueue queue;  // the same data read through a queue, from an offset
  PacketQueueInit(&queue);
  PacketQueueAppend(&queue, whole);
  UINT8 out[6] = {};
  // Of 12 queued bytes only 2 lie past offset 10, so the request for 6 is cut short.
  EXPECT_EQ(PacketQueueCopyOut(&queue, 10, 6, out), 2u);
  EXPECT_EQ(out[1], flat[11]);
  // Takes the buffer off the local queue before it is freed, so no link to the queue's head
  // remains. The queue's totals go stale here, and it is not used again.
  ListUnlink(&whole->Link);

  ++whole->RefCount;  // a second holder
  // Drops the count from 2 to 1, so the list must survive. Only the second free reaches zero and
  // runs the callback.
  PacketBufferFree(whole);
  EXPECT_EQ(gFreed, 0);
  PacketBufferFree(whole);
  EXPECT_EQ(gFreed, 1);
}

// The joining form with head room and a contiguous head that spans queued buffers.
TEST_F(PacketBufferTest, QueueJoinGathersAHeadAcrossBuffersBehindRoom) {
  auto* list = static_cast<ListLink*>(PoolAllocate(sizeof(ListLink)));
  ListInitHead(list);
  Bytes flat;
  std::vector<UINT8*> starts;
  for (UINT8 i = 0; i < 3; ++i) {
    PacketBuffer* part = PacketBufferAlloc(10);
    UINT8* p = PacketBufferReserve(part, 3 + i, FALSE);
    starts.push_back(p);
    for (UINT8 j = 0; j < 3 + i; ++j) flat.push_back(p[j] = UINT8(i * 16 + j));
    ListInsertTail(list, &part->Link);
  }
  // The 5-byte head takes the 3 bytes of the first part and 2 of the second. Of the second part 2
  // bytes stay in place, then the 5 of the third: 5 + 2 + 5 = 12.
  PacketBuffer* whole = PacketQueueBuildFragmentTable(list, 8, 5, CountAndFreeQueue, list);
  ASSERT_NE(whole, nullptr);
  ExpectInvariants(whole);
  ASSERT_EQ(whole->SegmentCount, 3u);  // the head block, the rest of the second, the third
  EXPECT_EQ(whole->Segments[0].Head - whole->Segments[0].BlockStart, 8);
  EXPECT_EQ(whole->Segments[0].Size, 5u);
  EXPECT_EQ(whole->Segments[1].Head, starts[1] + 2);  // referenced in place
  EXPECT_EQ(whole->Segments[2].Head, starts[2]);
  EXPECT_EQ(Contents(whole), flat);
  // Data starts in the head block here, so all 8 bytes of its room can be taken at once.
  EXPECT_NE(PacketBufferReserve(whole, 8, TRUE), nullptr);
  PacketBufferFree(whole);
  EXPECT_EQ(gFreed, 1);
}

}  // namespace
