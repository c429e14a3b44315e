/*
 * Keeps IPv4 routes and finds the next hop for a destination by longest prefix. The lists by
 * prefix length hold the routes; a flat array for small tables and a hash index for larger ones
 * are derived from them, and adding or deleting a route updates both. Ipv4ResolveRoute tries the
 * table's cache of (destination, source) pairs first, then searches the chain of tables and caches
 * the result. Cache entries are handed out with a reference that the caller must release. Nothing
 * here takes a lock, so callers must keep calls on one table from overlapping.
 */
#include "network/ipv4/RouteTable.h"

#include <stddef.h>

#include "support/base/List.h"
#include "support/net/Checksum.h"
#include "support/uefi/Pool.h"

namespace {

UINT32 Bucket(UINT32 Dst, UINT32 Src) { return (Dst ^ Src) % kIpv4RouteCacheBuckets; }

Ipv4RouteEntry* RouteOf(ListLink* Link) { return ListRecord<Ipv4RouteEntry>(Link, offsetof(Ipv4RouteEntry, Link)); }
Ipv4RouteCacheEntry* CacheOf(ListLink* Link) {
  return ListRecord<Ipv4RouteCacheEntry>(Link, offsetof(Ipv4RouteCacheEntry, Link));
}

UINT64 IndexKey(UINT32 Netmask, UINT32 Masked) { return UINT64(Netmask) << 32 | Masked; }
UINT32 KeyHash(UINT64 Key) { return UINT32((Key * 0x9E3779B97F4A7C15ull) >> 40); }

// The slot holding (Netmask, Masked), or the empty slot where it would go.
UINT32 Slot(const Ipv4RouteTable* T, UINT32 Netmask, UINT32 Masked) {
  // IndexSize starts at 16 and doubles, so it stays a power of two and this mask wraps the probe:
  // after slot 15 of 16 comes slot 0. The loop ends because Ipv4RouteAdd keeps at least half of
  // the slots empty.
  const UINT32 Mask = T->IndexSize - 1;
  const UINT64 Key = IndexKey(Netmask, Masked);
  for (UINT32 I = KeyHash(Key) & Mask;; I = (I + 1) & Mask) {
    const Ipv4RouteIndexSlot& E = T->Index[I];
    if (E.Route == nullptr || E.Key == Key) return I;
  }
}

// On failure the old index is left as it was. IndexUsed does not change, since the same entries
// are only placed anew.
BOOLEAN IndexGrow(Ipv4RouteTable* T) {
  const UINT32 Size = T->IndexSize ? T->IndexSize * 2 : 16;
  auto* Slots = static_cast<Ipv4RouteIndexSlot*>(PoolAllocateZeroed(Size * sizeof(Ipv4RouteIndexSlot)));
  if (Slots == nullptr) return FALSE;
  Ipv4RouteIndexSlot* Old = T->Index;
  const UINT32 OldSize = T->IndexSize;
  // The new array goes in before the loop, because Slot probes T->Index with T->IndexSize.
  T->Index = Slots;
  T->IndexSize = Size;
  for (UINT32 I = 0; I < OldSize; ++I)
    if (Old[I].Route) T->Index[Slot(T, UINT32(Old[I].Key >> 32), UINT32(Old[I].Key))] = Old[I];
  PoolFree(Old);
  return TRUE;
}

// Takes the slot out, moving later entries of its run back (no tombstones).
VOID IndexRemoveSlot(Ipv4RouteTable* T, UINT32 Hole) {
  const UINT32 Mask = T->IndexSize - 1;
  T->Index[Hole] = Ipv4RouteIndexSlot{0, nullptr};
  --T->IndexUsed;
  for (UINT32 I = (Hole + 1) & Mask; T->Index[I].Route != nullptr; I = (I + 1) & Mask) {
    // Lookups stop at an empty slot, so an entry must not be cut off from its home. With the hole
    // at 3 and an entry at 5, home 2 gives 3 >= 2 and it moves; home 4 gives 1 < 2 and it stays.
    const UINT32 Home = KeyHash(T->Index[I].Key) & Mask;
    // The entry may fill the hole when its home is not in (Hole, I].
    if (((I - Home) & Mask) >= ((I - Hole) & Mask)) {
      T->Index[Hole] = T->Index[I];
      T->Index[I] = Ipv4RouteIndexSlot{0, nullptr};
      Hole = I;
    }
  }
}

UINT64 CacheKey(UINT32 Dst, UINT32 Src) { return UINT64(Dst) << 32 | Src; }

// The bucket must have room: Ipv4ResolveRoute drops an entry from a full one first. The position
// is kept in the entry, so removal needs no search.
VOID CacheAddSlot(Ipv4RouteTable* T, UINT32 B, Ipv4RouteCacheEntry* C) {
  const UINT32 I = T->CacheCount[B]++;
  T->CacheKeys[B][I] = CacheKey(C->Dest, C->Src);
  T->CacheSlots[B][I] = C;
  C->Slot = I;
}

// The last of the bucket takes the place of the one that goes.
VOID CacheRemoveSlot(Ipv4RouteTable* T, UINT32 B, Ipv4RouteCacheEntry* C) {
  // If C is itself the last one, the copies below put it onto its own place, which does no harm.
  const UINT32 I = C->Slot, Last = --T->CacheCount[B];
  T->CacheKeys[B][I] = T->CacheKeys[B][Last];
  T->CacheSlots[B][I] = T->CacheSlots[B][Last];
  T->CacheSlots[B][I]->Slot = I;
}

Ipv4RouteEntry* FindRoute(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  ListLink* head = &Table->RouteArea[Ipv4PrefixLength(Netmask)];
  for (ListLink* l = head->ForwardLink; l != head; l = l->ForwardLink) {
    Ipv4RouteEntry* r = RouteOf(l);
    if (((r->Dest ^ Dest) & Netmask) == 0 && r->NextHop == Gateway) return r;
  }
  return nullptr;
}

// The flat copy of a small table, made again after every change (at most kIpv4RouteFlatLimit
// routes to walk).
VOID FlatRebuild(Ipv4RouteTable* T) {
  // The arrays are left stale in a table this large; TableMatch tests the same limit and does not
  // read them.
  if (T->TotalNum > kIpv4RouteFlatLimit) return;
  UINT32 N = 0;
  // Longest prefixes go in first, so the first hit in the flat array is the longest match.
  for (INT32 Len = 32; Len >= 0; --Len)
    for (ListLink* l = T->RouteArea[Len].ForwardLink; l != &T->RouteArea[Len]; l = l->ForwardLink) {
      Ipv4RouteEntry* r = RouteOf(l);
      T->FlatMask[N] = r->Netmask;
      T->FlatDest[N] = r->Dest & r->Netmask;
      T->FlatRoute[N] = r;
      ++N;
    }
}

// The table's own longest match for Dst, its prefix length in *Length; NULL when none.
Ipv4RouteEntry* TableMatch(const Ipv4RouteTable* T, UINT32 Dst, INT32* Length) {
  if (T->TotalNum <= kIpv4RouteFlatLimit) {
    for (UINT32 I = 0, N = T->TotalNum; I < N; ++I)
      if ((Dst & T->FlatMask[I]) == T->FlatDest[I]) {
        const UINT32 M = T->FlatMask[I];  // contiguous: its length from the lowest one bit
        *Length = M == 0 ? 0 : 32 - __builtin_ctz(M);
        return T->FlatRoute[I];
      }
    return nullptr;
  }
  // The prefix lengths in use, longest first: one index probe each.
  for (UINT64 left = T->LengthsInUse; left != 0;) {
    // The highest set bit is the longest length in use: with bits 24 and 8 set, 24 is tried before
    // 8. Lengths 0 to 32 need 33 bits, hence the 64-bit set.
    const INT32 len = 63 - __builtin_clzll(left);
    left &= ~(1ull << len);
    const UINT32 mask = len == 0 ? 0 : UINT32(0xFFFFFFFFull << (32 - len));
    if (Ipv4RouteEntry* r = T->Index[Slot(T, mask, Dst & mask)].Route) {
      *Length = len;
      return r;
    }
  }
  return nullptr;
}

}  // namespace

