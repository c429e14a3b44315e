// The display engine driven by keys through the bench's browser: FormsSend shows the forms
// test driver's set, FormPresenter draws it; the screen grid is compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/console/Console.h"
#include "emu/console/Font.h"
#include "emu/console/KeyScript.h"
#include "emu/core/Machine.h"
#include "emu/forms/PresenterFace.h"
#include "emu/forms/testdriver/FormsTestDriver.h"
#include "emu/hii/Hii.h"
#include "emu/runtime/Runtime.h"
#include "emu/runtime/internal/Runtime.h"
#include "emu/vm/TestMachine.h"
#include "setup/display/FormPresenterProtocol.h"
#include "tools/testlib/Command.h"

namespace {

constexpr const char* kSettings = "D481CC48-C550-4B68-8E30-CE1CE46AB4AD";
constexpr const char* kDisplay = "5AA2B0C4-7D31-4F0E-9B62-180C3E44D107";
constexpr const char* kFront = "1E6F4B2A-90C3-4D18-A57E-2B61F09C338D";

emu::TestRun Walk(const std::string& keys, const char* set = kSettings) {
  emu::VmOptions o;
  o.image = "FormsSend";
  o.args = set;
  o.drivers = {"FormPresenter", "emu_forms_testdriver"};
  o.keysGiven = true;
  o.keys = keys;
  return emu::RunTestMachine(o, FW_IMAGE_DIR);
}

// The row whose text contains needle, or -1.
int RowOf(const emu::Screen& s, const std::string& needle) {
  for (uint32_t r = 0; r < s.Rows(); ++r)
    if (s.RowText(r).find(needle) != std::string::npos) return int(r);
  return -1;
}

TEST(FormPresenter, DrawsTheFrameTitleItemsAndFooter) {
  emu::TestRun r = Walk("{wait 100}");
  const emu::Screen& s = r.screen;
  EXPECT_EQ(s.RowText(0), "┌" + [] { std::string l; for (int i = 0; i < 78; ++i) l += "─"; return l; }() + "┐");
  EXPECT_EQ(s.At(0, 0).attr, 0x1F);
  EXPECT_EQ(s.At(37, 1).ch, u'M');  // centred: (80 - (4 + 1)) / 2
  EXPECT_EQ(RowOf(s, "Options"), 4);
  EXPECT_EQ(s.At(3, 4).attr, 0x71);  // a subtitle
  const int enable = RowOf(s, "Enable turbo");
  ASSERT_EQ(enable, 5);
  // The first selectable item is highlighted: its text in 0x07, the rest of the line in 0x70.
  EXPECT_EQ(s.At(3, 5).attr, 0x07);
  EXPECT_EQ(s.At(20, 5).attr, 0x70);
  EXPECT_NE(s.RowText(5).find("[ ]"), std::string::npos);
  EXPECT_NE(s.RowText(7).find("<Quiet>"), std::string::npos);
  // Footer: hot keys added through the browser extras, then the checkbox's hints.
  EXPECT_NE(s.RowText(21).find("F9=Reset to Defaults"), std::string::npos);
  EXPECT_NE(s.RowText(21).find("F10=Save"), std::string::npos);
  EXPECT_NE(s.RowText(22).find("<Spacebar>Toggle Checkbox"), std::string::npos);
  EXPECT_NE(s.RowText(22).find("Esc=Exit"), std::string::npos);
  EXPECT_EQ(s.At(0, 23).ch, u'└');
}

TEST(FormPresenter, UpOnTheFirstItemWrapsToTheLastAndDownComesBack) {
  const int last = 8;  // "Open again"
  emu::TestRun up = Walk("{up}{wait 100}");
  EXPECT_EQ(up.screen.At(3, uint32_t(last)).attr, 0x07);
  EXPECT_EQ(up.screen.At(3, 5).attr, 0x70);
  EXPECT_NE(up.screen.RowText(22).find("<Enter>=Select Entry"), std::string::npos);
  emu::TestRun back = Walk("{up}{down}{wait 100}");
  EXPECT_EQ(back.screen.At(3, 5).attr, 0x07);
  EXPECT_EQ(back.screen.At(3, uint32_t(last)).attr, 0x70);
}

TEST(FormPresenter, EscLeavesTheFormSetAndSpaceStoresTheCheckbox) {
  emu::TestRun esc = Walk("{esc}");
  EXPECT_EQ(esc.status, EFI_SUCCESS);
  EXPECT_FALSE(esc.poweredOff);
  emu::TestRun space = Walk(" {wait 100}");
  EXPECT_NE(space.screen.RowText(5).find("[X]"), std::string::npos);
  // The changed form set shows its marker on the bottom row.
  EXPECT_NE(space.screen.RowText(24).find("Configuration changed"), std::string::npos);
  EXPECT_EQ(space.screen.At(52, 24).attr, 0x0E);
}

// From the top of the display set, up wraps to the last REF; three more reach "Tall form".
constexpr const char* kToTall = "{up}{up}{up}{up}{enter}";

TEST(FormPresenter, RefOpensItsFormAndEscComesBack) {
  emu::TestRun in = Walk(std::string(kToTall) + "{wait 100}", kDisplay);
  EXPECT_NE(in.screen.RowText(1).find("Tall form"), std::string::npos) << in.screenText;
  EXPECT_NE(in.screenText.find("Tall line 01"), std::string::npos);
  emu::TestRun back = Walk(std::string(kToTall) + "{esc}{wait 100}", kDisplay);
  EXPECT_NE(back.screen.RowText(1).find("Display tests"), std::string::npos) << back.screenText;
  // The REF is still the highlighted item, its arrow two columns left of the prompt.
  const int row = RowOf(back.screen, "Tall form");
  ASSERT_GT(row, 0);
  EXPECT_EQ(back.screen.At(3, uint32_t(row)).ch, u'►');
  EXPECT_EQ(back.screen.At(5, uint32_t(row)).attr, 0x07);
}

TEST(FormPresenter, ARefToAnotherSetNestsItAndEscReturns) {
  emu::TestRun in = Walk("{up}{up}{up}{up}{up}{enter}{wait 100}", kDisplay);  // "Settings set"
  EXPECT_NE(in.screen.RowText(1).find("Main"), std::string::npos) << in.screenText;
  emu::TestRun back = Walk("{up}{up}{up}{up}{up}{enter}{esc}{wait 100}", kDisplay);
  EXPECT_NE(back.screen.RowText(1).find("Display tests"), std::string::npos) << back.screenText;
}

// The footer's hints follow the highlighted statement's opcode.
TEST(FormPresenter, TheFooterHintsFollowTheOpcode) {
  struct Case {
    const char* keys;
    const char* rowA;  // bottom - 3, inside the frame, trailing blanks trimmed
    const char* rowB;  // bottom - F: the cell under the first
  } cases[] = {
      {"", " ↑↓=Move Highlight                                 Esc=Exit", ""},                             // text
      {"{down}", " ↑↓=Move Highlight       <Enter>=Select Entry      Esc=Exit", "+/- =Adjust Value"},        // numeric
      {"{down}{down}", " ↑↓=Move Highlight       <Enter>=Select Entry      Esc=Exit", ""},                 // step 0
      {"{down}{down}{down}", " ↑↓→←=Move Highlight     <Enter>=Select Entry      Esc=Exit", "+/- =Adjust Value"},
      {"{down}{down}{down}{down}{down}", " ↑↓=Move Highlight       <Enter>=Select Entry      Esc=Exit", ""},  // string
      {"{up}", " ↑↓=Move Highlight       <Enter>=Select Entry      Esc=Exit", ""},                         // REF
  };
  auto inner = [](std::string row) {
    const std::string bar = "│";
    if (row.rfind(bar, 0) == 0) row.erase(0, bar.size());
    const size_t end = row.rfind(bar);
    if (end != std::string::npos) row.erase(end);
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
  };
  for (const Case& c : cases) {
    emu::TestRun r = Walk(std::string(c.keys) + "{wait 100}", kDisplay);
    // Rows 22 and 21: F = 4 with the two hot keys.
    EXPECT_EQ(inner(r.screen.RowText(22)), c.rowA) << c.keys;
    const std::string b = inner(r.screen.RowText(21));
    if (*c.rowB) EXPECT_EQ(b.substr(0, 1 + std::string(c.rowB).size()), " " + std::string(c.rowB)) << c.keys;
    else EXPECT_EQ(b.find("Adjust"), std::string::npos) << c.keys;
  }
}

// A REF to a form the set lacks comes back as the browser's status, shown until Enter.
TEST(FormPresenter, ARefToAMissingFormShowsTheBrowsersStatus) {
  const std::string toMissing = "{up}{up}{up}{up}{up}{up}{enter}";
  emu::TestRun r = Walk(toMissing + "{wait 100}", kDisplay);
  EXPECT_NE(r.screenText.find("Form not found, return!"), std::string::npos) << r.screenText;
  EXPECT_NE(r.screenText.find("Press ENTER to continue"), std::string::npos);
  emu::TestRun back = Walk(toMissing + "x{enter}{wait 100}", kDisplay);
  EXPECT_EQ(back.screenText.find("Form not found, return!"), std::string::npos) << back.screenText;
  const int row = RowOf(back.screen, "Missing form");
  ASSERT_GT(row, 0);
  EXPECT_EQ(back.screen.At(5, uint32_t(row)).attr, 0x07);
}

TEST(FormPresenter, ATallPromptIsPagedBeforeTheHighlightLeavesIt) {
  emu::TestRun r = Walk(std::string(kToTall) + "{pgdn}{wait 100}", kDisplay);
  EXPECT_EQ(r.screenText.find("Tall line 01"), std::string::npos) << r.screenText;
  EXPECT_NE(r.screenText.find("Tall line 16"), std::string::npos);
  EXPECT_NE(r.screenText.find("Tall line 30"), std::string::npos);
  EXPECT_EQ(r.screen.At(3, 4).attr, 0x07);  // still highlighted
  EXPECT_EQ(r.screen.At(55, 3).ch, u'↑');  // left + prompt width + option width + 1
}

// Down from the tall prompt goes to the next item at once; the prompt's end stays in view.
TEST(FormPresenter, DownLeavesATallPromptShowingItsEnd) {
  emu::TestRun r = Walk(std::string(kToTall) + "{down}{wait 100}", kDisplay);
  const int choice = RowOf(r.screen, "Choice");
  ASSERT_EQ(choice, 18) << r.screenText;  // the last menu row
  EXPECT_EQ(r.screen.At(3, uint32_t(choice)).attr, 0x07);
  EXPECT_EQ(RowOf(r.screen, "Tall line 30"), 17);
  EXPECT_EQ(RowOf(r.screen, "Tall line 17"), 4);
  emu::TestRun up = Walk(std::string(kToTall) + "{down}{up}{wait 100}", kDisplay);
  EXPECT_EQ(RowOf(up.screen, "Tall line 01"), 4) << up.screenText;
  EXPECT_EQ(up.screen.At(3, 4).attr, 0x07);
}

TEST(FormPresenter, LongHelpPagesWithDAndU) {
  emu::TestRun first = Walk("{down}{wait 100}", kDisplay);
  EXPECT_NE(first.screenText.find("More (D/d)"), std::string::npos) << first.screenText;
  EXPECT_EQ(first.screenText.find("More (U/u)"), std::string::npos);
  EXPECT_NE(first.screenText.find("Help word 01"), std::string::npos);
  emu::TestRun second = Walk("{down}d{wait 100}", kDisplay);
  EXPECT_NE(second.screenText.find("More (U/u)"), std::string::npos) << second.screenText;
  EXPECT_EQ(second.screenText.find("Help word 01"), std::string::npos);
  emu::TestRun back = Walk("{down}duu{wait 100}", kDisplay);
  EXPECT_NE(back.screenText.find("Help word 01"), std::string::npos);
}

// Date fields: left and right move inside the brackets and stop at the month and the year.
TEST(FormPresenter, LeftAndRightMoveBetweenTheFieldsOfADate) {
  struct Case {
    const char* keys;
    uint32_t column;  // of the highlighted field's first digit
  } cases[] = {
      {"{down}{down}{down}{wait 100}", 31},
      {"{down}{down}{down}{left}{wait 100}", 31},
      {"{down}{down}{down}{right}{wait 100}", 34},
      {"{down}{down}{down}{right}{right}{right}{wait 100}", 37},
  };
  for (const Case& c : cases) {
    emu::TestRun r = Walk(c.keys, kDisplay);
    const int row = RowOf(r.screen, "   Date ");
    ASSERT_GT(row, 0) << r.screenText;
    for (uint32_t column : {31u, 34u, 37u})
      EXPECT_EQ(r.screen.At(column, uint32_t(row)).attr, column == c.column ? 0x07 : 0x70) << c.keys << " " << column;
    EXPECT_NE(r.screenText.find("+/- =Adjust Value"), std::string::npos);
  }
}

TEST(FormPresenter, ModalFormsHaveNoFrameAndIgnoreEsc) {
  emu::TestRun r = Walk("{up}{up}{up}{enter}{esc}{wait 100}", kDisplay);
  EXPECT_EQ(r.screen.RowText(0), "");
  EXPECT_NE(r.screenText.find("A modal form"), std::string::npos) << r.screenText;
  EXPECT_EQ(r.screenText.find("Esc=Exit"), std::string::npos);
}

TEST(FormPresenter, LockedFormsAreGrayedAndRefreshingFormsStay) {
  emu::TestRun locked = Walk("{up}{up}{enter}{wait 100}", kDisplay);
  const int row = RowOf(locked.screen, "Locked box");
  ASSERT_GT(row, 0) << locked.screenText;
  EXPECT_EQ(locked.screen.At(3, uint32_t(row)).attr, 0x78);
  // Refreshed every second: the form is shown again and again, its highlight kept.
  emu::TestRun refresh = Walk("{up}{enter}{wait 3500}", kDisplay);
  EXPECT_NE(refresh.screen.RowText(1).find("Refreshing form"), std::string::npos) << refresh.screenText;
  const int counter = RowOf(refresh.screen, "Counter");
  ASSERT_GT(counter, 0);
  EXPECT_EQ(refresh.screen.At(3, uint32_t(counter)).attr, 0x07);
}

TEST(FormPresenter, FrontPageShowsItsBannerAndNoFrame) {
  emu::TestRun r = Walk("{esc}{wait 100}", kFront);
  EXPECT_EQ(r.screen.RowText(0), " Bench firmware");
  EXPECT_EQ(r.screen.RowText(1).find("Front page"), 26u);
  EXPECT_EQ(r.screen.RowText(2).find("v1.0"), 53u);
  EXPECT_EQ(r.screen.At(40, 0).attr, 0x71);
  // The menu starts at top + 7; ESC on the front page only repaints.
  EXPECT_EQ(RowOf(r.screen, "Continue"), 7);
  EXPECT_EQ(r.screenText.find("Esc=Exit"), std::string::npos);
}

std::string Shell(const std::string& command) { return testlib::CommandOutput(command); }

// Trailing blanks of every line trimmed, trailing empty lines dropped.
std::string Trimmed(const std::string& text) {
  std::string out, line;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
      line.clear();
    } else {
      line += text[i];
    }
  }
  while (out.size() > 1 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
  return out;
}

