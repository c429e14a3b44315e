/*
 * Keeps packets as reference-counted buffers whose segments are windows on memory blocks, with the
 * blocks recorded in a separately counted vector that knows how to free them. Data grows into
 * spare room at either end of a segment and is trimmed by moving the window, without moving bytes.
 * Each change to a segment's size is matched in the buffer's TotalSize, on which the bounds checks
 * rely. Buffers can also be built over outside fragments or a list of other buffers, copying at
 * most a leading part. Queues chain buffers through their own link, and releasing a queue drops
 * one reference for each.
 */
#include "support/net/PacketBuffer.h"

#include "support/base/Memory.h"
#include "support/uefi/Pool.h"

namespace {

constexpr UINT64 kMax32 = 0xFFFFFFFFull;

// Both records end in an array, so one allocation holds header and entries. Widening to UINTN
// before multiplying keeps the product out of 32-bit arithmetic.
constexpr UINTN BufferRecordSize(UINT32 segments) { return sizeof(PacketBuffer) + UINTN(segments) * sizeof(PacketBufferSegment); }
constexpr UINTN VectorRecordSize(UINT32 blocks) { return sizeof(PacketBlockVector) + UINTN(blocks) * sizeof(PacketFragment); }

PacketBlockVector* VectorCreate(UINT32 blocks) {
  // Zeroed memory means no flags and no free callback, so by default PacketBlockVectorFree treats
  // the blocks as pool memory.
  auto* vector = static_cast<PacketBlockVector*>(PoolAllocateZeroed(VectorRecordSize(blocks)));
  if (vector == nullptr) return nullptr;
  vector->Signature = PACKET_BLOCK_VECTOR_SIGNATURE;
  vector->RefCount = 1;
  vector->BlockCount = blocks;
  return vector;
}

PacketBuffer* BufferCreate(UINT32 segments) {
  auto* buffer = static_cast<PacketBuffer*>(PoolAllocateZeroed(BufferRecordSize(segments)));
  if (buffer == nullptr) return nullptr;
  buffer->Signature = PACKET_BUFFER_SIGNATURE;
  // This one reference belongs to the caller. The zeroed rest is an empty packet: TotalSize 0, no
  // vector, and segments without memory.
  buffer->RefCount = 1;
  ListInitHead(&buffer->Link);
  buffer->SegmentCount = segments;
  return buffer;
}

// A segment covering the whole of [start, start + length) as data.
void SegmentSetFull(PacketBufferSegment* segment, UINT8* start, UINT32 length) {
  // The window fills the block, leaving no spare room at either end for PacketBufferReserve to
  // grow into.
  segment->BlockStart = segment->Head = start;
  segment->BlockEnd = segment->Tail = start + length;
  segment->Size = length;
}

// Index of the first (or last) non-empty segment, or 0 when the buffer holds no data.
UINT32 FirstDataSegment(const PacketBuffer* buffer) {
  for (UINT32 i = 0; i < buffer->SegmentCount; ++i)
    if (buffer->Segments[i].Size != 0) return i;
  return 0;
}
UINT32 LastDataSegment(const PacketBuffer* buffer) {
  for (UINT32 i = buffer->SegmentCount; i > 0; --i)
    if (buffer->Segments[i - 1].Size != 0) return i - 1;
  // An empty buffer also yields 0, so a tail reservation there starts with the first segment.
  return 0;
}

}  // namespace

// Segments and blocks are left zeroed for the caller to fill in. With BlockCount 0 there is no
// vector at all, which PacketBlockVectorRelease accepts.
PacketBuffer* PacketBufferCreateHeaders(UINT32 SegmentCount, UINT32 BlockCount) {
  PacketBuffer* buffer = BufferCreate(SegmentCount);
  if (buffer == nullptr) return nullptr;
  if (BlockCount > 0) {
    buffer->Vector = VectorCreate(BlockCount);
    if (buffer->Vector == nullptr) {
      PoolFree(buffer);
      return nullptr;
    }
  }
  return buffer;
}

PacketBuffer* PacketBufferAlloc(UINT32 Length) {
  PacketBuffer* buffer = PacketBufferCreateHeaders(1, 1);
  if (buffer == nullptr) return nullptr;
  // A zero-length request still gets a block of its own, so every vector block is pool memory.
  auto* block = static_cast<UINT8*>(PoolAllocate(Length == 0 ? 1 : Length));
  if (block == nullptr) {
    PacketBufferFree(buffer);
    return nullptr;
  }
  buffer->Vector->Length = Length;
  buffer->Vector->Blocks[0] = PacketFragment{Length, block};
  PacketBufferSegment* segment = &buffer->Segments[0];
  // Starts empty with all room behind the tail: after a request for 100 bytes TotalSize is 0, and
  // PacketBufferReserve from the tail can hand out up to 100.
  segment->BlockStart = segment->Head = segment->Tail = block;
  segment->BlockEnd = block + Length;
  return buffer;
}