// The caller gets the one reference. The index starts empty with size 0, and the first
// Ipv4RouteAdd allocates it.
Ipv4RouteTable* Ipv4RouteTableCreate() {
  auto* t = static_cast<Ipv4RouteTable*>(PoolAllocateZeroed(sizeof(Ipv4RouteTable)));
  if (t == nullptr) return nullptr;
  t->RefCount = 1;
  for (ListLink& l : t->RouteArea) ListInitHead(&l);
  for (ListLink& l : t->Cache) ListInitHead(&l);
  return t;
}

VOID Ipv4RouteRelease(Ipv4RouteEntry* Entry) {
  if (--Entry->RefCount == 0) PoolFree(Entry);
}

VOID Ipv4RouteCacheRelease(Ipv4RouteCacheEntry* Entry) {
  if (--Entry->RefCount == 0) PoolFree(Entry);
}

// Frees the table at the last reference; null is allowed. Routes and cache entries lose just the
// table's reference, so a cache entry that a caller still holds outlives it.
VOID Ipv4RouteTableRelease(Ipv4RouteTable* Table) {
  if (Table == nullptr || --Table->RefCount > 0) return;
  for (ListLink& head : Table->RouteArea)
    while (!ListIsEmpty(&head)) {
      ListLink* l = head.ForwardLink;
      ListUnlink(l);
      Ipv4RouteRelease(RouteOf(l));
    }
  for (ListLink& head : Table->Cache)
    while (!ListIsEmpty(&head)) {
      ListLink* l = head.ForwardLink;
      ListUnlink(l);
      Ipv4RouteCacheRelease(CacheOf(l));
    }
  PoolFree(Table->Index);
  PoolFree(Table);
}