// The same keys through the terminal face, in an 80x25 tmux session, give the headless screen.
TEST(FormPresenter, TheTerminalFaceShowsTheHeadlessScreen) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string tmux = "tmux -L form-presenter-" + std::to_string(getpid());
  const std::string vm = std::string(FW_BINARY_DIR) + "/emu/vm/vm --driver FormPresenter --driver emu_forms_testdriver"
                         " --image FormsSend --args " + kDisplay;
  Shell(tmux + " new-session -d -x 80 -y 25 '" + vm + "'");
  auto capture = [&] { return Shell(tmux + " capture-pane -p"); };
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 200 && capture().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  waitFor("Esc=Exit");
  Shell(tmux + " send-keys Down Down");
  waitFor("<Enter>=Select Entry");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string terminal = Trimmed(capture());
  Shell(tmux + " send-keys C-]");
  Shell(tmux + " kill-server 2>/dev/null");
  const emu::TestRun headless = Walk("{down}{down}{wait 100}", kDisplay);
  // The date and time rows show each machine's own clock.
  auto withoutClock = [](std::string text) {
    for (const char* prompt : {"     Date ", "     Time "}) {
      const size_t at = text.find(prompt);
      if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    }
    return text;
  };
  EXPECT_EQ(withoutClock(terminal), withoutClock(Trimmed(headless.screenText)));
}