// Frees at once, whatever the reference count; counted holders go through
// PacketBlockVectorRelease.
VOID PacketBlockVectorFree(PacketBlockVector* Vector) {
  if (Vector == nullptr) return;
  if (Vector->FreeCallback != nullptr) {
    // With a callback the blocks belong to whoever supplied them, except a head block allocated
    // here, which the callback knows nothing about.
    if ((Vector->Flags & PACKET_VECTOR_OWN_HEAD_BLOCK) != 0 && Vector->BlockCount > 0) PoolFree(Vector->Blocks[0].Bytes);
    Vector->FreeCallback(Vector->FreeArgument);
  } else {
    for (UINT32 i = 0; i < Vector->BlockCount; ++i) PoolFree(Vector->Blocks[i].Bytes);
  }
  PoolFree(Vector);
}

VOID PacketBlockVectorRelease(PacketBlockVector* Vector) {
  if (Vector == nullptr) return;
  if (--Vector->RefCount == 0) PacketBlockVectorFree(Vector);
}

// Drops one reference, and only the last one releases the vector and the record. The buffer is not
// taken off any list, so a queued buffer must be unlinked before its last reference goes.
VOID PacketBufferFree(PacketBuffer* Buffer) {
  if (Buffer == nullptr) return;
  if (--Buffer->RefCount > 0) return;
  PacketBlockVectorRelease(Buffer->Vector);
  PoolFree(Buffer);
}

// Turns a packet offset into an address by subtracting the sizes of the segments passed. With
// segments of 4 and 10 bytes, offset 6 becomes 2 in segment 1. The result is contiguous only up to
// that segment's tail.
UINT8* PacketBufferGetByte(PacketBuffer* Buffer, UINT32 Offset, UINT32* SegmentIndex) {
  if (Buffer == nullptr || Offset >= Buffer->TotalSize) return nullptr;
  for (UINT32 i = 0; i < Buffer->SegmentCount; ++i) {
    PacketBufferSegment* segment = &Buffer->Segments[i];
    if (Offset < segment->Size) {
      if (SegmentIndex != nullptr) *SegmentIndex = i;
      return segment->Head + Offset;
    }
    Offset -= segment->Size;
  }
  return nullptr;
}

// Adds Length bytes of uninitialised data at one end and returns where they start. They must fit
// in a single segment, the outermost one with data or its empty neighbour; otherwise the result is
// null and nothing has changed. With 14 bytes of room before the first segment, 14 succeed and 15
// fail.
UINT8* PacketBufferReserve(PacketBuffer* Buffer, UINT32 Length, BOOLEAN FromHead) {
  if (Buffer == nullptr || Buffer->SegmentCount == 0 || UINT64(Buffer->TotalSize) + Length > kMax32) return nullptr;
  if (FromHead) {
    UINT32 index = FirstDataSegment(Buffer);
    PacketBufferSegment* segment = &Buffer->Segments[index];
    // The segment before the first one with data is empty, so bytes placed there still come first
    // in the packet.
    if (UINTN(segment->Head - segment->BlockStart) < Length && index > 0) segment = &Buffer->Segments[index - 1];
    if (UINTN(segment->Head - segment->BlockStart) < Length) return nullptr;
    segment->Head -= Length;
    segment->Size += Length;
    Buffer->TotalSize += Length;
    return segment->Head;
  }
  UINT32 index = LastDataSegment(Buffer);
  PacketBufferSegment* segment = &Buffer->Segments[index];
  // The same at the other end: whatever follows the last segment with data is empty, so using it
  // keeps the byte order.
  if (UINTN(segment->BlockEnd - segment->Tail) < Length && index + 1 < Buffer->SegmentCount)
    segment = &Buffer->Segments[index + 1];
  if (UINTN(segment->BlockEnd - segment->Tail) < Length) return nullptr;
  UINT8* start = segment->Tail;
  segment->Tail += Length;
  segment->Size += Length;
  Buffer->TotalSize += Length;
  return start;
}

