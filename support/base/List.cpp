/*
 * Removes and exchanges entries of a doubly linked list by rewriting neighbour links, which are
 * dereferenced without a null check.
 */
#include "support/base/List.h"

ListLink* ListUnlink(ListLink* Entry) {
  ListLink* next = Entry->ForwardLink;
  ListLink* prev = Entry->BackLink;
  prev->ForwardLink = next;
  next->BackLink = prev;
  return next;
}

ListLink* ListSwap(ListLink* First, ListLink* Second) {
  if (First == Second) return Second;
  ListLink* rest = ListUnlink(First);  // what followed First
  if (Second->ForwardLink == rest) {    // Second was directly before First
    ListInsertBefore(Second, First);
    return Second;
  }
  // Swapping A and C in A B C D gives B C A D here, then C B A D below.
  ListInsertAfter(Second, First);
  if (Second == rest) return Second;  // First was directly before Second
  ListUnlink(Second);
  ListInsertBefore(rest, Second);
  return Second;
}

ListLink* ListNodeNext(const ListLink* Link) { return Link->ForwardLink; }
ListLink* ListNodePrevious(const ListLink* Link) { return Link->BackLink; }
