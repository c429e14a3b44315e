// Packet buffers: windows onto shared blocks of memory, so headers can be put in front of
// data, data cut from either end and fragments gathered without copying. Queues of buffers.
//
// Every length is 32 bits, as in the fragment tables of the UEFI network protocols. An
// operation whose totals would pass 0xFFFFFFFF is refused (NULL), never wrapped.
#pragma once

#include "support/base/List.h"
#include "uefi/Base.h"

// The shape of the fragment entries of the IPv4, TCP4 and MNP transmit and receive data.
struct PacketFragment {
  UINT32 Length;
  UINT8* Bytes;
};
static_assert(sizeof(PacketFragment) == 16);

// Owner of blocks the vector does not own; runs once, when the last buffer on them goes.
using PacketFreeRoutine = VOID(EFIAPI*)(VOID* Argument);

inline constexpr UINT32 PACKET_BLOCK_VECTOR_SIGNATURE = Signature32('n', 'v', 'e', 'c');
inline constexpr UINT32 PACKET_BUFFER_SIGNATURE = Signature32('n', 'b', 'u', 'f');
inline constexpr UINT32 PACKET_BUFFER_QUEUE_SIGNATURE = Signature32('n', 'b', 'q', 'u');

// Block 0 is head room the library allocated and frees itself, even with a FreeCallback.
inline constexpr UINT32 PACKET_VECTOR_OWN_HEAD_BLOCK = 0x1;

struct PacketBlockVector {
  UINT32 Signature;
  INT64 RefCount;  // buffers on this storage
  PacketFreeRoutine FreeCallback;
  VOID* FreeArgument;
  UINT32 Flags;
  UINT32 Length;  // bytes of all blocks
  UINT32 BlockCount;
  PacketFragment Blocks[];
};
static_assert(sizeof(PacketBlockVector) == 48);

// Data lies in [Head, Tail), head room in [BlockStart, Head), tail room in [Tail, BlockEnd).
struct PacketBufferSegment {
  UINT8* BlockStart;
  UINT8* BlockEnd;
  UINT8* Head;
  UINT8* Tail;
  UINT32 Size;
};
static_assert(sizeof(PacketBufferSegment) == 40);

inline constexpr UINTN PACKET_PROTOCOL_DATA_SIZE = 64;

// Segment i is a window onto vector block i; TotalSize is the sum of the segments' sizes.
struct PacketBuffer {
  UINT32 Signature;
  INT64 RefCount;
  ListLink Link;  // chains the buffer in lists, queues and fragment lists
  UINT8* NetworkHeader;
  UINT8* TransportHeader;
  UINT8* ApplicationHeader;
  UINT8 ProtocolData[PACKET_PROTOCOL_DATA_SIZE];  // the owning layer's own record
  PacketBlockVector* Vector;
  UINT32 SegmentCount;
  UINT32 TotalSize;
  PacketBufferSegment Segments[];
};
static_assert(sizeof(PacketBuffer) == 136);
static_assert(offsetof(PacketBuffer, ProtocolData) == 56);

inline PacketBuffer* PacketBufferFromLink(ListLink* Link) {
  return ListRecord<PacketBuffer>(Link, offsetof(PacketBuffer, Link));
}

struct PacketBufferQueue {
  UINT32 Signature;
  INT64 RefCount;
  ListLink Link;
  ListLink BufList;  // the queued buffers
  UINT32 Size;       // bytes queued
  UINT32 BufferCount;
};

// ---- Creation and release ----

// A zeroed buffer (RefCount 1, Link to itself) with room for SegmentCount segments and, when
// BlockCount > 0, a zeroed vector with BlockCount blocks. NULL (nothing kept) on failure.
PacketBuffer* PacketBufferCreateHeaders(UINT32 SegmentCount, UINT32 BlockCount);
// One empty segment over a new pool block of Length bytes (Head = Tail = block start).
PacketBuffer* PacketBufferAlloc(UINT32 Length);
// Drops one reference; at zero releases the vector once and frees the record. NULL does nothing.
VOID PacketBufferFree(PacketBuffer* Buffer);
// Drops one reference; at zero PacketBlockVectorFree.
VOID PacketBlockVectorRelease(PacketBlockVector* Vector);
// With a FreeCallback: frees an owned head block, then calls the callback; without: frees
// every block. Then frees the record.
VOID PacketBlockVectorFree(PacketBlockVector* Vector);