// Removes up to Length bytes and returns how many went. Cutting 6 from the head of segments of 4
// and 10 bytes leaves 0 and 8. Emptied segments stay in place, and the cut bytes become spare room
// that a later reservation can take back.
UINT32 PacketBufferTrim(PacketBuffer* Buffer, UINT32 Length, BOOLEAN FromHead) {
  if (Buffer == nullptr) return 0;
  if (Length > Buffer->TotalSize) Length = Buffer->TotalSize;
  if (Length == 0) return 0;
  Buffer->TotalSize -= Length;
  UINT32 left = Length;
  for (UINT32 n = 0; n < Buffer->SegmentCount && left > 0; ++n) {
    // Counts from the front for a head trim and from the back for a tail trim, so the cut begins
    // at the outer edge.
    PacketBufferSegment* segment = &Buffer->Segments[FromHead ? n : Buffer->SegmentCount - 1 - n];
    if (segment->Size == 0) continue;
    UINT32 cut = segment->Size <= left ? segment->Size : left;
    if (FromHead)
      segment->Head += cut;
    else
      segment->Tail -= cut;
    segment->Size -= cut;
    left -= cut;
  }
  return Length;
}

UINT32 PacketBufferCopyOut(PacketBuffer* Buffer, UINT32 Offset, UINT32 Length, UINT8* Destination) {
  if (Buffer == nullptr || Destination == nullptr || Offset >= Buffer->TotalSize || Length == 0) return 0;
  UINT32 available = Buffer->TotalSize - Offset;
  if (Length > available) Length = available;
  UINT32 copied = 0;
  for (UINT32 i = 0; i < Buffer->SegmentCount && copied < Length; ++i) {
    PacketBufferSegment* segment = &Buffer->Segments[i];
    // An empty segment also lands here, since offset 0 is not below size 0.
    if (Offset >= segment->Size) {
      Offset -= segment->Size;
      continue;
    }
    UINT32 take = segment->Size - Offset;
    if (take > Length - copied) take = Length - copied;
    MemCopy(Destination + copied, segment->Head + Offset, take);
    copied += take;
    // The offset applies only to the first segment copied from; later ones are read from their
    // start.
    Offset = 0;
  }
  return copied;
}

