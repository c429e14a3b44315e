// A map of pending tokens: a used list of {key, value} items in insertion order and a list of
// recycled items. Items are never freed one by one; a removed item is recycled.
#pragma once

#include "support/base/List.h"
#include "uefi/Base.h"

struct TokenMapItem {
  ListLink Link;
  VOID* Key;
  VOID* Value;
};

struct TokenMap {
  ListLink Used;
  ListLink Recycled;
  UINT64 Count;
};

// Called for each used item; an error status stops the walk. The routine may remove the item.
using TokenMapVisitor = EFI_STATUS(EFIAPI*)(TokenMap* Map, TokenMapItem* Item, VOID* Context);

inline constexpr UINTN TOKEN_MAP_REFILL = 64;

// An empty map.
VOID TokenMapInit(TokenMap* Map);
// Appends {Key, Value} with an item from the recycled list, which is refilled with up to 64
// new items when empty. EFI_OUT_OF_RESOURCES only when not even one can be allocated.
EFI_STATUS TokenMapAppend(TokenMap* Map, VOID* Key, VOID* Value);
// Calls Visitor for every used item in order, reading the next item before each call. The
// first error status stops the walk and is returned; EFI_SUCCESS otherwise.
EFI_STATUS TokenMapForEach(TokenMap* Map, TokenMapVisitor Visitor, VOID* Context);
// Moves a used item to the head of the recycled list and counts it out.
VOID TokenMapRemoveItem(TokenMap* Map, TokenMapItem* Item);
// The first used item whose key is Key, or NULL.
TokenMapItem* TokenMapFindKey(TokenMap* Map, const VOID* Key);
// Frees every used and every recycled item; the map is empty afterwards.
VOID TokenMapClear(TokenMap* Map);
