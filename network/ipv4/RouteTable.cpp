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

UINT32 KeyHash(UINT32 Netmask, UINT32 Masked) {
  UINT64 X = (UINT64(Netmask) << 32 | Masked) * 0x9E3779B97F4A7C15ull;
  return UINT32(X >> 40);
}

// The slot holding (Netmask, Masked), or the empty slot where it would go.
UINT32 Slot(const Ipv4RouteTable* T, UINT32 Netmask, UINT32 Masked) {
  const UINT32 Mask = T->IndexSize - 1;
  for (UINT32 I = KeyHash(Netmask, Masked) & Mask;; I = (I + 1) & Mask) {
    const Ipv4RouteEntry* R = T->Index[I];
    if (R == nullptr || (R->Netmask == Netmask && (R->Dest & Netmask) == Masked)) return I;
  }
}

BOOLEAN IndexGrow(Ipv4RouteTable* T) {
  const UINT32 Size = T->IndexSize ? T->IndexSize * 2 : 16;
  auto* Slots = static_cast<Ipv4RouteEntry**>(PoolAllocateZeroed(Size * sizeof(Ipv4RouteEntry*)));
  if (Slots == nullptr) return FALSE;
  Ipv4RouteEntry** Old = T->Index;
  const UINT32 OldSize = T->IndexSize;
  T->Index = Slots;
  T->IndexSize = Size;
  for (UINT32 I = 0; I < OldSize; ++I)
    if (Old[I]) T->Index[Slot(T, Old[I]->Netmask, Old[I]->Dest & Old[I]->Netmask)] = Old[I];
  PoolFree(Old);
  return TRUE;
}

// Takes the slot out, moving later entries of its run back (no tombstones).
VOID IndexRemoveSlot(Ipv4RouteTable* T, UINT32 Hole) {
  const UINT32 Mask = T->IndexSize - 1;
  T->Index[Hole] = nullptr;
  --T->IndexUsed;
  for (UINT32 I = (Hole + 1) & Mask; T->Index[I] != nullptr; I = (I + 1) & Mask) {
    Ipv4RouteEntry* R = T->Index[I];
    const UINT32 Home = KeyHash(R->Netmask, R->Dest & R->Netmask) & Mask;
    // R may fill the hole when its home is not in (Hole, I].
    if (((I - Home) & Mask) >= ((I - Hole) & Mask)) {
      T->Index[Hole] = R;
      T->Index[I] = nullptr;
      Hole = I;
    }
  }
}

Ipv4RouteEntry* FindRoute(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  ListLink* head = &Table->RouteArea[Ipv4PrefixLength(Netmask)];
  for (ListLink* l = head->ForwardLink; l != head; l = l->ForwardLink) {
    Ipv4RouteEntry* r = RouteOf(l);
    if (((r->Dest ^ Dest) & Netmask) == 0 && r->NextHop == Gateway) return r;
  }
  return nullptr;
}

}  // namespace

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
  if ((Table->IndexUsed + 1) * 2 > Table->IndexSize && !IndexGrow(Table)) return EFI_OUT_OF_RESOURCES;
  auto* r = static_cast<Ipv4RouteEntry*>(PoolAllocateZeroed(sizeof(Ipv4RouteEntry)));
  if (r == nullptr) return EFI_OUT_OF_RESOURCES;
  r->RefCount = 1;
  r->Dest = Dest;
  r->Netmask = Netmask;
  r->NextHop = Gateway;
  r->Flag = Gateway == 0 ? kIpv4RouteDirect : 0;
  const UINT32 Length = Ipv4PrefixLength(Netmask);
  ListInsertHead(&Table->RouteArea[Length], &r->Link);
  ++Table->TotalNum;
  Table->LengthsInUse |= 1ull << Length;
  // The newest route of its prefix is the one a lookup finds first.
  const UINT32 S = Slot(Table, Netmask, Dest & Netmask);
  if (Table->Index[S] == nullptr) ++Table->IndexUsed;
  Table->Index[S] = r;
  return EFI_SUCCESS;
}