EFI_STATUS PacketBufferBuildFragmentTable(PacketBuffer* Buffer, PacketFragment* Table, UINT32* Count) {
  // A null table is accepted with a count of 0, which makes the call a size query.
  if (Buffer == nullptr || Count == nullptr || (Table == nullptr && *Count != 0)) return EFI_INVALID_PARAMETER;
  UINT32 needed = 0;
  for (UINT32 i = 0; i < Buffer->SegmentCount; ++i)
    if (Buffer->Segments[i].Size != 0) ++needed;
  if (*Count < needed) {
    *Count = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 at = 0;
  for (UINT32 i = 0; i < Buffer->SegmentCount; ++i) {
    const PacketBufferSegment& segment = Buffer->Segments[i];
    // Entries point into the segments without copying, so the table holds only while the buffer
    // lives and its segments stay as they are.
    if (segment.Size != 0) Table[at++] = PacketFragment{segment.Size, segment.Head};
  }
  *Count = needed;
  return EFI_SUCCESS;
}

// Builds a packet over outside memory, copying only a leading part. Take fragments of 10 and 100
// bytes, HeadSpace 16 and HeadLength 20: a 36-byte head block receives 20 bytes after the spare
// 16, and one external segment covers the remaining 90 bytes of the second fragment. On a null
// return FreeCallback has not been called, so the fragments are still the caller's.
PacketBuffer* PacketBufferFromFragments(const PacketFragment* Fragments, UINT32 Count, UINT32 HeadSpace,
                                        UINT32 HeadLength, PacketFreeRoutine FreeCallback, VOID* FreeArgument) {
  // The largest count is refused because the extra head segment would wrap it to 0.
  if ((Count > 0 && Fragments == nullptr) || Count == 0xFFFFFFFF) return nullptr;
  UINT64 total = 0;
  for (UINT32 i = 0; i < Count; ++i) {
    if (Fragments[i].Bytes == nullptr && Fragments[i].Length != 0) return nullptr;
    total += Fragments[i].Length;
  }
  // A copy is needed for head room, or when the first HeadLength bytes are split across fragments.
  // A single fragment is contiguous already.
  bool needHead = HeadSpace > 0 || (Count > 1 && Fragments[0].Length < HeadLength);
  if (!needHead) HeadLength = 0;
  if (HeadLength > total) HeadLength = UINT32(total);  // the copied length, L'
  if (total + HeadSpace > kMax32) return nullptr;

  // Walk the fragments the head copy takes on a local cursor: which fragment the external
  // segments start at and how much of it the copy already took.
  UINT32 first = 0;
  UINT32 taken = 0;
  // When the copy ends exactly at a fragment's end, first moves on to the next one with taken
  // still 0. Having capped HeadLength at the total keeps this walk inside the array.
  for (UINT32 left = HeadLength; left > 0; ++first) {
    if (Fragments[first].Length > left) {
      taken = left;
      break;
    }
    left -= Fragments[first].Length;
  }
  UINT32 external = Count - first;
  UINT32 segments = external + (needHead ? 1 : 0);

  PacketBuffer* buffer = BufferCreate(segments);
  PacketBlockVector* vector = buffer != nullptr ? VectorCreate(segments) : nullptr;
  UINT8* head = nullptr;
  if (vector != nullptr && needHead) {
    UINT32 headSize = HeadSpace + HeadLength;
    head = static_cast<UINT8*>(PoolAllocate(headSize == 0 ? 1 : headSize));
  }
  // The parts are freed singly, not through PacketBufferFree, so that no path reaches the
  // callback.
  if (vector == nullptr || (needHead && head == nullptr)) {
    PoolFree(head);
    PoolFree(vector);
    PoolFree(buffer);
    return nullptr;
  }
  buffer->Vector = vector;
  vector->FreeCallback = FreeCallback;
  vector->FreeArgument = FreeArgument;
  vector->Length = UINT32(total + HeadSpace);
  buffer->TotalSize = UINT32(total);

  UINT32 seg = 0;
  if (needHead) {
    // Tells PacketBlockVectorFree to release block 0 itself before calling the callback for the
    // rest.
    vector->Flags |= PACKET_VECTOR_OWN_HEAD_BLOCK;
    UINT32 at = HeadSpace;
    for (UINT32 i = 0; at < HeadSpace + HeadLength; ++i) {
      UINT32 take = Fragments[i].Length;
      if (take > HeadSpace + HeadLength - at) take = HeadSpace + HeadLength - at;
      MemCopy(head + at, Fragments[i].Bytes, take);
      at += take;
    }
    vector->Blocks[0] = PacketFragment{HeadSpace + HeadLength, head};
    PacketBufferSegment* segment = &buffer->Segments[0];
    segment->BlockStart = head;
    segment->Head = head + HeadSpace;
    segment->Tail = segment->BlockEnd = head + HeadSpace + HeadLength;
    segment->Size = HeadLength;
    seg = 1;
  }
  for (UINT32 i = first; i < Count; ++i, ++seg) {
    // Only the first external segment skips bytes, those already in the head copy.
    UINT32 skip = i == first ? taken : 0;
    UINT8* start = Fragments[i].Bytes == nullptr ? nullptr : Fragments[i].Bytes + skip;
    vector->Blocks[seg] = PacketFragment{Fragments[i].Length - skip, start};
    SegmentSetFull(&buffer->Segments[seg], start, Fragments[i].Length - skip);
  }
  return buffer;
}

// Makes a deep copy. A new buffer gets HeadSpace before the data: 60 bytes with 14 of room take a
// 74-byte block with the data at 14. For a supplied Duplicate, HeadSpace is ignored and the data
// is appended after what it holds, so its tail needs the room in one segment.
PacketBuffer* PacketBufferDuplicate(PacketBuffer* Buffer, PacketBuffer* Duplicate, UINT32 HeadSpace) {
  if (Buffer == nullptr) return nullptr;
  PacketBuffer* copy = Duplicate;
  if (copy == nullptr) {
    if (UINT64(Buffer->TotalSize) + HeadSpace > kMax32) return nullptr;
    copy = PacketBufferAlloc(Buffer->TotalSize + HeadSpace);
    if (copy == nullptr) return nullptr;
    PacketBufferSegment* segment = &copy->Segments[0];
    segment->Head += HeadSpace;
    segment->Tail += HeadSpace;
  }
  // Reserving comes before any copying, so a failure leaves a supplied Duplicate untouched.
  UINT8* data = PacketBufferReserve(copy, Buffer->TotalSize, FALSE);
  if (data == nullptr) {
    if (copy != Duplicate) PacketBufferFree(copy);
    return nullptr;
  }
  MemCopy(copy->ProtocolData, Buffer->ProtocolData, PACKET_PROTOCOL_DATA_SIZE);
  PacketBufferCopyOut(Buffer, 0, Buffer->TotalSize, data);
  return copy;
}

// Joins the buffers of a list into one packet by describing their non-empty segments as fragments.
// Apart from the head copy the result points into their memory, so the buffers must live until
// FreeCallback runs.
PacketBuffer* PacketBufferFromList(ListLink* List, UINT32 HeadSpace, UINT32 HeadLength,
                                   PacketFreeRoutine FreeCallback, VOID* FreeArgument) {
  if (List == nullptr) return nullptr;
  UINT64 segments = 0;
  for (ListLink* link = List->ForwardLink; link != List; link = link->ForwardLink)
    segments += PacketBufferFromLink(link)->SegmentCount;
  // Keeps the count within 32 bits and bounds the table's size before it is allocated.
  if (segments > kMax32 / sizeof(PacketFragment)) return nullptr;

  auto* table = static_cast<PacketFragment*>(PoolAllocate(segments == 0 ? 1 : UINTN(segments) * sizeof(PacketFragment)));
  if (table == nullptr) return nullptr;
  UINT32 count = 0;
  for (ListLink* link = List->ForwardLink; link != List; link = link->ForwardLink) {
    PacketBuffer* buffer = PacketBufferFromLink(link);
    for (UINT32 i = 0; i < buffer->SegmentCount; ++i)
      if (buffer->Segments[i].Size != 0) table[count++] = PacketFragment{buffer->Segments[i].Size, buffer->Segments[i].Head};
  }
  PacketBuffer* result = PacketBufferFromFragments(table, count, HeadSpace, HeadLength, FreeCallback, FreeArgument);
  // The new packet took over the addresses and lengths, so the table is no longer needed.
  PoolFree(table);
  return result;
}

VOID PacketQueueFlush(ListLink* List) {
  if (List == nullptr) return;
  while (!ListIsEmpty(List)) {
    ListLink* link = List->ForwardLink;
    ListUnlink(link);
    // A buffer that survives through another reference is left with a self-linked node, not
    // pointers into the old list.
    ListInitHead(link);
    PacketBufferFree(PacketBufferFromLink(link));
  }
}

// Takes a VOID pointer so it can serve as a free callback. The list head itself is freed, so it
// must come from the pool.
VOID EFIAPI PacketQueueFree(VOID* List) {
  if (List == nullptr) return;
  PacketQueueFlush(static_cast<ListLink*>(List));
  PoolFree(List);
}

VOID PacketQueueInit(PacketBufferQueue* Queue) {
  // Overwrites whatever was there, so buffers still queued would be lost; flush a used queue
  // first.
  MemZero(Queue, sizeof(*Queue));
  Queue->Signature = PACKET_BUFFER_QUEUE_SIGNATURE;
  Queue->RefCount = 1;
  ListInitHead(&Queue->Link);
  ListInitHead(&Queue->BufList);
}

// Adds no reference: the caller's own passes to the queue on success and stays with the caller on
// an error. A buffer has one link, so it can be on one such list at a time.
EFI_STATUS PacketQueueAppend(PacketBufferQueue* Queue, PacketBuffer* Buffer) {
  if (Queue == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (UINT64(Queue->Size) + Buffer->TotalSize > kMax32) return EFI_BAD_BUFFER_SIZE;
  ListInsertTail(&Queue->BufList, &Buffer->Link);
  Queue->Size += Buffer->TotalSize;
  ++Queue->BufferCount;
  return EFI_SUCCESS;
}

// Applies the segment walk to whole buffers. With buffers of 100 and 50 bytes, offset 120 and
// length 40, the first is skipped, the second is read from 20, and 30 is returned.
UINT32 PacketQueueCopyOut(PacketBufferQueue* Queue, UINT32 Offset, UINT32 Length, UINT8* Destination) {
  if (Queue == nullptr || Destination == nullptr || Offset >= Queue->Size || Length == 0) return 0;
  UINT32 copied = 0;
  for (ListLink* link = Queue->BufList.ForwardLink; link != &Queue->BufList && copied < Length; link = link->ForwardLink) {
    PacketBuffer* buffer = PacketBufferFromLink(link);
    if (Offset >= buffer->TotalSize) {
      Offset -= buffer->TotalSize;
      continue;
    }
    copied += PacketBufferCopyOut(buffer, Offset, Length - copied, Destination + copied);
    Offset = 0;
  }
  return copied;
}
