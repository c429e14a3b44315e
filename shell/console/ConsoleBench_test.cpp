/*
 * Runs the ConsoleBench image in the test machine with scripted keys and compares one row of the
 * final screen with the expected text, covering scroll-back paging and in-line editing.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emu/vm/TestMachine.h"

namespace {

std::vector<std::string> ScreenRows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// row counts from 0 at the top of the screen.
struct PagingCase {
  const char* keys;
  int row;
  const char* text;
};

// Typed at the bench prompt: output, then the scroll-back keys.
TEST(ConsoleBench, PageUpShowsOlderOutputAndAnyOtherKeyComesBack) {
  const PagingCase cases[] = {
      {"lines 100\n{pgup}", 12, "line 77"},
      {"lines 100\n{pgup}", 24, "line 89"},
      {"lines 100\n{pgup}{pgdn}", 23, "line 100"},
      {"lines 100\n{pgup}{pgup}ab", 24, "bench> ab"},
      {"hello {left}{left}{left}XY\nexit\n", 1, "[helXYlo ]"},
  };
  for (const PagingCase& c : cases) {
    SCOPED_TRACE(c.keys);
    emu::VmOptions o;
    o.image = "ConsoleBench";
    o.keysGiven = true;
    o.keys = c.keys;
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    std::vector<std::string> rows = ScreenRows(r.screenText);
    // Stops here rather than index past the last row.
    ASSERT_GT(rows.size(), size_t(c.row));
    EXPECT_EQ(rows[c.row], c.text) << r.screenText;
  }
}

}  // namespace
