// The IPv4 route tables: per table 33 prefix lists (longest first on lookup) and a route cache
// of 31 buckets keyed by destination and source; a child's table chains to the default table.
// Addresses in host byte order.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 kIpv4RouteDirect = 1;  // no gateway: the destination is the next hop
inline constexpr UINT32 kIpv4RouteCacheBuckets = 31;
inline constexpr UINT32 kIpv4RouteCacheBucketLimit = 63;
// Tables of at most this many routes are searched by one pass over them, not by the index.
inline constexpr UINT32 kIpv4RouteFlatLimit = 16;

struct Ipv4RouteEntry {
  ListLink Link;
  INT64 RefCount;
  UINT32 Dest;  // as added, not masked
  UINT32 Netmask;
  UINT32 NextHop;
  UINT32 Flag;
};

struct Ipv4RouteCacheEntry {
  ListLink Link;
  INT64 RefCount;
  UINT32 Dest;
  UINT32 Src;
  UINT32 NextHop;
  Ipv4RouteEntry* Tag;  // the route it came from; compared only, to purge
  UINT32 Slot;          // its place in its bucket's key array
};

// A slot of the route index: the key (Netmask << 32 | masked destination) beside its route, so
// a probe compares without following the pointer.
struct Ipv4RouteIndexSlot {
  UINT64 Key;
  Ipv4RouteEntry* Route;  // NULL: empty
};

struct Ipv4RouteTable {
  INT64 RefCount;
  UINT32 TotalNum;
  ListLink RouteArea[33];  // by prefix length
  Ipv4RouteTable* Next;    // searched after this one; NULL for the default table
  ListLink Cache[kIpv4RouteCacheBuckets];
  UINT32 CacheCount[kIpv4RouteCacheBuckets];
  // The keys (Dst << 32 | Src) of each bucket's entries side by side, so a miss reads one short
  // array instead of following the whole list; the list keeps the order of use.
  UINT64 CacheKeys[kIpv4RouteCacheBuckets][kIpv4RouteCacheBucketLimit];
  Ipv4RouteCacheEntry* CacheSlots[kIpv4RouteCacheBuckets][kIpv4RouteCacheBucketLimit];
  // An index of the routes, so a lookup costs one probe per prefix length in use: for each
  // (prefix length, masked destination) the first route of that list that matches it.
  Ipv4RouteIndexSlot* Index;  // open addressing, IndexSize slots (a power of two), or NULL
  UINT32 IndexSize;
  UINT32 IndexUsed;
  UINT64 LengthsInUse;  // bit n: RouteArea[n] is not empty
  // While TotalNum <= kIpv4RouteFlatLimit: the routes in lookup order (longest prefix first,
  // then as their list), each as its mask and masked destination.
  UINT32 FlatMask[kIpv4RouteFlatLimit];
  UINT32 FlatDest[kIpv4RouteFlatLimit];
  Ipv4RouteEntry* FlatRoute[kIpv4RouteFlatLimit];
};

Ipv4RouteTable* Ipv4RouteTableCreate();
VOID Ipv4RouteTableRelease(Ipv4RouteTable* Table);
// Netmask must be contiguous. EFI_ACCESS_DENIED for a route already there with that gateway.
EFI_STATUS Ipv4RouteAdd(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway);
// EFI_NOT_FOUND when absent; cached answers that came from the route go with it.
EFI_STATUS Ipv4RouteDelete(Ipv4RouteTable* Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway);
// A cache entry with one reference for the caller, or NULL (no route, or no memory).
Ipv4RouteCacheEntry* Ipv4ResolveRoute(Ipv4RouteTable* Table, UINT32 Dst, UINT32 Src);
// The cached answer for (Dst, Src) with one more reference, or NULL; no route search.
Ipv4RouteCacheEntry* Ipv4RouteCacheFind(Ipv4RouteTable* Table, UINT32 Dst, UINT32 Src);
VOID Ipv4RouteRelease(Ipv4RouteEntry* Entry);
VOID Ipv4RouteCacheRelease(Ipv4RouteCacheEntry* Entry);
