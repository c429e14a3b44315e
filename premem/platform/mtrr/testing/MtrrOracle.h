// An oracle for MTRR tests, written apart from the solver: the effective memory type of every
// address from an MSR image, a painter for the map a test asks for, and a brute-force search
// for the fewest variable MTRRs that give a map on a coarse grid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace mtrroracle {

constexpr uint32_t UC = 0, WC = 1, WT = 4, WP = 5, WB = 6;
constexpr uint64_t kMegabyte = 0x100000;

struct Span {
  uint64_t Base;
  uint64_t End;
  uint32_t Type;
  bool operator==(const Span&) const = default;
};

// What the processor's MSRs say.
struct MsrImage {
  uint32_t Width = 36;
  uint64_t DefType = 0;  // IA32_MTRR_DEF_TYPE
  uint64_t Fixed[11] = {};
  std::vector<std::pair<uint64_t, uint64_t>> Variable;  // base, mask

  uint64_t Limit() const { return uint64_t(1) << Width; }
  uint64_t PhysMask() const { return (Limit() - 1) & ~uint64_t(0xFFF); }

  // The fixed sub-range holding Address (< 1 MB): MSR index and byte.
  static std::pair<int, int> FixedSlot(uint64_t Address) {
    if (Address < 0x80000) return {0, int(Address / 0x10000)};
    if (Address < 0xC0000) return {1 + int((Address - 0x80000) / 0x20000), int((Address % 0x20000) / 0x4000)};
    return {3 + int((Address - 0xC0000) / 0x8000), int((Address % 0x8000) / 0x1000)};
  }

  // The type of one address: disabled MTRRs are UC; fixed ranges below 1 MB when enabled;
  // else the matching variable MTRRs with UC over everything and WT over WB; else default.
  // Any other overlap is undefined: nullopt.
  std::optional<uint32_t> TypeAt(uint64_t Address) const {
    if ((DefType & 0x800) == 0) return UC;
    if (Address < kMegabyte && (DefType & 0x400) != 0) {
      auto [k, b] = FixedSlot(Address);
      return uint32_t((Fixed[k] >> (8 * b)) & 0xFF);
    }
    uint32_t seen = 0;
    for (auto [base, mask] : Variable) {
      if ((mask & 0x800) == 0) continue;
      uint64_t m = mask & PhysMask();
      if ((Address & m) == (base & m)) seen |= 1u << (base & 0xFF);
    }
    if (seen == 0) return uint32_t(DefType & 7);
    if (seen & (1u << UC)) return UC;
    if (seen == ((1u << WT) | (1u << WB))) return WT;
    if ((seen & (seen - 1)) == 0) return uint32_t(__builtin_ctz(seen));
    return std::nullopt;
  }

  // The map of [From, Limit()) as merged spans; variable masks must be contiguous. An
  // undefined overlap gives a span of type 0xFF.
  std::vector<Span> Map(uint64_t From = 0) const {
    std::vector<uint64_t> cuts = {From, Limit()};
    for (uint64_t a = 0; a < kMegabyte; a += 0x1000) cuts.push_back(a);
    cuts.push_back(kMegabyte);
    for (auto [base, mask] : Variable) {
      if ((mask & 0x800) == 0) continue;
      uint64_t m = mask & PhysMask();
      uint64_t size = (~m & (Limit() - 1)) + 1;
      uint64_t b = base & m;
      cuts.push_back(b);
      cuts.push_back(b + size);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Span> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (cuts[i] < From || cuts[i] >= Limit()) continue;
      uint32_t t = TypeAt(cuts[i]).value_or(0xFF);
      if (!out.empty() && out.back().Type == t && out.back().End == cuts[i])
        out.back().End = cuts[i + 1];
      else
        out.push_back({cuts[i], cuts[i + 1], t});
    }
    return out;
  }
};