EFI_STATUS Ipv4RouteDelete(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  Ipv4RouteEntry* r = FindRoute(Table, Dest, Netmask, Gateway);
  if (r == nullptr) return EFI_NOT_FOUND;
  for (ListLink& head : Table->Cache)
    for (ListLink* l = head.ForwardLink; l != &head;) {
      Ipv4RouteCacheEntry* c = CacheOf(l);
      l = l->ForwardLink;
      if (c->Tag != r) continue;
      ListUnlink(&c->Link);
      --Table->CacheCount[&head - Table->Cache];
      Ipv4RouteCacheRelease(c);
    }
  const UINT32 Length = Ipv4PrefixLength(Netmask);
  const UINT32 S = Slot(Table, Netmask, r->Dest & r->Netmask);
  if (Table->Index[S] == r) {
    // The next route of the same prefix, if any, takes its place.
    Ipv4RouteEntry* Heir = nullptr;
    for (ListLink* l = r->Link.ForwardLink; l != &Table->RouteArea[Length] && Heir == nullptr; l = l->ForwardLink)
      if (((RouteOf(l)->Dest ^ r->Dest) & Netmask) == 0) Heir = RouteOf(l);
    if (Heir) Table->Index[S] = Heir;
    else IndexRemoveSlot(Table, S);
  }
  ListUnlink(&r->Link);
  --Table->TotalNum;
  if (ListIsEmpty(&Table->RouteArea[Length])) Table->LengthsInUse &= ~(1ull << Length);
  Ipv4RouteRelease(r);
  return EFI_SUCCESS;
}

Ipv4RouteCacheEntry* Ipv4RouteCacheFind(Ipv4RouteTable* Table, UINT32 Dst, UINT32 Src) {
  ListLink* head = &Table->Cache[Bucket(Dst, Src)];
  for (ListLink* l = head->ForwardLink; l != head; l = l->ForwardLink) {
    Ipv4RouteCacheEntry* c = CacheOf(l);
    if (c->Dest == Dst && c->Src == Src) {
      ++c->RefCount;
      return c;
    }
  }
  return nullptr;
}

Ipv4RouteCacheEntry* Ipv4ResolveRoute(Ipv4RouteTable* Table, UINT32 Dst, UINT32 Src) {
  ListLink* head = &Table->Cache[Bucket(Dst, Src)];
  if (Ipv4RouteCacheEntry* hit = Ipv4RouteCacheFind(Table, Dst, Src)) {
    ListUnlink(&hit->Link);
    ListInsertHead(head, &hit->Link);
    return hit;
  }
  Ipv4RouteEntry* found = nullptr;
  UINT64 inUse = 0;
  for (Ipv4RouteTable* t = Table; t != nullptr; t = t->Next) inUse |= t->LengthsInUse;
  for (INT32 len = 32; len >= 0 && found == nullptr; --len) {
    if (!(inUse & (1ull << len))) continue;
    const UINT32 mask = len == 0 ? 0 : UINT32(0xFFFFFFFFull << (32 - len));
    for (Ipv4RouteTable* t = Table; t != nullptr && found == nullptr; t = t->Next)
      if ((t->LengthsInUse & (1ull << len)) && t->IndexSize) found = t->Index[Slot(t, mask, Dst & mask)];
  }
  if (found == nullptr) return nullptr;
  UINT32& count = Table->CacheCount[Bucket(Dst, Src)];
  Ipv4RouteCacheEntry* c = nullptr;
  if (count >= kIpv4RouteCacheBucketLimit) {
    // A full bucket loses its oldest entry; when nobody else holds it, it is the new one.
    Ipv4RouteCacheEntry* oldest = CacheOf(head->BackLink);
    ListUnlink(&oldest->Link);
    --count;
    if (oldest->RefCount == 1) c = oldest;
    else Ipv4RouteCacheRelease(oldest);
  }
  if (c == nullptr) c = static_cast<Ipv4RouteCacheEntry*>(PoolAllocateZeroed(sizeof(Ipv4RouteCacheEntry)));
  if (c == nullptr) return nullptr;
  c->RefCount = 2;  // the cache's and the caller's
  c->Dest = Dst;
  c->Src = Src;
  c->NextHop = (found->Flag & kIpv4RouteDirect) ? Dst : found->NextHop;
  c->Tag = found;
  ListInsertHead(head, &c->Link);
  ++count;
  return c;
}
