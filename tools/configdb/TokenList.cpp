// The token list text, one statement a line ('#' starts a comment):
//   image premem|dxe                 following statements describe that image
//   skus 0 1 2                       the image's SKU ids (0 first)
//   names off                        no name table
//   uninitialized N                  zero bytes after the image in memory
//   space NAME [GUID]                a token space (GUID as 8-4-4-4-12)
//   token NAME SPACE TYPE [OPTION ...]
// TYPE: u8 u16 u32 u64 bool ptr. Options:
//   default=V  number, true/false, "ascii", L"utf16" (both with terminator) or {1,2,3}
//   max=N  kind=string|vpd|hii  sku=ID:V (repeat; SKU 0 first)  number=N (space-qualified)
//   vpd=ADDR  var=NAME  var-guid=GUID|SPACE  var-offset=N  var-attr=N  lock
#include <cstdlib>
#include <map>
#include <sstream>

#include "tools/configdb/ImageWriter.h"

namespace cfgdb {
namespace {

// The length test and the count of 11 converted fields work together: %x widths are only maxima,
// so sscanf alone would also take shorter groups.
bool ParseGuid(const std::string& S, EFI_GUID* G) {
  unsigned A, B, C, D[8];
  if (S.size() != 36 ||
      std::sscanf(S.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &A, &B, &C, &D[0], &D[1], &D[2], &D[3], &D[4],
                  &D[5], &D[6], &D[7]) != 11) {
    return false;
  }
  G->Data1 = A;
  G->Data2 = static_cast<UINT16>(B);
  G->Data3 = static_cast<UINT16>(C);
  // D[0] and D[1] come from the fourth group, D[2] to D[7] from the last, in the order written.
  for (int I = 0; I < 8; ++I) G->Data4[I] = static_cast<UINT8>(D[I]);
  return true;
}

// Base 0 lets strtoull choose the radix from the prefix: 16, 0x10 and 020 all give 16. The whole
// string must be used up, so "12x" fails at the x.
bool ParseNumber(const std::string& S, uint64_t* V) {
  if (S.empty()) return false;
  char* End = nullptr;
  *V = std::strtoull(S.c_str(), &End, 0);
  return *End == 0;
}

// Turns one value word into the bytes of a default. The spelling picks the form, tried in the
// order wide string, string, byte list, number; Size matters only to the number form.
bool ParseValue(const std::string& S, unsigned Size, std::vector<uint8_t>* Out) {
  Out->clear();
  // The minimum of 3 stops the lone quote in L" from counting as both the opening and the closing
  // one. L"ab" becomes 61 00 62 00 00 00.
  if (S.size() >= 3 && S[0] == 'L' && S[1] == '"' && S.back() == '"') {
    for (size_t I = 2; I + 1 < S.size(); ++I) Out->insert(Out->end(), {static_cast<uint8_t>(S[I]), 0});
    Out->insert(Out->end(), {0, 0});
    return true;
  }
  if (S.size() >= 2 && S[0] == '"' && S.back() == '"') {
    Out->assign(S.begin() + 1, S.end() - 1);
    Out->push_back(0);
    return true;
  }
  // {1,0x20} becomes 01 20. Each item must be a number up to 0xFF, and {} gives no bytes.
  if (S.size() >= 2 && S[0] == '{' && S.back() == '}') {
    std::stringstream In(S.substr(1, S.size() - 2));
    std::string Item;
    while (std::getline(In, Item, ',')) {
      uint64_t B;
      if (!ParseNumber(Item, &B) || B > 0xFF) return false;
      Out->push_back(static_cast<uint8_t>(B));
    }
    return true;
  }
  uint64_t V;
  if (S == "true" || S == "TRUE") V = 1;
  else if (S == "false" || S == "FALSE") V = 0;
  else if (!ParseNumber(S, &V)) return false;
  // A number has no width of its own, so a ptr token (Size 0) takes only the string and list
  // forms.
  if (Size == 0) return false;
  // Lowest byte first: 0x1234 for a u16 is stored as 34 12.
  for (unsigned I = 0; I < Size; ++I) Out->push_back(static_cast<uint8_t>(V >> (8 * I)));
  return true;
}

}  // namespace

// Reads the text line by line and stops at the first bad statement; tokens accepted before it stay
// in the images. Statements act on the image chosen last, so the text may switch between the two
// and return.
bool ParseTokenList(const std::string& Text, ImageDef* PreMem, ImageDef* Dxe, std::string* Error) {
  std::map<std::string, EFI_GUID> Spaces;
  ImageDef* Image = nullptr;
  PreMem->PreMemory = true;
  std::stringstream In(Text);
  std::string Line;
  int LineNumber = 0;
  auto fail = [&](const std::string& Why) {
    *Error = "line " + std::to_string(LineNumber) + ": " + Why;
    return false;
  };
  while (std::getline(In, Line)) {
    ++LineNumber;
    // The cut comes before the split into words, so a '#' ends the line even inside quotes. Words
    // split at blanks, so a value cannot contain one.
    if (auto Hash = Line.find('#'); Hash != std::string::npos) Line.resize(Hash);
    std::stringstream Words(Line);
    std::vector<std::string> W;
    for (std::string Word; Words >> Word;) W.push_back(Word);
    if (W.empty()) continue;
    if (W[0] == "image" && W.size() == 2 && (W[1] == "premem" || W[1] == "dxe")) {
      Image = W[1] == "premem" ? PreMem : Dxe;
      continue;
    }
    // Handled before the check for a current image: spaces are shared by both images and may
    // precede the first image line.
    if (W[0] == "space") {
      EFI_GUID G{};  // a space only named (plain tokens) has no GUID
      if (W.size() < 2 || W.size() > 3 || (W.size() == 3 && !ParseGuid(W[2], &G))) return fail("space NAME [GUID]");
      // A repeated name replaces the GUID for later tokens only, as each token copies its space's
      // GUID when it is read.
      Spaces[W[1]] = G;
      continue;
    }
    if (Image == nullptr) return fail("an 'image' line comes first");
    if (W[0] == "skus") {
      // The list replaces the initial {0}, so the statement has to name SKU 0 itself.
      Image->Skus.clear();
      for (size_t I = 1; I < W.size(); ++I) {
        uint64_t V;
        if (!ParseNumber(W[I], &V)) return fail("bad SKU id " + W[I]);
        Image->Skus.push_back(V);
      }
      continue;
    }
    if (W[0] == "names" && W.size() == 2) {
      Image->Names = W[1] != "off";
      continue;
    }
    if (W[0] == "uninitialized" && W.size() == 2) {
      uint64_t V;
      if (!ParseNumber(W[1], &V) || V > 0xFFFFF) return fail("bad size");
      Image->Uninitialized = static_cast<uint32_t>(V);
      continue;
    }
    if (W[0] != "token" || W.size() < 4) return fail("unknown statement");
    TokenDef T;
    T.Name = W[1];
    T.Space = W[2];
    // Checked first because operator[] on the map would quietly add an unknown name with a zero
    // GUID.
    if (!Spaces.count(T.Space)) return fail("unknown space " + T.Space);
    T.SpaceGuid = Spaces[T.Space];
    static const std::map<std::string, unsigned> Types = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}, {"bool", 1}, {"ptr", 0}};
    auto Type = Types.find(W[3]);
    if (Type == Types.end()) return fail("unknown type " + W[3]);
    T.Size = Type->second;
    T.Boolean = W[3] == "bool";
    std::vector<std::string> Deferred;  // values parsed once the size is known
    for (size_t I = 4; I < W.size(); ++I) {
      const std::string& O = W[I];
      const size_t Eq = O.find('=');
      // For a bare word such as lock, Eq is npos, so Key is the whole word and Value is empty.
      const std::string Key = O.substr(0, Eq), Value = Eq == std::string::npos ? "" : O.substr(Eq + 1);
      // Set by the ParseNumber test further down the chain. Options whose value is not a plain
      // number must be matched above that test, or they end as "bad option"; the numeric ones
      // belong below it.
      uint64_t V = 0;
      if (Key == "lock") T.LockVariable = true;
      else if (Key == "default" || Key == "sku") Deferred.push_back(O);
      else if (Key == "kind") {
        if (Value == "string") T.kind = Kind::String;
        else if (Value == "vpd") T.kind = Kind::Vpd;
        else if (Value == "hii") T.kind = Kind::Hii;
        else return fail("unknown kind " + Value);
      } else if (Key == "var") {
        // Widens char by char, one UTF-16 unit for each byte of the word.
        T.VarName.assign(Value.begin(), Value.end());
      } else if (Key == "var-guid") {
        // A space name is tried before the GUID form, so a variable can share the GUID of a space
        // already defined.
        if (Spaces.count(Value)) T.VarGuid = Spaces[Value];
        else if (!ParseGuid(Value, &T.VarGuid)) return fail("bad GUID " + Value);
      } else if (!ParseNumber(Value, &V)) {
        return fail("bad option " + O);
      } else if (Key == "max") T.MaxSize = static_cast<unsigned>(V);
      else if (Key == "number") { T.Qualified = true; T.SpaceNumber = static_cast<uint32_t>(V); }
      else if (Key == "vpd") { T.kind = Kind::Vpd; T.VpdAddress = static_cast<uint32_t>(V); }
      else if (Key == "var-offset") T.VarOffset = static_cast<uint16_t>(V);
      else if (Key == "var-attr") T.VarAttributes = static_cast<uint32_t>(V);
      else return fail("unknown option " + O);
    }
    for (const std::string& O : Deferred) {
      const std::string Value = O.substr(O.find('=') + 1);
      // rfind with position 0 is a prefix test. Whatever else was deferred is read as a sku
      // option.
      if (O.rfind("default=", 0) == 0) {
        if (!ParseValue(Value, T.Size, &T.Default)) return fail("bad value " + Value);
      } else {
        // The first colon ends the id: sku=1:0x20 on a u8 token stores the pair (1, {0x20}).
        const size_t Colon = Value.find(':');
        uint64_t Sku;
        std::vector<uint8_t> Bytes;
        if (Colon == std::string::npos || !ParseNumber(Value.substr(0, Colon), &Sku) ||
            !ParseValue(Value.substr(Colon + 1), T.Size, &Bytes)) {
          return fail("sku=ID:VALUE");
        }
        T.SkuValues.push_back({Sku, Bytes});
      }
    }
    // Cleared only after the values are parsed, since ParseValue refuses a number when Size is 0.
    if (T.kind == Kind::String) T.Size = 0;
    // Tokens keep the order of the text. The length of the pre-memory list is also the number base
    // that Main.cpp passes for the other image.
    Image->Tokens.push_back(T);
  }
  return true;
}

}  // namespace cfgdb