// The map a test asks for, painted range by range.
class Painter {
 public:
  Painter(uint64_t Limit, uint32_t Default) : limit_(Limit) { starts_[0] = Default; }
  void Paint(uint64_t Base, uint64_t End, uint32_t Type) {
    uint32_t after = TypeAt(End);
    auto it = starts_.lower_bound(Base);
    while (it != starts_.end() && it->first < End) it = starts_.erase(it);
    starts_[Base] = Type;
    if (End < limit_) starts_[End] = after;
  }
  uint32_t TypeAt(uint64_t Address) const { return std::prev(starts_.upper_bound(Address))->second; }
  std::vector<Span> Map(uint64_t From = 0) const {
    std::vector<Span> out;
    for (auto it = starts_.begin(); it != starts_.end(); ++it) {
      uint64_t b = it->first, e = std::next(it) == starts_.end() ? limit_ : std::next(it)->first;
      if (e <= From) continue;
      b = std::max(b, From);
      if (!out.empty() && out.back().Type == it->second)
        out.back().End = e;
      else
        out.push_back({b, e, it->second});
    }
    return out;
  }

 private:
  uint64_t limit_;
  std::map<uint64_t, uint32_t> starts_;
};

// The fewest variable MTRRs (aligned power-of-two blocks of whole grid units inside the grid)
// that give every unit its type, over the given default type; beyond the grid the map must be the default. Searches up
// to MaxCount MTRRs; nullopt when none of that many suffices.
inline std::optional<int> BruteForceMinimum(const std::vector<uint32_t>& Units, uint32_t Default, int MaxCount) {
  const int n = int(Units.size());  // a power of two, at most 64
  // The map's own types, with UC to carve and WB to cover.
  std::vector<uint32_t> types = {UC, WB};
  for (uint32_t t : Units)
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  struct Cand {
    uint64_t Units;
    uint32_t Type;
  };
  std::vector<Cand> cands;
  for (int size = 1; size <= n; size *= 2)
    for (int at = 0; at < n; at += size) {
      uint64_t mask = (size == 64 ? ~0ull : ((1ull << size) - 1)) << at;
      for (uint32_t t : types) cands.push_back({mask, t});
    }
  // What each unit must be, as one mask per type; a choice is judged by its masks per type.
  uint64_t all = n == 64 ? ~0ull : (1ull << n) - 1;
  uint64_t want[8] = {};
  for (int u = 0; u < n; ++u) want[Units[u]] |= 1ull << u;
  uint64_t have[8] = {};
  auto matches = [&] {
    uint64_t uc = have[UC], covered = 0;
    for (int t = 0; t < 8; ++t) covered |= have[t];
    // UC wins; WT over WB; any other overlap is undefined and matches nothing.
    uint64_t result[8] = {};
    result[UC] = uc | ((all & ~covered) * (Default == UC));
    uint64_t rest = covered & ~uc;
    uint64_t wtwb = have[WT] & have[WB] & rest;
    uint64_t undefined = 0;
    for (int a = 0; a < 8; ++a)
      for (int b = a + 1; b < 8; ++b) {
        uint64_t both = have[a] & have[b] & rest;
        if (!(a == WT && b == WB)) undefined |= both;
      }
    for (int t = 1; t < 8; ++t) result[t] = (have[t] & rest & ~undefined) & ~(t == WB ? wtwb : 0);
    result[WT] |= wtwb & ~undefined;
    if (Default != UC) result[Default] |= all & ~covered;
    for (int t = 0; t < 8; ++t)
      if ((result[t] & all) != want[t]) return false;
    return (undefined & all) == 0;
  };
  std::function<bool(int, int)> search = [&](int from, int left) {
    if (left == 0) return matches();
    for (int c = from; c < int(cands.size()); ++c) {
      uint64_t saved = have[cands[c].Type];
      have[cands[c].Type] |= cands[c].Units;
      bool found = search(c + 1, left - 1);
      have[cands[c].Type] = saved;
      if (found) return true;
    }
    return false;
  };
  for (int k = 0; k <= MaxCount; ++k)
    if (search(0, k)) return k;
  return std::nullopt;
}

}  // namespace mtrroracle