// In-process, to read the driver's store afterwards: the checkbox set, F9 confirmed (the
// defaults), F10 confirmed (the submit reaches the driver's config access).
TEST(FormPresenter, DefaultsAndSaveReachTheDriver) {
  emu::Boot(emu::MachineConfig{});
  emu::ConsoleOptions console;
  std::string error;
  ASSERT_TRUE(emu::ParseKeyScript(" {f9}y{f10}y{esc}", &console.keys, &error));
  ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
  emu::InstallHiiServices();
  emu::InstallFormsServices();
  const std::string dir = FW_IMAGE_DIR;
  ASSERT_EQ(emu::RunImage((dir + "/FormPresenter.so").c_str(), u"").status, EFI_SUCCESS);
  // The engine asked for its two hot keys: F10 submit, then F9 defaults.
  ASSERT_EQ(emu::forms::PresenterHotKeys().size(), 2u);
  EXPECT_EQ(emu::forms::PresenterHotKeys()[0].key.ScanCode, SCAN_F10);
  EXPECT_EQ(emu::forms::PresenterHotKeys()[0].action, BROWSER_ACTION_SUBMIT);
  EXPECT_EQ(emu::forms::PresenterHotKeys()[1].key.ScanCode, SCAN_F9);
  EXPECT_EQ(emu::forms::PresenterHotKeys()[1].help, u"F9=Reset to Defaults");
  ASSERT_EQ(emu::RunImage((dir + "/emu_forms_testdriver.so").c_str(), u"").status, EFI_SUCCESS);
  FORMS_TEST_DRIVER_STATE* state = nullptr;
  ASSERT_EQ(emu::BootServices()->LocateProtocol(&FORMS_TEST_DRIVER_STATE_GUID, nullptr, reinterpret_cast<void**>(&state)),
            EFI_SUCCESS);
  state->Data.Level = 55;  // the driver's value; the default (10) replaces it
  const emu::RunResult r = emu::RunImage((dir + "/FormsSend.so").c_str(), u"D481CC48-C550-4B68-8E30-CE1CE46AB4AD");
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_FALSE(r.poweredOff);
  EXPECT_EQ(state->RouteCount, 1u);
  EXPECT_EQ(state->Data.Enable, 0);  // set by the space, its default again after F9
  EXPECT_EQ(state->Data.Level, 10);
  EXPECT_EQ(state->Data.Mode, 2);
  emu::RemoveConsoles();
  emu::Shutdown();
}

