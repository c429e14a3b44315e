// One walk over a HOB list. It stops at the end-of-list HOB, at a HOB shorter than its own
// header, at one whose length is not a multiple of 8 (HOBs are 8-byte aligned, so the next
// header would be misplaced), and at one that would pass Limit bytes from the start (for lists
// copied into a buffer of known size).
#pragma once

#include "uefi/Pi/Hob.h"

namespace formats {

class HobWalk {
 public:
  explicit HobWalk(const VOID* List, UINT64 Limit = ~UINT64(0)) : list_(static_cast<const UINT8*>(List)), limit_(Limit) {}

  // The next HOB, the end-of-list HOB not included; nullptr when the walk stops.
  const EFI_HOB_GENERIC_HEADER* Next() {
    if (list_ == nullptr || stopped_) return nullptr;
    if (!(next_ <= limit_ && sizeof(EFI_HOB_GENERIC_HEADER) <= limit_ - next_)) return Stop();
    auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list_ + next_);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      ended_ = TRUE;
      end_ = next_ + sizeof(EFI_HOB_GENERIC_HEADER);
      return Stop();
    }
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || h->HobLength > limit_ - next_ || h->HobLength % 8 != 0)
      return Stop();
    next_ += h->HobLength;
    return h;
  }
  // TRUE once the end-of-list HOB was reached (not a malformed HOB or the limit).
  BOOLEAN Ended() const { return ended_; }
  // Bytes from the start to past the end-of-list HOB (0 until Ended()).
  UINT64 ListSize() const { return ended_ ? end_ : 0; }
  // Bytes from the start to past the last HOB returned.
  UINT64 Walked() const { return next_; }

 private:
  const EFI_HOB_GENERIC_HEADER* Stop() {
    stopped_ = TRUE;
    return nullptr;
  }
  const UINT8* list_;
  UINT64 limit_;
  BOOLEAN stopped_ = FALSE;
  BOOLEAN ended_ = FALSE;
  UINT64 next_ = 0;
  UINT64 end_ = 0;
};

// The HOB as its record when it has the type and is long enough to hold it, else nullptr.
template <class T>
const T* HobAs(const EFI_HOB_GENERIC_HEADER* Hob, UINT16 Type) {
  return Hob != nullptr && Hob->HobType == Type && Hob->HobLength >= sizeof(T) ? reinterpret_cast<const T*>(Hob)
                                                                                : nullptr;
}

// The first GUID-extension HOB named Name, nullptr for none.
inline const EFI_HOB_GUID_TYPE* FindGuidHob(const VOID* List, const EFI_GUID& Name) {
  HobWalk walk(List);
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next())
    if (auto* g = HobAs<EFI_HOB_GUID_TYPE>(h, EFI_HOB_TYPE_GUID_EXTENSION); g != nullptr && g->Name == Name) return g;
  return nullptr;
}

}  // namespace formats