EFI_STATUS Ipv4RouteAdd(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  if (FindRoute(Table, Dest, Netmask, Gateway) != nullptr) return EFI_ACCESS_DENIED;
  // Grows before the index would be more than half full: with 8 of 16 slots used, 9 * 2 > 16 makes
  // it 32. Done before the route is linked in, so a failure adds no route.
  if ((Table->IndexUsed + 1) * 2 > Table->IndexSize && !IndexGrow(Table)) return EFI_OUT_OF_RESOURCES;
  auto* r = static_cast<Ipv4RouteEntry*>(PoolAllocateZeroed(sizeof(Ipv4RouteEntry)));
  if (r == nullptr) return EFI_OUT_OF_RESOURCES;
  r->RefCount = 1;
  r->Dest = Dest;
  r->Netmask = Netmask;
  r->NextHop = Gateway;
  // No gateway means the destination is on the link, and Ipv4ResolveRoute then uses the
  // destination itself as next hop.
  r->Flag = Gateway == 0 ? kIpv4RouteDirect : 0;
  const UINT32 Length = Ipv4PrefixLength(Netmask);
  ListInsertHead(&Table->RouteArea[Length], &r->Link);
  ++Table->TotalNum;
  Table->LengthsInUse |= 1ull << Length;
  // The newest route of its prefix is the one a lookup finds first.
  const UINT32 S = Slot(Table, Netmask, Dest & Netmask);
  // IndexUsed counts prefixes, not routes: a second gateway for a known prefix takes over the slot
  // without adding to it.
  if (Table->Index[S].Route == nullptr) ++Table->IndexUsed;
  Table->Index[S] = Ipv4RouteIndexSlot{IndexKey(Netmask, Dest & Netmask), r};
  FlatRebuild(Table);
  return EFI_SUCCESS;
}

EFI_STATUS Ipv4RouteDelete(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  Ipv4RouteEntry* r = FindRoute(Table, Dest, Netmask, Gateway);
  if (r == nullptr) return EFI_NOT_FOUND;
  // Tag holds no reference to the route, so entries made from it must leave the cache before it is
  // freed.
  for (ListLink& head : Table->Cache)
    for (ListLink* l = head.ForwardLink; l != &head;) {
      Ipv4RouteCacheEntry* c = CacheOf(l);
      l = l->ForwardLink;
      if (c->Tag != r) continue;
      ListUnlink(&c->Link);
      CacheRemoveSlot(Table, UINT32(&head - Table->Cache), c);
      Ipv4RouteCacheRelease(c);
    }
  const UINT32 Length = Ipv4PrefixLength(Netmask);
  const UINT32 S = Slot(Table, Netmask, r->Dest & r->Netmask);
  if (Table->Index[S].Route == r) {
    // The next route of the same prefix, if any, takes its place.
    Ipv4RouteEntry* Heir = nullptr;
    // New routes are inserted at the head of the list and own the slot, so when the slot holds r,
    // others of its prefix can only come after it.
    for (ListLink* l = r->Link.ForwardLink; l != &Table->RouteArea[Length] && Heir == nullptr; l = l->ForwardLink)
      if (((RouteOf(l)->Dest ^ r->Dest) & Netmask) == 0) Heir = RouteOf(l);
    if (Heir) Table->Index[S].Route = Heir;
    else IndexRemoveSlot(Table, S);
  }
  ListUnlink(&r->Link);
  --Table->TotalNum;
  if (ListIsEmpty(&Table->RouteArea[Length])) Table->LengthsInUse &= ~(1ull << Length);
  // Runs once r is off its list and before it is freed, so the flat copy keeps no pointer to it.
  FlatRebuild(Table);
  Ipv4RouteRelease(r);
  return EFI_SUCCESS;
}

