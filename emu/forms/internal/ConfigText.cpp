/*
 * Turns configuration strings into records and uses them to copy bytes between a block and hex
 * text, or to pick one section out of several. Routines that take a whole string run
 * ParseMultiConfig first; it reads each header with ParseConfigHdr and cuts the rest into pairs.
 * BlockToConfigText and ConfigToBlockText then group those pairs into elements with ReadElement
 * and bound them with Fits before touching the block. Parsed keys and values are views into the
 * caller's text, which must outlive the records. No state is kept between calls.
 */
#include "emu/forms/internal/ConfigText.h"

#include <cstring>

namespace emu::forms {

namespace {

constexpr std::u16string_view kGuidKey = u"GUID=";
constexpr std::u16string_view kNameKey = u"&NAME=";
constexpr std::u16string_view kPathKey = u"&PATH=";
constexpr std::u16string_view kNextSection = u"&GUID=";

// The bound on pos comes first because substr throws when its position is past the end. A key cut
// short by the end of the string compares unequal.
bool StartsWith(std::u16string_view s, size_t pos, std::u16string_view key) {
  return pos <= s.size() && s.substr(pos, key.size()) == key;
}

// Digits from pos up to the next '&' or the end; false when a non-hex character comes first.
bool HexRun(std::u16string_view s, size_t pos, size_t* end) {
  // An empty run is accepted, so "GUID=&NAME=" gets past this step; ParseConfigHdr judges the
  // digit count later.
  size_t i = pos;
  while (i < s.size() && s[i] != u'&') {
    if (!IsHexDigit(s[i])) return false;
    ++i;
  }
  *end = i;
  return true;
}

// Expects hex digits only, as HexRun has checked; an odd last digit would be dropped, so callers
// test the length first.
std::vector<uint8_t> HexBytes(std::u16string_view digits) {
  std::vector<uint8_t> out(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
  return out;
}

// One block element of a body: OFFSET and WIDTH, and VALUE when wanted.
struct BlockElement {
  size_t amp = 0;
  uint64_t offset = 0;
  uint64_t width = 0;
  std::u16string_view value;
};

// Reads the element starting at pairs[*i]; on failure *errorAt is the '&' of the faulty pair,
// or the element's first '&' when the element stops short.
bool ReadElement(const std::vector<ConfigPair>& pairs, size_t* i, bool withValue, BlockElement* e, size_t* errorAt) {
  const size_t first = *i;
  e->amp = pairs[first].amp;
  const std::u16string_view keys[] = {u"OFFSET", u"WIDTH", u"VALUE"};
  // A request element has two pairs and a response element three; the keys must come in exactly
  // this order.
  const size_t count = withValue ? 3 : 2;
  for (size_t k = 0; k < count; ++k) {
    if (*i >= pairs.size()) {
      *errorAt = e->amp;
      return false;
    }
    const ConfigPair& p = pairs[*i];
    if (p.key != keys[k]) {
      *errorAt = p.amp;
      return false;
    }
    if (k == 2) {
      e->value = p.value;
      // A value may be shorter than its block but not longer: with WIDTH=1, "123" has three digits
      // against a limit of two and is refused.
      if (p.value.empty() || p.value.size() > 2 * e->width) {
        *errorAt = p.amp;
        return false;
      }
      for (char16_t c : p.value)
        if (!IsHexDigit(c)) {
          *errorAt = p.amp;
          return false;
        }
    } else if (!ParseHexNumber(p.value, k == 0 ? &e->offset : &e->width) || (k == 1 && e->width == 0)) {
      *errorAt = p.amp;
      return false;
    }
    // Advances only past accepted pairs, so on success *i is the first pair of the next element.
    ++*i;
  }
  return true;
}

// Written without offset + width, which could wrap: offset ffffffffffffffff with width 2 would add
// up to 1 and seem to fit. The first test keeps size - offset from going below zero.
bool Fits(uint64_t offset, uint64_t width, size_t size) { return offset <= size && width <= size - offset; }

}  // namespace

bool IsHexDigit(char16_t c) { return HexValue(c) >= 0; }

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ParseHexNumber(std::u16string_view digits, uint64_t* value) {
  // Leading zeros do not count against the 64-bit limit.
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == u'0') ++i;
  // The loop above keeps the last digit, so "0000" still reads as 0. "10000000000000000" has 17
  // significant digits and fails; *value is left alone on failure.
  if (digits.empty() || digits.size() - i > 16) return false;
  uint64_t v = 0;
  for (; i < digits.size(); ++i) {
    const int d = HexValue(digits[i]);
    if (d < 0) return false;
    v = v << 4 | uint64_t(d);
  }
  *value = v;
  return true;
}

void AppendHexByte(std::u16string& out, uint8_t b) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 15]);
}