// ---- Data ----

// The byte at Offset of the data (and its segment's index), NULL when Offset >= TotalSize.
UINT8* PacketBufferGetByte(PacketBuffer* Buffer, UINT32 Offset, UINT32* SegmentIndex);
// Turns Length bytes of head or tail room into data and returns their start; NULL when the
// chosen segment lacks the room.
UINT8* PacketBufferReserve(PacketBuffer* Buffer, UINT32 Length, BOOLEAN FromHead);
// Removes up to Length bytes from the head or the tail; returns how many.
UINT32 PacketBufferTrim(PacketBuffer* Buffer, UINT32 Length, BOOLEAN FromHead);
// Copies up to Length bytes from Offset; returns how many (0 when Offset >= TotalSize).
UINT32 PacketBufferCopyOut(PacketBuffer* Buffer, UINT32 Offset, UINT32 Length, UINT8* Destination);
// One entry {Size, Head} per non-empty segment. EFI_BUFFER_TOO_SMALL (nothing written) when
// *Count is too small; either way *Count ends as the number of entries needed.
EFI_STATUS PacketBufferBuildFragmentTable(PacketBuffer* Buffer, PacketFragment* Table, UINT32* Count);

// ---- Buffers over other storage ----

// A buffer over the caller's fragments, which it references in place. When HeadSpace > 0, or
// when the first of several fragments is shorter than HeadLength, block 0 is a new block of
// HeadSpace room followed by a copy of the first HeadLength bytes (fewer when the fragments
// hold fewer); otherwise HeadLength is ignored. FreeCallback(FreeArgument) runs when the
// storage is released. The caller's table is never changed. NULL (nothing kept) on failure,
// for a NULL table with Count > 0, a NULL fragment with a length, or totals beyond 32 bits.
PacketBuffer* PacketBufferFromFragments(const PacketFragment* Fragments, UINT32 Count, UINT32 HeadSpace,
                                        UINT32 HeadLength, PacketFreeRoutine FreeCallback, VOID* FreeArgument);
// A single-segment copy of the data behind HeadSpace bytes of room, with ProtocolData copied
// (the header pointers are not). With Duplicate given, the copy goes at its tail instead
// (NULL when it lacks the room).
PacketBuffer* PacketBufferDuplicate(PacketBuffer* Buffer, PacketBuffer* Duplicate, UINT32 HeadSpace);
// One buffer over the data of every buffer on List, in order, without copying (the list must
// stay alive until FreeCallback(FreeArgument) runs; PacketQueueFree with the list's own pool
// record is the usual pair). HeadSpace and HeadLength as for PacketBufferFromFragments.
PacketBuffer* PacketBufferFromList(ListLink* List, UINT32 HeadSpace, UINT32 HeadLength,
                                   PacketFreeRoutine FreeCallback, VOID* FreeArgument);
// The name the iSCSI initiator joins its received PDU pieces by.
inline PacketBuffer* PacketQueueBuildFragmentTable(ListLink* List, UINT32 HeadSpace, UINT32 HeadLength,
                                                   PacketFreeRoutine FreeCallback, VOID* FreeArgument) {
  return PacketBufferFromList(List, HeadSpace, HeadLength, FreeCallback, FreeArgument);
}

// ---- Queues ----

// Unlinks and frees every buffer on the list.
VOID PacketQueueFlush(ListLink* List);
// Flushes the list, then frees the pool record whose first field is the list head.
VOID EFIAPI PacketQueueFree(VOID* List);
// An empty queue.
VOID PacketQueueInit(PacketBufferQueue* Queue);
// Appends Buffer; EFI_BAD_BUFFER_SIZE when the queued total would pass 32 bits.
EFI_STATUS PacketQueueAppend(PacketBufferQueue* Queue, PacketBuffer* Buffer);
// Copies up to Length bytes of the queued data from Offset; returns how many.
UINT32 PacketQueueCopyOut(PacketBufferQueue* Queue, UINT32 Offset, UINT32 Length, UINT8* Destination);