TEST(FormPresenter, WithoutBrowserExtrasThereIsNoHotKey) {
  emu::Boot(emu::MachineConfig{});
  emu::ConsoleOptions console;
  std::string error;
  ASSERT_TRUE(emu::ParseKeyScript("{f10}{esc}", &console.keys, &error));
  ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
  emu::InstallHiiServices();
  emu::InstallFormsServices(false);
  const std::string dir = FW_IMAGE_DIR;
  ASSERT_EQ(emu::RunImage((dir + "/FormPresenter.so").c_str(), u"").status, EFI_SUCCESS);
  EXPECT_TRUE(emu::forms::PresenterHotKeys().empty());
  ASSERT_EQ(emu::RunImage((dir + "/emu_forms_testdriver.so").c_str(), u"").status, EFI_SUCCESS);
  const emu::RunResult r = emu::RunImage((dir + "/FormsSend.so").c_str(), u"D481CC48-C550-4B68-8E30-CE1CE46AB4AD");
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(emu::ConsoleScreen().Text().find("F10=Save"), std::string::npos);
  emu::RemoveConsoles();
  emu::Shutdown();
}

// ---- value entry on the entry set, through vm: the driver keeps its store, its saves and its
// password in non-volatile variables, read from the run's store file afterwards.

constexpr const char* kEntrySet = "3B9D6C21-5E47-4A8F-B10C-72D59E34186A";

struct EntryRun {
  FORMS_TEST_DRIVER_STATE state{};
  EFI_STATUS status = EFI_SUCCESS;
  bool poweredOff = false;
  std::string screen;
  emu::Screen grid;
};

// The driver's record of the entry set as the run's store holds it.
void ReadEntryRecord(const emu::runtime::StoreFile& store, FORMS_TEST_DRIVER_STATE* state) {
  const EFI_GUID guid = FORMS_TEST_ENTRY_STORE_GUID;
  for (const emu::runtime::StoredVariable& v : store.variables) {
    if (std::memcmp(&v.guid, &guid, sizeof guid) != 0) continue;
    auto take = [&](void* to, size_t max) {
      std::memcpy(to, v.data.data(), std::min(max, v.data.size()));
      return v.data.size();
    };
    if (v.name == u"EntryData") take(&state->Entry, sizeof state->Entry);
    if (v.name == u"EntryRoutes") take(&state->EntryRouteCount, sizeof state->EntryRouteCount);
    if (v.name == u"EntryPassword") take(state->Password, sizeof state->Password);
    if (v.name == u"PasswordSeen")
      state->PasswordCount = UINT32(take(state->PasswordSeen, sizeof state->PasswordSeen) / sizeof state->PasswordSeen[0]);
  }
}

// The firmware build's images for `vm --pe`, or empty when that build is not there.
std::string PeDir() {
  emu::VmOptions o;
  o.pe = true;
  o.peDir = std::getenv("VM_PE_DIR") ? std::getenv("VM_PE_DIR") : FW_SOURCE_DIR "build/firmware";
  std::string error;
  for (const char* image : {"FormPresenter", "emu_forms_testdriver", "FormsSend"}) {
    o.image = image;
    if (emu::FindImage(o, "", &error).empty()) return {};
  }
  return o.peDir;
}

