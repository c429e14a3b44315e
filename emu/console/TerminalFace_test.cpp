#include "emu/console/TerminalFace.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace emu
