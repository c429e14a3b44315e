#include "emu/console/TerminalFace.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace emu {
namespace {

TEST(TerminalFace, AttributesBecomeAnsiColours) {
  EXPECT_EQ(SgrFor(0x07), "0;37;40");
  EXPECT_EQ(SgrFor(0x1E), "0;93;44");  // yellow on blue
  EXPECT_EQ(SgrFor(0x4F), "0;97;41");  // white on red
  EXPECT_EQ(SgrFor(0x63), "0;36;43");  // cyan on brown
}

TEST(TerminalFace, SendsOnlyWhatChanged) {
  Screen s;
  TerminalFace face(-1);
  std::string first = face.Update(s);
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  s.SetCursor(10, 3);
  s.SetAttribute(0x1E);
  s.Write(u"Q\x2500");
  std::string next = face.Update(s);
  EXPECT_EQ(next.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(next.find("\x1b[4;11H\x1b[0;93;44mQ\xE2\x94\x80"), std::string::npos) << next;
  EXPECT_NE(next.find("\x1b[4;13H\x1b[?25h"), std::string::npos);  // the cursor after the text
  EXPECT_LT(next.size(), 60u);
  s.ShowCursor(false);
  EXPECT_EQ(face.Update(s).find("?25h"), std::string::npos);
}

TEST(TerminalFace, StartsInTheModeTheWindowHolds) {
  struct Case {
    uint32_t wanted, columns, rows, mode;
  } cases[] = {
      {0, 0, 0, 0},     {1, 0, 0, 1},      // unknown window: as asked
      {0, 200, 60, 0},  {1, 200, 60, 1},  {2, 200, 60, 2},
      {1, 100, 40, 2},  // 80x50 does not fit: the largest that does
      {2, 90, 40, 0},   {1, 80, 30, 0},
      {0, 60, 20, 0},   {1, 60, 20, 1},   // nothing fits: as asked, shown in part
  };
  for (const Case& c : cases)
    EXPECT_EQ(ModeThatFits(c.wanted, c.columns, c.rows), c.mode) << c.wanted << " " << c.columns << "x" << c.rows;
}

// 80x25 in a 60x20 window: 19 rows and 60 columns around the cursor, a line saying so; the
// whole screen again once the window is large enough.
TEST(TerminalFace, SmallWindowShowsThePartAroundTheCursor) {
  Screen s;
  for (int i = 1; i <= 24; ++i) s.Write(u"line " + std::u16string(1, char16_t(u'A' + i)) + u"\r\n");
  s.SetCursor(70, 2);
  s.Write(u"far");
  s.SetCursor(0, 24);
  s.Write(u"FS0:\\> ");
  TerminalFace face(-1);
  face.SetWindow(60, 20);
  std::string out = face.Update(s);
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);               // the alternate screen
  EXPECT_EQ(out.find("line B"), std::string::npos);                     // row 0 is above the window
  EXPECT_NE(out.find("\x1b[1;1H\x1b[0;37;40mline H"), std::string::npos) << out;  // row 6 on top
  EXPECT_NE(out.find("\x1b[19;1HFS0:\\> "), std::string::npos) << out;
  EXPECT_EQ(out.find("far"), std::string::npos);                        // column 71 is right of it
  EXPECT_NE(out.find("\x1b[20;1H\x1b[0;7m rows 7-25, cols 1-60 of 80x25 shown; enlarge the window    \x1b[0m"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[19;8H\x1b[?25h"), std::string::npos);        // the cursor after the prompt
  s.Write(u"x");
  std::string next = face.Update(s);
  EXPECT_EQ(next.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(next.find("of 80x25 shown"), std::string::npos);              // the notice stands
  face.SetWindow(200, 60);
  std::string whole = face.Update(s);
  EXPECT_NE(whole.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(whole.find("line B"), std::string::npos);
  EXPECT_NE(whole.find("far"), std::string::npos);
  EXPECT_EQ(whole.find("of 80x25 shown"), std::string::npos);
}

TEST(TerminalFace, LeavingGivesTheTerminalItsScreenBack) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Screen s;
  s.SetAttribute(0x1E);
  s.ShowCursor(false);
  s.Write(u"colour");
  {
    TerminalFace face(fds[1]);
    face.Draw(s);
    EXPECT_STREQ(TerminalFaceExitSequence(), "\x1b[0m\x1b[?25h\x1b[?1049l");
    face.Leave(s);
  }
  close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  close(fds[0]);
  EXPECT_EQ(all.rfind("\x1b[?1049h", 0), 0u);
  EXPECT_EQ(all.substr(all.size() - 18), "\x1b[0m\x1b[?25h\x1b[?1049l");
  EXPECT_STREQ(TerminalFaceExitSequence(), "\x1b[0m\x1b[?25h");
}

}  // namespace
}  // namespace emu
