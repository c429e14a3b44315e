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
  PoolFree(Table);
}

EFI_STATUS Ipv4RouteAdd(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  if (FindRoute(Table, Dest, Netmask, Gateway) != nullptr) return EFI_ACCESS_DENIED;
  auto* r = static_cast<Ipv4RouteEntry*>(PoolAllocateZeroed(sizeof(Ipv4RouteEntry)));
  if (r == nullptr) return EFI_OUT_OF_RESOURCES;
  r->RefCount = 1;
  r->Dest = Dest;
  r->Netmask = Netmask;
  r->NextHop = Gateway;
  r->Flag = Gateway == 0 ? kIpv4RouteDirect : 0;
  ListInsertHead(&Table->RouteArea[Ipv4PrefixLength(Netmask)], &r->Link);
  ++Table->TotalNum;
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
      Ipv4RouteCacheRelease(c);
    }
  ListUnlink(&r->Link);
  --Table->TotalNum;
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
  for (INT32 len = 32; len >= 0 && found == nullptr; --len) {
    for (Ipv4RouteTable* t = Table; t != nullptr && found == nullptr; t = t->Next) {
      ListLink* area = &t->RouteArea[len];
      for (ListLink* l = area->ForwardLink; l != area; l = l->ForwardLink) {
        Ipv4RouteEntry* r = RouteOf(l);
        if (((r->Dest ^ Dst) & r->Netmask) == 0) {
          found = r;
          break;
        }
      }
    }
  }
  if (found == nullptr) return nullptr;
  auto* c = static_cast<Ipv4RouteCacheEntry*>(PoolAllocateZeroed(sizeof(Ipv4RouteCacheEntry)));
  if (c == nullptr) return nullptr;
  c->RefCount = 2;  // the cache's and the caller's
  c->Dest = Dst;
  c->Src = Src;
  c->NextHop = (found->Flag & kIpv4RouteDirect) ? Dst : found->NextHop;
  c->Tag = found;
  ListInsertHead(head, &c->Link);
  UINT32 kept = 0;
  for (ListLink* l = head->ForwardLink; l != head;) {
    Ipv4RouteCacheEntry* e = CacheOf(l);
    l = l->ForwardLink;
    if (++kept <= kIpv4RouteCacheBucketLimit) continue;
    ListUnlink(&e->Link);
    Ipv4RouteCacheRelease(e);
  }
  return c;
}
