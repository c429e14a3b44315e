// The display engine driven by keys through the bench's browser: FormsSend shows the forms
// test driver's set, FormPresenter draws it; the screen grid is compared.
#include <gtest/gtest.h>

#include "emu/vm/TestMachine.h"

namespace {

emu::TestRun Walk(const std::string& keys) {
  emu::VmOptions o;
  o.image = "FormsSend";
  o.args = "D481CC48-C550-4B68-8E30-CE1CE46AB4AD";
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

}  // namespace
