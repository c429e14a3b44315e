// Doubly linked lists over the ListLink record of uefi/Base.h.
#pragma once

#include "uefi/Base.h"

// Links the entry's neighbours to each other and returns the entry that followed it; the
// entry's own links are left as they were.
ListLink* ListUnlink(ListLink* Entry);
// Exchanges the places of two entries of the same list, adjacent or not; returns Second.
ListLink* ListSwap(ListLink* First, ListLink* Second);
// Separate routines so they can serve as the step of a forward or backward search.
ListLink* ListNodeNext(const ListLink* Link);
ListLink* ListNodePrevious(const ListLink* Link);

inline void ListInitHead(ListLink* Head) { Head->ForwardLink = Head->BackLink = Head; }
inline bool ListIsEmpty(const ListLink* Head) { return Head->ForwardLink == Head; }
// Puts Entry directly after Where (at the front when Where is the head).
inline void ListInsertAfter(ListLink* Where, ListLink* Entry) {
  Entry->BackLink = Where;
  Entry->ForwardLink = Where->ForwardLink;
  Where->ForwardLink->BackLink = Entry;
  Where->ForwardLink = Entry;
}
// Puts Entry directly before Where (at the back when Where is the head).
inline void ListInsertBefore(ListLink* Where, ListLink* Entry) { ListInsertAfter(Where->BackLink, Entry); }
inline void ListInsertHead(ListLink* Head, ListLink* Entry) { ListInsertAfter(Head, Entry); }
inline void ListInsertTail(ListLink* Head, ListLink* Entry) { ListInsertBefore(Head, Entry); }

// The element that embeds Link at byte offset Offset: ListRecord<Item>(link, offsetof(Item, Link)).
template <class T>
inline T* ListRecord(ListLink* Link, UINTN Offset) {
  return reinterpret_cast<T*>(reinterpret_cast<UINT8*>(Link) - Offset);
}
