// A map from non-null pointers to small records, for the pool's block table: open addressing
// with linear probing over a power-of-two table, so a lookup is a multiply and a short scan
// instead of a division and a chain of nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu::core {

template <class V>
class PointerMap {
 public:
  V* Find(const void* key) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & Mask()) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  // The key must not be present.
  void Insert(void* key, const V& value) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(key);
    while (slots_[i].key != nullptr) i = (i + 1) & Mask();
    slots_[i] = Slot{key, value};
    ++used_;
  }

  // The value goes to *removed when it is given: a look-up and an erase in one probe.
  bool Erase(const void* key, V* removed = nullptr) {
    if (slots_.empty()) return false;
    size_t i = Home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == nullptr) return false;
      i = (i + 1) & Mask();
    }
    if (removed) *removed = slots_[i].value;
    // Backward shift: pull later entries of the run into the hole so no lookup stops early.
    for (size_t hole = i, j = (i + 1) & Mask();; j = (j + 1) & Mask()) {
      if (slots_[j].key == nullptr) {
        slots_[hole].key = nullptr;
        break;
      }
      size_t home = Home(slots_[j].key);
      // j may move to the hole unless its home lies cyclically in (hole, j].
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    --used_;
    return true;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_)
      if (s.key != nullptr) f(s.key, s.value);
  }

  size_t Size() const { return used_; }
  void Clear() {
    slots_.clear();
    used_ = 0;
    shift_ = 64;
  }

 private:
  struct Slot {
    void* key = nullptr;
    V value{};
  };

  size_t Mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the high bits of the product, which every address bit reaches.
  size_t Home(const void* key) const {
    return size_t((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    size_t size = old.empty() ? 64 : old.size() * 2;
    slots_.resize(size);
    shift_ = 64;
    for (size_t s = size; s > 1; s >>= 1) --shift_;
    for (const Slot& s : old)
      if (s.key != nullptr) {
        size_t i = Home(s.key);
        while (slots_[i].key != nullptr) i = (i + 1) & Mask();
        slots_[i] = s;
      }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  int shift_ = 64;
};

}  // namespace emu::core
