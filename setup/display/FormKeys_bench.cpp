// Down and page-down keys on a 10,000-statement form, per key, against the ncurses menu
// library driving a 10,000-item menu by the same keys in an 80x25 pseudo-terminal. A key must
// cost about the visible menu, whatever the form's length: the 100-statement form is the
// second line's peer.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/console/Console.h"
#include "emu/console/KeyScript.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/ImageContext.h"
#include "tools/benchlib/Bench.h"

// MenuPeer_bench.cpp: the ncurses side (its macros stay out of here).
double Peer(int count, const std::string& keys);

namespace {

using Bytes = std::vector<UINT8>;

void PutLe(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(UINT8(v >> (8 * i)));
}

// One string package (en-US) with the texts as ids 1, 2, ..., behind the blob's length.
Bytes StringsBlob(const std::vector<std::u16string>& texts) {
  Bytes p(4, 0);
  const char* lang = "en-US";
  const size_t hdr = EFI_HII_STRING_PACKAGE_FIXED_SIZE + std::strlen(lang) + 1;
  PutLe(&p, hdr, 4);
  PutLe(&p, hdr, 4);
  p.resize(p.size() + 32, 0);
  PutLe(&p, 1, 2);
  for (const char* c = lang; *c; ++c) p.push_back(UINT8(*c));
  p.push_back(0);
  for (const auto& t : texts) {
    p.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : t) PutLe(&p, c, 2);
    PutLe(&p, 0, 2);
  }
  p.push_back(EFI_HII_SIBT_END);
  const size_t n = p.size();
  p[0] = UINT8(n), p[1] = UINT8(n >> 8), p[2] = UINT8(n >> 16), p[3] = EFI_HII_PACKAGE_STRINGS;
  Bytes blob;
  PutLe(&blob, n + 4, 4);
  blob.insert(blob.end(), p.begin(), p.end());
  return blob;
}

std::string Keys(int pairs, const char* down, const char* pageDown, const char* end) {
  std::string k;
  for (int i = 0; i < pairs; ++i) k += std::string(down) + pageDown;
  return k + end;
}

// Seconds of one PresentForm over count checkbox statements driven by the key script; with
// options, a one-of of that many options comes first (its pop-up opened by Enter).
double Ours(int count, const std::string& keys, int optionCount = 0) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  emu::InstallHiiServices();
  HiiLibInit();
  emu::ConsoleOptions options;
  std::string error;
  emu::ParseKeyScript(keys, &options.keys, &error);
  emu::InstallConsoles(options);
  const Bytes strings = StringsBlob({u"Settings", u"A setting with a prompt", u"Its help"});
  const EFI_GUID guid = {0x7b1f, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_HII_HANDLE hii = HiiAddPackageLists(&guid, nullptr, strings.data());
  PresenterEntry(nullptr, emu::SystemTable());
  const UINT8 checkbox[14] = {EFI_IFR_CHECKBOX_OP, 14, 2, 0, 3, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  auto statements = std::make_unique<PresenterStatement[]>(size_t(count));
  PresenterForm form{};
  ListInitHead(&form.StatementList);
  ListInitHead(&form.FormSetOpcodeList);
  ListInitHead(&form.HotKeyList);
  form.HiiHandle = hii;
  form.FormTitle = 1;
  const UINT8 oneOf[17] = {EFI_IFR_ONE_OF_OP, 17, 2, 0, 3, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 99, 1};
  std::vector<Bytes> optionOps(static_cast<size_t>(optionCount));
  std::vector<PresenterOption> optionRecords(static_cast<size_t>(optionCount));
  PresenterStatement choice{};
  if (optionCount) {
    choice.OpCode = const_cast<UINT8*>(oneOf);
    choice.Value.Type = EFI_IFR_TYPE_NUM_SIZE_8;
    ListInitHead(&choice.NestedList);
    ListInitHead(&choice.OptionList);
    for (int i = 0; i < optionCount; ++i) {
      optionOps[size_t(i)] = {EFI_IFR_ONE_OF_OPTION_OP, 7, 2, 0, 0, EFI_IFR_TYPE_NUM_SIZE_8, UINT8(i)};
      optionRecords[size_t(i)].OpCode = optionOps[size_t(i)].data();
      ListInsertTail(&choice.OptionList, &optionRecords[size_t(i)].Link);
    }
    ListInsertTail(&form.StatementList, &choice.Link);
  }
  for (int i = 0; i < count; ++i) {
    PresenterStatement& s = statements[size_t(i)];
    s.OpCode = const_cast<UINT8*>(checkbox);
    s.Value.Type = EFI_IFR_TYPE_BOOLEAN;
    ListInitHead(&s.NestedList);
    ListInitHead(&s.OptionList);
    ListInsertTail(&form.StatementList, &s.Link);
  }
  PresenterInput input{};
  const auto start = std::chrono::steady_clock::now();
  PresentForm(&form, &input);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  PresenterUnload(nullptr);
  emu::RemoveConsoles();
  emu::Shutdown();
  return took.count();
}

}  // namespace

int main() {
  const int pairs = bench::Quick() ? 50 : 500;
  const int keys = 2 * pairs;
  auto perKey = [&](int count) {
    const double with = bench::BestSeconds([&] { Ours(count, Keys(pairs, "{down}", "{pgdn}", "{esc}")); });
    const double without = bench::BestSeconds([&] { Ours(count, "{esc}"); });
    return (with > without ? with - without : 0) / keys;
  };
  const double ours = perKey(10000);
  const double small = perKey(100);
  const double peerWith = bench::BestSeconds([&] { Peer(10000, Keys(pairs, "\x1b[B", "\x1b[6~", "q")); });
  const double peerWithout = bench::BestSeconds([&] { Peer(10000, "q"); });
  const double peer = (peerWith > peerWithout ? peerWith - peerWithout : 0) / keys;
  bench::Report("form_keys", ours, peer);
  bench::Report("form_keys_10000_vs_100", ours, small);
  // Down and up inside a 100-option one-of pop-up on the long form: a key redraws the box's
  // rows only, near a menu key's cost.
  const double popupWith = bench::BestSeconds([&] { Ours(10000, "{enter}" + Keys(pairs, "{down}", "{up}", "{esc}{esc}"), 100); });
  const double popupWithout = bench::BestSeconds([&] { Ours(10000, "{enter}{esc}{esc}", 100); });
  const double popup = (popupWith > popupWithout ? popupWith - popupWithout : 0) / keys;
  bench::Report("form_keys_popup_vs_menu", popup, ours);
  return 0;
}
