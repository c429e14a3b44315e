// The record that embeds an interface (or list link) handed back to one of its routines,
// checked by the record's signature.
#pragma once

#include <type_traits>

#include "uefi/Base.h"

// Record embeds the interface at byte Offset (offsetof(Record, Member)) and carries a
// Signature field that holds Signature while it is live. NULL for a NULL interface and for
// one that does not sit in such a record (the signature differs):
//
//   RecordFromInterface<ConsoleRecord, offsetof(ConsoleRecord, TextOut), kConsoleSignature>(This)
template <class Record, UINTN Offset, auto Signature, class Interface>
Record* RecordFromInterface(Interface* Member) {
  static_assert(std::is_standard_layout_v<Record>, "offsetof needs a standard-layout record");
  static_assert(Offset + sizeof(Interface) <= sizeof(Record), "the member lies inside the record");
  if (Member == nullptr) return nullptr;
  auto* record = reinterpret_cast<Record*>(reinterpret_cast<UINT8*>(Member) - Offset);
  return record->Signature == Signature ? record : nullptr;
}
template <class Record, UINTN Offset, auto Signature, class Interface>
const Record* RecordFromInterface(const Interface* Member) {
  return RecordFromInterface<Record, Offset, Signature>(const_cast<Interface*>(Member));
}
