/*
 * Keeps key and value pairs in insertion order on one list and spare items on another. Appending
 * takes a spare, refilling that list when it is empty, and removing gives the item back, so pool
 * memory is freed only when the map is cleared. Count follows the used list alone.
 */
#include "support/net/TokenMap.h"

#include "support/uefi/Pool.h"

namespace {

TokenMapItem* ItemOf(ListLink* link) { return ListRecord<TokenMapItem>(link, offsetof(TokenMapItem, Link)); }

}  // namespace

VOID TokenMapInit(TokenMap* Map) {
  ListInitHead(&Map->Used);
  ListInitHead(&Map->Recycled);
  Map->Count = 0;
}

EFI_STATUS TokenMapAppend(TokenMap* Map, VOID* Key, VOID* Value) {
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  if (ListIsEmpty(&Map->Recycled)) {
    for (UINTN i = 0; i < TOKEN_MAP_REFILL; ++i) {
      auto* item = static_cast<TokenMapItem*>(PoolAllocate(sizeof(TokenMapItem)));
      if (item == nullptr) break;
      ListInsertHead(&Map->Recycled, &item->Link);
    }
    // A refill cut short is good enough as long as it yielded one item.
    if (ListIsEmpty(&Map->Recycled)) return EFI_OUT_OF_RESOURCES;
  }
  ListLink* link = Map->Recycled.ForwardLink;
  ListUnlink(link);
  TokenMapItem* item = ItemOf(link);
  item->Key = Key;
  item->Value = Value;
  ListInsertTail(&Map->Used, link);
  ++Map->Count;
  return EFI_SUCCESS;
}

EFI_STATUS TokenMapForEach(TokenMap* Map, TokenMapVisitor Visitor, VOID* Context) {
  if (Map == nullptr || Visitor == nullptr) return EFI_INVALID_PARAMETER;
  // The next link is read before the visitor runs, because removing the current item relinks it
  // into the recycled list. A visitor must not remove the item after its own, or the walk would
  // follow that one out of the used list.
  for (ListLink *link = Map->Used.ForwardLink, *next = link->ForwardLink; link != &Map->Used;
       link = next, next = link->ForwardLink) {
    EFI_STATUS status = Visitor(Map, ItemOf(link), Context);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

VOID TokenMapRemoveItem(TokenMap* Map, TokenMapItem* Item) {
  if (Map == nullptr || Item == nullptr) return;
  ListUnlink(&Item->Link);
  ListInsertHead(&Map->Recycled, &Item->Link);
  --Map->Count;
}

TokenMapItem* TokenMapFindKey(TokenMap* Map, const VOID* Key) {
  if (Map == nullptr) return nullptr;
  for (ListLink* link = Map->Used.ForwardLink; link != &Map->Used; link = link->ForwardLink)
    if (ItemOf(link)->Key == Key) return ItemOf(link);
  return nullptr;
}

VOID TokenMapClear(TokenMap* Map) {
  if (Map == nullptr) return;
  ListLink* const heads[] = {&Map->Used, &Map->Recycled};
  for (ListLink* head : heads) {
    while (!ListIsEmpty(head)) {
      ListLink* link = head->ForwardLink;
      ListUnlink(link);
      // Recycled items were already counted out when they were removed.
      if (head == &Map->Used) --Map->Count;
      PoolFree(ItemOf(link));
    }
  }
}