void AppendHexNumber(std::u16string& out, uint64_t v) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  char16_t buf[16];
  int n = 0;
  // The body runs once even for zero, which gives "0". Digits come out lowest first, at most 16 of
  // them, and are then appended in reverse.
  do {
    buf[n++] = kDigits[v & 15];
    v >>= 4;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

bool ParseConfigHdr(std::u16string_view s, size_t pos, ConfigHdr* out) {
  // Filled locally and moved out at the end, so a failed parse leaves *out unchanged.
  ConfigHdr h;
  h.begin = pos;
  size_t guidEnd = 0, nameEnd = 0, pathEnd = 0;
  // Each step starts where the previous run of digits stopped, so GUID, NAME and PATH must follow
  // one another in this order with nothing between them.
  if (!StartsWith(s, pos, kGuidKey) || !HexRun(s, pos + kGuidKey.size(), &guidEnd)) return false;
  if (!StartsWith(s, guidEnd, kNameKey) || !HexRun(s, guidEnd + kNameKey.size(), &nameEnd)) return false;
  if (!StartsWith(s, nameEnd, kPathKey) || !HexRun(s, nameEnd + kPathKey.size(), &pathEnd)) return false;
  const std::u16string_view guid = s.substr(pos + kGuidKey.size(), guidEnd - pos - kGuidKey.size());
  const std::u16string_view name = s.substr(guidEnd + kNameKey.size(), nameEnd - guidEnd - kNameKey.size());
  const std::u16string_view path = s.substr(nameEnd + kPathKey.size(), pathEnd - nameEnd - kPathKey.size());
  // The GUID is its 16 bytes in memory order, two digits each.
  if (guid.size() == 32) {
    std::vector<uint8_t> b = HexBytes(guid);
    std::memcpy(&h.guid, b.data(), 16);
    h.guidValid = true;
  }
  // Each character is four digits, high byte first: "00410062" gives "Ab". An empty name passes
  // too and counts as valid.
  if (name.size() % 4 == 0) {
    for (size_t i = 0; i < name.size(); i += 4) {
      uint64_t c = 0;
      ParseHexNumber(name.substr(i, 4), &c);
      h.name.push_back(char16_t(c));
    }
    h.nameValid = true;
  }
  if (path.size() % 2 == 0) {
    h.path = HexBytes(path);
    h.pathValid = true;
  }
  h.end = pathEnd;
  *out = std::move(h);
  return true;
}

// On success *out has at least one section, which is why callers may use secs[0] unchecked. On
// failure it holds the sections completed before the fault.
bool ParseMultiConfig(std::u16string_view s, std::vector<ConfigSection>* out, size_t* errorAt) {
  out->clear();
  size_t pos = 0;
  while (true) {
    ConfigSection sec;
    // For a later section pos is the 'G' of GUID=, so pos - 1 is the '&' before it. A fault in
    // that header's NAME or PATH is also reported there, at the section's start.
    if (!ParseConfigHdr(s, pos, &sec.hdr)) {
      // A fault in the header is in its first pair when it is the string's first section.
      *errorAt = pos == 0 ? 0 : pos - 1;
      return false;
    }
    size_t i = sec.hdr.end;
    // The key GUID ends a body wherever it appears, so it can't be used as the key of an ordinary
    // pair.
    while (i < s.size() && !StartsWith(s, i, kNextSection)) {
      // s[i] is '&' here: every run above stops at one.
      ConfigPair p;
      p.amp = i;
      size_t eq = i + 1;
      while (eq < s.size() && s[eq] != u'=' && s[eq] != u'&') ++eq;
      // Refuses a pair without '=' and one with an empty key. In "&OFFSET=0&&WIDTH=1" the second
      // '&' is followed at once by another, so the error is placed on it. An empty value is
      // accepted here.
      if (eq >= s.size() || s[eq] != u'=' || eq == i + 1) {
        *errorAt = i;
        return false;
      }
      size_t end = eq + 1;
      while (end < s.size() && s[end] != u'&') ++end;
      p.key = s.substr(i + 1, eq - i - 1);
      p.valueBegin = eq + 1;
      p.value = s.substr(eq + 1, end - eq - 1);
      sec.pairs.push_back(p);
      i = end;
    }
    sec.end = i;
    out->push_back(std::move(sec));
    if (i >= s.size()) return true;
    pos = i + 1;
  }
}

std::u16string BuildConfigHdr(const EFI_GUID& guid, std::u16string_view name, const uint8_t* path, size_t pathSize) {
  std::u16string out(kGuidKey);
  uint8_t g[16];
  std::memcpy(g, &guid, 16);
  // The GUID goes out in memory order, so on a little-endian machine a first field of 0x8BE4DF61
  // is written as "61dfe48b".
  for (uint8_t b : g) AppendHexByte(out, b);
  out += kNameKey;
  for (char16_t c : name) {
    AppendHexByte(out, uint8_t(c >> 8));
    AppendHexByte(out, uint8_t(c));
  }
  out += kPathKey;
  for (size_t i = 0; i < pathSize; ++i) AppendHexByte(out, path[i]);
  return out;
}

EFI_STATUS BlockToConfigText(std::u16string_view request, const uint8_t* block, size_t blockSize,
                             std::u16string* out, size_t* progress) {
  std::vector<ConfigSection> secs;
  size_t errorAt = 0;
  if (!ParseMultiConfig(request, &secs, &errorAt)) {
    *progress = errorAt;
    return EFI_INVALID_PARAMETER;
  }
  // One request only: a second header is not a <BlockName>.
  if (secs.size() != 1) {
    *progress = secs[0].end;
    return EFI_INVALID_PARAMETER;
  }
  const ConfigSection& sec = secs[0];
  // The header is copied as the caller wrote it and its GUID, NAME and PATH are not checked for
  // use, so placeholder headers work.
  std::u16string resp(request.substr(0, sec.hdr.end));
  for (size_t i = 0; i < sec.pairs.size();) {
    BlockElement e;
    if (!ReadElement(sec.pairs, &i, false, &e, &errorAt)) {
      *progress = errorAt;
      return EFI_INVALID_PARAMETER;
    }
    // Must precede the copy below, since width comes from the text and would otherwise index past
    // the block.
    if (!Fits(e.offset, e.width, blockSize)) {
      *progress = e.amp;
      return EFI_DEVICE_ERROR;
    }
    // The element's own OFFSET and WIDTH text, then the value, last byte first.
    const ConfigPair& w = sec.pairs[i - 1];
    resp.append(request.substr(e.amp, w.valueBegin + w.value.size() - e.amp));
    resp += u"&VALUE=";
    for (uint64_t k = e.width; k-- > 0;) AppendHexByte(resp, block[e.offset + k]);
  }
  *out = std::move(resp);
  *progress = request.size();
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToBlockText(std::u16string_view resp, uint8_t* block, size_t* blockSize, size_t* progress) {
  std::vector<ConfigSection> secs;
  size_t errorAt = 0;
  // The whole string is parsed before anything is written, so a syntax error even in a later
  // section leaves the block untouched.
  if (!ParseMultiConfig(resp, &secs, &errorAt)) {
    *progress = errorAt;
    return EFI_INVALID_PARAMETER;
  }
  // Only the first section is this response; what follows (alternative configurations) is not.
  const ConfigSection& sec = secs[0];
  uint64_t needed = 0;
  std::vector<BlockElement> elements;
  // The digits are a number, most significant first: the last digits are the first byte.
  auto write = [&] {
    for (const BlockElement& e : elements) {
      // Matters when a faulty element ends the loop early: the size check has not run yet, so
      // elements that don't fit are skipped here.
      if (!Fits(e.offset, e.width, *blockSize)) continue;
      for (uint64_t k = 0; k < e.width; ++k) {
        uint8_t b = 0;
        const size_t n = e.value.size();
        if (2 * k < n) b = uint8_t(HexValue(e.value[n - 1 - 2 * k]));
        if (2 * k + 1 < n) b |= uint8_t(HexValue(e.value[n - 2 - 2 * k]) << 4);
        block[e.offset + k] = b;
      }
    }
  };
  for (size_t i = 0; i < sec.pairs.size();) {
    BlockElement e;
    bool ok = ReadElement(sec.pairs, &i, true, &e, &errorAt);
    // Stops offset + width from wrapping to a small number below, which would hide the size really
    // needed.
    if (ok && e.offset > UINT64_MAX - e.width) ok = false, errorAt = e.amp;
    if (!ok) {
      // The blocks before the faulty pair stay written.
      write();
      *progress = errorAt;
      return EFI_INVALID_PARAMETER;
    }
    needed = e.offset + e.width > needed ? e.offset + e.width : needed;
    elements.push_back(e);
  }
  *progress = sec.end;
  // A block too small is left as it was: only the size needed is reported.
  if (needed > *blockSize) {
    *blockSize = size_t(needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  write();
  // With no elements needed is 0 and the subtraction would wrap, so an empty body leaves
  // *blockSize as it was.
  if (!elements.empty()) *blockSize = size_t(needed - 1);
  return EFI_SUCCESS;
}

std::u16string BlockBody(const uint8_t* block, size_t size) {
  std::u16string out = u"OFFSET=0&WIDTH=";
  // The width is hex like the other numbers: a 16-byte block gives "WIDTH=10".
  AppendHexNumber(out, size);
  out += u"&VALUE=";
  for (size_t k = size; k-- > 0;) AppendHexByte(out, block[k]);
  return out;
}

// Returns the first section that passes all the filters. *out is written only on success.
EFI_STATUS AltConfigText(std::u16string_view config, const EFI_GUID* guid, const char16_t* name,
                         const uint8_t* path, size_t pathSize, const uint16_t* altId, std::u16string* out) {
  std::vector<ConfigSection> secs;
  size_t errorAt = 0;
  if (!ParseMultiConfig(config, &secs, &errorAt)) return EFI_INVALID_PARAMETER;
  for (const ConfigSection& sec : secs) {
    const ConfigHdr& h = sec.hdr;
    if (guid && !(h.guidValid && h.guid == *guid)) continue;
    if (name && !(h.nameValid && h.name == std::u16string_view(name))) continue;
    if (path && !(h.pathValid && h.path.size() == pathSize && std::memcmp(h.path.data(), path, pathSize) == 0))
      continue;
    size_t first = 0;
    // ALTCFG is recognised only as the first pair of a section.
    const bool isAlt = !sec.pairs.empty() && sec.pairs[0].key == u"ALTCFG";
    if (altId) {
      uint64_t id = 0;
      // Compared as a number, so "0001" and "1" both match id 1.
      if (!isAlt || !ParseHexNumber(sec.pairs[0].value, &id) || id != *altId) continue;
      first = 1;
    } else if (isAlt) {
      continue;
    }
    std::u16string r(config.substr(h.begin, h.end - h.begin));
    // Starting at the second pair drops ALTCFG from the answer. If ALTCFG was the only pair, from
    // equals sec.end and just the header is returned.
    const size_t from = first < sec.pairs.size() ? sec.pairs[first].amp : sec.end;
    r.append(config.substr(from, sec.end - from));
    *out = std::move(r);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace emu::forms