namespace {

// Compares the packed keys and touches an entry only on a hit. The reference added here belongs to
// the caller.
Ipv4RouteCacheEntry* CacheFindIn(Ipv4RouteTable* Table, UINT32 B, UINT32 Dst, UINT32 Src) {
  const UINT64 Key = CacheKey(Dst, Src);
  const UINT64* Keys = Table->CacheKeys[B];
  for (UINT32 I = 0, N = Table->CacheCount[B]; I < N; ++I)
    if (Keys[I] == Key) {
      Ipv4RouteCacheEntry* c = Table->CacheSlots[B][I];
      ++c->RefCount;
      return c;
    }
  return nullptr;
}

}  // namespace

// A plain lookup: it returns null on a miss, without resolving a route or changing the order of
// the bucket.
Ipv4RouteCacheEntry* Ipv4RouteCacheFind(Ipv4RouteTable* Table, UINT32 Dst, UINT32 Src) {
  return CacheFindIn(Table, Bucket(Dst, Src), Dst, Src);
}

Ipv4RouteCacheEntry* Ipv4ResolveRoute(Ipv4RouteTable* Table, UINT32 Dst, UINT32 Src) {
  const UINT32 B = Bucket(Dst, Src);
  ListLink* head = &Table->Cache[B];
  if (Ipv4RouteCacheEntry* hit = CacheFindIn(Table, B, Dst, Src)) {
    // A hit moves to the front, so the back of the list is the least recently used entry, the one
    // to drop.
    ListUnlink(&hit->Link);
    ListInsertHead(head, &hit->Link);
    return hit;
  }
  // The longest prefix over the chain; at equal lengths the earlier table's route.
  Ipv4RouteEntry* found = nullptr;
  // Starts below 0 so that a default route, whose length is 0, still beats no route.
  INT32 best = -1;
  for (Ipv4RouteTable* t = Table; t != nullptr; t = t->Next) {
    INT32 len = -1;
    Ipv4RouteEntry* r = TableMatch(t, Dst, &len);
    if (r != nullptr && len > best) {
      found = r;
      best = len;
    }
  }
  if (found == nullptr) return nullptr;
  Ipv4RouteCacheEntry* c = nullptr;
  if (Table->CacheCount[B] >= kIpv4RouteCacheBucketLimit) {
    // A full bucket loses its oldest entry; when nobody else holds it, it is the new one.
    Ipv4RouteCacheEntry* oldest = CacheOf(head->BackLink);
    ListUnlink(&oldest->Link);
    CacheRemoveSlot(Table, B, oldest);
    // A count of 1 is the cache's own, so the memory can be used again. An entry someone still
    // holds keeps its contents and is freed at its last release.
    if (oldest->RefCount == 1) c = oldest;
    else Ipv4RouteCacheRelease(oldest);
  }
  if (c == nullptr) c = static_cast<Ipv4RouteCacheEntry*>(PoolAllocateZeroed(sizeof(Ipv4RouteCacheEntry)));
  if (c == nullptr) return nullptr;
  c->RefCount = 2;  // the cache's and the caller's
  c->Dest = Dst;
  c->Src = Src;
  c->NextHop = (found->Flag & kIpv4RouteDirect) ? Dst : found->NextHop;
  // Lets Ipv4RouteDelete find the entries that came from this route.
  c->Tag = found;
  ListInsertHead(head, &c->Link);
  CacheAddSlot(Table, B, c);
  return c;
}