// Runs `vm --driver FormPresenter --driver emu_forms_testdriver --image FormsSend` on the entry
// set with keys (with peDir, `vm --pe`: the firmware build's images); password, when given, is
// the driver's password before the run.
EntryRun RunEntry(const std::string& keys, const std::u16string& password = {}, const std::string& peDir = {}) {
  namespace fs = std::filesystem;
  const fs::path vars = fs::temp_directory_path() /
                        ("form-entry-" + std::to_string(getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".vars");
  fs::remove(vars);
  std::string error;
  if (!password.empty()) {
    emu::runtime::StoreFile before;
    emu::runtime::StoredVariable v;
    v.name = u"EntryPassword";
    v.guid = FORMS_TEST_ENTRY_STORE_GUID;
    v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    v.data.resize(9 * sizeof(CHAR16));
    std::memcpy(v.data.data(), password.data(), std::min(v.data.size() - 2, password.size() * 2));
    before.variables.push_back(v);
    EXPECT_TRUE(emu::runtime::WriteStoreFile(vars.string(), before, &error)) << error;
  }
  emu::VmOptions o;
  o.image = "FormsSend";
  o.args = kEntrySet;
  o.drivers = {"FormPresenter", "emu_forms_testdriver"};
  o.varsFile = vars.string();
  o.keysGiven = true;
  o.keys = keys;
  o.pe = !peDir.empty();
  o.peDir = peDir;
  const emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EntryRun out;
  out.status = r.status;
  out.poweredOff = r.poweredOff;
  out.screen = r.screenText;
  out.grid = r.screen;
  emu::runtime::StoreFile store;
  EXPECT_EQ(emu::runtime::ReadStoreFile(vars.string(), &store, &error), emu::runtime::StoreRead::Loaded) << error;
  ReadEntryRecord(store, &out.state);
  fs::remove(vars);
  return out;
}

// The screen as text rows, then each row's attributes as runs ("07*80").
std::string Grid(const emu::Screen& s) {
  std::string out = s.Text();
  out += "--\n";
  for (uint32_t row = 0; row < s.Rows(); ++row) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02u", row);
    out += buf;
    for (uint32_t c = 0; c < s.Columns();) {
      uint32_t n = 1;
      while (c + n < s.Columns() && s.At(c + n, row).attr == s.At(c, row).attr) ++n;
      std::snprintf(buf, sizeof buf, " %02x*%u", s.At(c, row).attr, n);
      out += buf;
      c += n;
    }
    out += "\n";
  }
  return out;
}

// Compares the whole screen with screens/NAME.txt (UPDATE_SCREENS=1 writes it).
void ExpectScreen(const emu::Screen& s, const std::string& name) {
  const std::string file = std::string(SCREENS_DIR) + "/" + name + ".txt";
  const std::string grid = Grid(s);
  if (std::getenv("UPDATE_SCREENS")) std::ofstream(file, std::ios::binary) << grid;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(grid, std::string(std::istreambuf_iterator<char>(in), {})) << name << "\n" << s.Text();
}

std::u16string Chars(const CHAR16* t, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n && t[i]; ++i) s.push_back(t[i]);
  return s;
}

// Every kind of value typed by keys, then F10: the driver's own store holds what was typed.
TEST(FormPresenter, EveryKindOfValueTypedReachesTheDriverOnSave) {
  const EntryRun r = RunEntry(
      "{enter}300{enter}"           // "0" refused with "!!": 30
      "{down}{enter}-{bs}-5{enter}"  // '-', Backspace, '-' again: -5
      "{down}{enter}1aF{enter}"      // hexadecimal
      "{down}+"                      // 10 is the maximum: '+' wraps to 1
      "{down}{enter}{down}{enter}"   // the one-of pop-up starts on 30: 31
      "{down}{enter}{down}+{enter}"  // Beta moved up: 2 1 3
      "{down}{enter}4{enter}"        // 31 January to April: 30 April
      "{down}{right}{enter}45{enter}"  // the time's minute
      "{down}{enter}ab{enter}{enter}{enter}abc{enter}"  // two characters are too few
      "{down}{enter}pw1{enter}pw1{enter}"
      "{f10}y{esc}");
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_FALSE(r.poweredOff) << r.screen;
  const FORMS_TEST_ENTRY_DATA& e = r.state.Entry;
  EXPECT_EQ(r.state.EntryRouteCount, 1u);
  EXPECT_EQ(e.Small, 30);
  EXPECT_EQ(e.Signed, -5);
  EXPECT_EQ(e.Hex, 0x1AF);
  EXPECT_EQ(e.Wrap, 1);
  EXPECT_EQ(e.Choice, 31);
  EXPECT_EQ(std::vector<UINT8>(e.Order, e.Order + 3), (std::vector<UINT8>{2, 1, 3}));
  EXPECT_EQ(e.Date.Year, 2024);
  EXPECT_EQ(e.Date.Month, 4);
  EXPECT_EQ(e.Date.Day, 30);
  EXPECT_EQ(e.Time.Hour, 12);
  EXPECT_EQ(e.Time.Minute, 45);
  EXPECT_EQ(Chars(e.Name, 10), u"abc");
  EXPECT_EQ(Chars(r.state.Password, 9), u"pw1");
}

std::string Downs(int n) {
  std::string keys;
  while (n-- > 0) keys += "{down}";
  return keys;
}

// One script per kind of value. Each runs twice: once to the moment named by its screen, whose
// whole grid is compared, and once on to F10, after which the driver's own store is checked.
TEST(FormPresenter, KeyScriptsShowTheirScreensAndStoreWhatWasTyped) {
  struct Case {
    const char* screen;  // screens/NAME.txt; null: the script's screen is another case's
    std::string keys;
    const char* finish;  // typed after the screen, before "{f10}y{esc}"
    bool (*stored)(const FORMS_TEST_ENTRY_DATA&);
    UINT32 saves = 1;  // an unchanged value leaves F10 nothing to save
  } cases[] = {
      {"entry-uint8-300", "{enter}300", "{enter}", [](const FORMS_TEST_ENTRY_DATA& e) { return e.Small == 30; }},
      {"entry-signed", Downs(1) + "{enter}-{bs}-5", "{enter}", [](const FORMS_TEST_ENTRY_DATA& e) { return e.Signed == -5; }},
      {"entry-hex", Downs(2) + "{enter}1aF", "{enter}", [](const FORMS_TEST_ENTRY_DATA& e) { return e.Hex == 0x1AF; }},
      // 10 is the maximum: '+' wraps to 1, '-' from 1 wraps back to 10, then 9.
      {"entry-wrap-up", Downs(3) + "+", "", [](const FORMS_TEST_ENTRY_DATA& e) { return e.Wrap == 1; }},
      {nullptr, Downs(3) + "+--", "", [](const FORMS_TEST_ENTRY_DATA& e) { return e.Wrap == 9; }},
      {"entry-one-of-scrolled", Downs(4) + "{enter}" + Downs(9), "{enter}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return e.Choice == 39; }},
      // Beta moved up: ESC puts the order back, Enter keeps it.
      {"entry-ordered-moved", Downs(5) + "{enter}{down}+", "{esc}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return e.Order[0] == 1 && e.Order[1] == 2 && e.Order[2] == 3; }, 0},
      {nullptr, Downs(5) + "{enter}{down}+", "{enter}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return e.Order[0] == 2 && e.Order[1] == 1 && e.Order[2] == 3; }},
      // 31 January to April: 30 April. 31 January to February: 29 February; then 2023: 1 February.
      {"entry-date-month", Downs(6) + "{enter}4", "{enter}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return e.Date.Year == 2024 && e.Date.Month == 4 && e.Date.Day == 30; }},
      {"entry-date-leap", Downs(6) + "{enter}2{enter}{right}{right}{enter}2023", "{enter}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return e.Date.Year == 2023 && e.Date.Month == 2 && e.Date.Day == 1; }},
      {"entry-time", Downs(7) + "{right}{enter}45", "{enter}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return e.Time.Hour == 12 && e.Time.Minute == 45 && e.Time.Second == 15; }},
      // Two characters are too few: refused, then "abc" taken.
      {"entry-string-short", Downs(8) + "{enter}ab{enter}", "{enter}{enter}abc{enter}",
       [](const FORMS_TEST_ENTRY_DATA& e) { return Chars(e.Name, 10) == u"abc"; }},
  };
  // The host build's images, then the firmware build's when it is there.
  std::vector<std::string> builds = {""};
  if (std::string pe = PeDir(); !pe.empty()) builds.push_back(pe);
  for (const std::string& peDir : builds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keys + (peDir.empty() ? "" : " (vm --pe)"));
      if (c.screen) {
        const EntryRun shown = RunEntry(c.keys + "{wait 100}", {}, peDir);
        EXPECT_TRUE(shown.poweredOff) << shown.screen;
        ExpectScreen(shown.grid, c.screen);
      }
      const EntryRun saved = RunEntry(c.keys + c.finish + "{f10}y{esc}", {}, peDir);
      EXPECT_FALSE(saved.poweredOff) << saved.screen;
      EXPECT_EQ(saved.state.EntryRouteCount, c.saves);
      EXPECT_TRUE(c.stored(saved.state.Entry));
    }
  }
}

// Keys that run out while a confirmation waits: the machine is switched off there, and the
// engine, unloaded, leaves nothing allocated (the test's main fails on a leak).
TEST(FormPresenter, ASessionEndingInAConfirmationLeavesNothingBehind) {
  struct Case {
    const char* screen;
    const char* keys;
  } cases[] = {
      {"confirm-save", "{enter}5{enter}{f10}{wait 100}"},
      {"confirm-defaults", "{f9}{wait 100}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const EntryRun r = RunEntry(c.keys);
    EXPECT_TRUE(r.poweredOff) << r.screen;
    ExpectScreen(r.grid, c.screen);
  }
}

// The driver's record of password callbacks: the empty text first, then the old one typed.
TEST(FormPresenter, PasswordsSetChangedRefusedAndMismatched) {
  // The box while a password is typed: one star per character, never the text.
  ExpectScreen(RunEntry("{up}{enter}pw{wait 100}").grid, "entry-password-typed");
  struct Case {
    const char* name;
    const char* keys;
    const char16_t* before;
    const char16_t* after;
    std::vector<std::u16string> seen;
  } cases[] = {
      {"set", "{up}{enter}pw1{enter}pw1{enter}{esc}", u"", u"pw1", {u"", u"pw1"}},
      {"changed", "{up}{enter}old{enter}new{enter}new{enter}{esc}", u"old", u"new", {u"", u"old", u"new"}},
      {"wrong old", "{up}{enter}bad{enter}{enter}{esc}", u"old", u"old", {u"", u"bad"}},
      {"mismatched", "{up}{enter}abc{enter}abd{enter}{enter}{esc}", u"", u"", {u"", u"<null>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryRun r = RunEntry(c.keys, c.before);
    EXPECT_FALSE(r.poweredOff) << r.screen;
    EXPECT_EQ(Chars(r.state.Password, 9), c.after);
    std::vector<std::u16string> seen;
    for (UINT32 i = 0; i < r.state.PasswordCount; ++i) seen.push_back(Chars(r.state.PasswordSeen[i], 9));
    EXPECT_EQ(seen, c.seen);
    // A password never shows as text.
    EXPECT_EQ(r.screen.find("pw1"), std::string::npos);
  }
}

// ESC on a changed form set asks: Y saves, N discards, ESC stays on the form.
TEST(FormPresenter, LeavingChangedFormsAsksFirst) {
  const EntryRun asked = RunEntry("{enter}5{enter}{esc}{wait 100}");
  ExpectScreen(asked.grid, "unsaved-changes");
  const EntryRun yes = RunEntry("{enter}5{enter}{esc}{wait 50}y");
  EXPECT_FALSE(yes.poweredOff) << yes.screen;
  EXPECT_EQ(yes.state.EntryRouteCount, 1u);
  EXPECT_EQ(yes.state.Entry.Small, 5);
  const EntryRun no = RunEntry("{enter}5{enter}{esc}{wait 50}n");
  EXPECT_FALSE(no.poweredOff) << no.screen;
  EXPECT_EQ(no.state.EntryRouteCount, 0u);
  EXPECT_EQ(no.state.Entry.Small, 7);
  const EntryRun stay = RunEntry("{enter}5{enter}{esc}{wait 50}{esc}{wait 100}");
  EXPECT_TRUE(stay.poweredOff);  // still on the form when the keys ran out
  EXPECT_NE(stay.screen.find("Entry tests"), std::string::npos) << stay.screen;
  EXPECT_NE(stay.screen.find("[5]"), std::string::npos);
  EXPECT_EQ(stay.state.EntryRouteCount, 0u);
}

// The one-of pop-up of 40 options on 25 rows: it fills the menu area, starts on the current
// value, and moves down by one row at its bottom.
TEST(FormPresenter, TheOneOfPopupScrollsOn25Rows) {
  const EntryRun r = RunEntry("{down}{down}{down}{down}{enter}{down}{down}{down}{down}{down}{down}{down}{down}{down}{wait 100}");
  const emu::Screen& g = r.grid;
  // Menu rows 3 to 20: the box from row 3 to row 19, 15 options.
  int top = -1, bottom = -1, lit = -1;
  for (uint32_t row = 3; row < g.Rows(); ++row) {
    const std::string t = g.RowText(row);
    if (t.find("┌") != std::string::npos && top < 0) top = int(row);
    if (t.find("└") != std::string::npos && row < 21) bottom = int(row);
  }
  EXPECT_EQ(top, 3) << r.screen;
  EXPECT_EQ(bottom, 19);
  // Started on option 31 (value 30), nine downs: option 40, the last, on the box's last row.
  for (uint32_t row = 4; row < 19; ++row)
    if (g.RowText(row).find("Option 40") != std::string::npos) lit = int(row);
  EXPECT_EQ(lit, 18) << r.screen;
  EXPECT_NE(g.RowText(4).find("Option 26"), std::string::npos);
  // The box: its borders and options in 0x17, the highlighted option in 0x3F.
  uint32_t left = 0;
  while (left < g.Columns() && g.At(left, 18).ch != u'│') ++left;
  ASSERT_LT(left, g.Columns());
  EXPECT_EQ(g.At(left, 3).ch, u'┌');
  EXPECT_EQ(g.At(left, 19).ch, u'└');
  EXPECT_EQ(g.At(left, 18).attr, 0x17);
  EXPECT_EQ(g.At(left + 2, 18).ch, u'O');
  EXPECT_EQ(g.At(left + 2, 18).attr, 0x3F);
  EXPECT_EQ(g.At(left + 2, 17).attr, 0x17);
}

// Checks after a value is typed: INCONSISTENT_IF refuses it (status 0x80000006, the check's own
// text), WARNING_IF keeps it and warns (status 0x80000007, waiting for Enter with no timeout).
TEST(FormPresenter, ChecksRefuseOrWarnAboutATypedValue) {
  const EntryRun refused = RunEntry("{enter}13{enter}{wait 100}");
  EXPECT_NE(refused.screen.find("13 is not allowed"), std::string::npos) << refused.screen;
  EXPECT_NE(refused.screen.find("Press ENTER to continue"), std::string::npos);
  const EntryRun kept = RunEntry("{enter}13{enter}{enter}{f10}y{esc}");
  EXPECT_FALSE(kept.poweredOff) << kept.screen;
  EXPECT_EQ(kept.state.Entry.Small, 7);
  const EntryRun warned = RunEntry("{enter}99{enter}{wait 100}");
  EXPECT_NE(warned.screen.find("99 is very high"), std::string::npos) << warned.screen;
  const EntryRun saved = RunEntry("{enter}99{enter}{enter}{f10}y{esc}");
  EXPECT_FALSE(saved.poweredOff) << saved.screen;
  EXPECT_EQ(saved.state.Entry.Small, 99);
}

// Dates and times without storage show the clock; when it fails, "??" and the help says so.
// In-process: the failing clock is a fault set on the bench itself.
TEST(FormPresenter, AFailingClockShowsQuestionMarks) {
  emu::Boot(emu::MachineConfig{});
  emu::ConsoleOptions console;
  std::string error;
  ASSERT_TRUE(emu::ParseKeyScript("{down}{down}{down}{wait 100}", &console.keys, &error)) << error;
  ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
  emu::InstallHiiServices();
  emu::InstallFormsServices();
  const std::string dir = FW_IMAGE_DIR;
  ASSERT_EQ(emu::RunImage((dir + "/FormPresenter.so").c_str(), u"").status, EFI_SUCCESS);
  ASSERT_EQ(emu::RunImage((dir + "/emu_forms_testdriver.so").c_str(), u"").status, EFI_SUCCESS);
  emu::FailGetTime(EFI_DEVICE_ERROR);
  emu::RunImage((dir + "/FormsSend.so").c_str(), u"5AA2B0C4-7D31-4F0E-9B62-180C3E44D107");
  emu::FailGetTime(EFI_SUCCESS);
  const std::string screen = emu::ConsoleScreen().Text();
  emu::RemoveConsoles();
  emu::Shutdown();
  EXPECT_NE(screen.find("[?" "?/?" "?/????]"), std::string::npos) << screen;  // split: no trigraphs
  EXPECT_NE(screen.find("[??:??:??]"), std::string::npos);
  EXPECT_NE(screen.find("Get date/time fail"), std::string::npos);
}

// Every fr-FR text of the engine's two string packages and of the test driver is drawn with the
// picture font's own glyphs: none falls back to the replacement glyph.
TEST(FormPresenter, TheFrenchStringsHaveGlyphsInThePictureFont) {
  emu::ConsoleFont font;
  std::string error;
  ASSERT_TRUE(font.Load({}, &error)) << error;
  size_t texts = 0;
  for (const char* file : {"setup/display/EngineStrings.txt", "setup/display/KeyHelpStrings.txt",
                           "emu/forms/testdriver/strings.txt"}) {
    FILE* f = std::fopen((std::string(FW_SOURCE_DIR) + file).c_str(), "rb");
    ASSERT_NE(f, nullptr) << file;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
      const std::string l = line;
      const size_t q = l.find('"');
      if (l.rfind("#language fr-FR", 0) != 0 || q == std::string::npos) continue;
      ++texts;
      // UTF-8 to UTF-16 (the files hold the Basic Multilingual Plane only).
      for (size_t i = q + 1; i < l.size() && l[i] != '"';) {
        const unsigned char c = static_cast<unsigned char>(l[i]);
        char16_t u = c;
        size_t n = 1;
        if (c >= 0xE0) u = char16_t((c & 0x0F) << 12 | (l[i + 1] & 0x3F) << 6 | (l[i + 2] & 0x3F)), n = 3;
        else if (c >= 0xC0) u = char16_t((c & 0x1F) << 6 | (l[i + 1] & 0x3F)), n = 2;
        EXPECT_NE(font.Glyph(u), nullptr) << file << ": U+" << std::hex << int(u) << " in " << l;
        i += n;
      }
    }
    std::fclose(f);
  }
  EXPECT_GT(texts, 70u);
}

// A pop-up for any image: PopupShow with style, type and message from its arguments. Cases
// with a screen are run twice: to the open pop-up, whose whole grid is compared, then on to
// the keys that choose.
TEST(FormPresenter, PopupShowPrintsTheSelection) {
  std::string tall = "0 0 ";  // 30 lines on 25 rows: 18 shown, then "......"
  for (int i = 1; i <= 30; ++i) tall += "Line " + std::to_string(i) + (i < 30 ? "\\n" : "");
  const std::string wide = "2 0 " + std::string(100, 'w');  // cut at the screen's width with "..."
  struct Case {
    const char* screen;  // screens/NAME.txt, or null
    std::string args;
    const char* shown;   // keys before the screen
    const char* keys;    // the keys after it
    const char* printed;
  } cases[] = {
      {"popup-yes-no-cancel", "1 3 Save the settings?\\nThey take effect at the next boot.", "{right}", "{enter}",
       "Selection: 3"},
      {nullptr, "1 3 Save?", "", "{right}{right}{right}{enter}", "Selection: 1"},  // right stops on the last
      {nullptr, "1 3 Save?", "", "oc", "Selection: 1"},
      {"popup-error-yes-no", "2 2 Erase the disk?", "", "ocY", "Selection: 2"},  // 'o' and 'c' ignored
      {nullptr, "2 2 Erase the disk?", "", "n", "Selection: 3"},
      {"popup-info-ok-cancel", "0 1 Continue?", "{right}", "{left}{left}{enter}", "Selection: 0"},
      {nullptr, "0 1 Continue?", "", "ynC", "Selection: 1"},  // 'y' and 'n' ignored
      {"popup-tall", tall, "", "o", "Selection: 0"},
      {"popup-cut-line", wide, "", "{enter}", "Selection: 0"},
      {"popup-no-selection", "0 0! Done.", "", "", "Shown"},
      {"popup-bad-type", "0 4 Bad type.", "", "", "Status: 2"},  // EFI_INVALID_PARAMETER, nothing drawn
  };
  auto run = [](const std::string& args, const std::string& keys) {
    emu::VmOptions o;
    o.image = "PopupShow";
    o.args = args;
    o.drivers = {"FormPresenter"};
    o.keysGiven = true;
    o.keys = keys;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    if (c.screen) ExpectScreen(run(c.args, c.shown).screen, c.screen);
    const emu::TestRun r = run(c.args, std::string(c.shown) + c.keys);
    EXPECT_NE(r.screenText.find(c.printed), std::string::npos) << r.screenText;
  }
}

}  // namespace
