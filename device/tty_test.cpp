// The local terminal's side of a watch: a native view's output loses the
// attached client's queries (the computer answers them), a plain stream's
// its screen switches (the watch keeps its own screen), whole or split across
// writes, and everything else passes unchanged.
#include "device/tty.h"

#include <gtest/gtest.h>

namespace tiderun::device {
namespace {

TEST(QueryFilter, TakesOutQueriesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain text\r\n", "plain text\r\n"},
      {"a\x1b[cb", "ab"},
      {"\x1b[0c\x1b[>c\x1b[>0c\x1b[=c", ""},
      {"\x1b[>q\x1b[5n\x1b[6n\x1b[?6n", ""},
      // What tmux writes when it attaches: only the two queries go.
      {"\x1b[1;24r\x1b[>c\x1b[>q\x1b[1;1H\x1b[?25l", "\x1b[1;24r\x1b[1;1H\x1b[?25l"},
      // Not queries: attributes, cursor style, other reports, other escapes.
      {"\x1b[1;31mred\x1b[0m\x1b[2 q\x1b[?1049h\x1b[3n", "\x1b[1;31mred\x1b[0m\x1b[2 q\x1b[?1049h\x1b[3n"},
      {"\x1b" "7\x1b" "8\x1b]0;title\x07", "\x1b" "7\x1b" "8\x1b]0;title\x07"},
  };
  for (const auto& c : cases) {
    QueryFilter filter;
    EXPECT_EQ(filter.Filter(c.in), c.out) << c.in;
  }
}

TEST(QueryFilter, HoldsASequenceSplitAcrossWrites) {
  QueryFilter filter;
  EXPECT_EQ(filter.Filter("one\x1b"), "one");
  EXPECT_EQ(filter.Filter("[>"), "");
  EXPECT_EQ(filter.Filter("cTWO\x1b["), "TWO");
  EXPECT_EQ(filter.Filter("1mthree"), "\x1b[1mthree");
  // A sequence that never ends is given up on rather than held for ever.
  std::string endless = "\x1b[" + std::string(100, '1');
  EXPECT_EQ(filter.Filter(endless), endless);
  EXPECT_EQ(filter.Filter("x"), "x");
}

TEST(ScreenSwitchFilter, KeepsTheWatchOnItsOwnScreen) {
  struct Case {
    const char* in;
    const char* out;
    bool left;
  };
  const Case cases[] = {
      {"plain\x1b[1;31mtext\x1b[0m\r\n", "plain\x1b[1;31mtext\x1b[0m\r\n", false},
      // Entering the alternate screen clears; leaving it is dropped and noted.
      {"a\x1b[?1049hb", "a\x1b[2Jb", false},
      {"\x1b[?1047h\x1b[?47h", "\x1b[2J\x1b[2J", false},
      {"vim\x1b[?1049l$ ", "vim$ ", true},
      {"\x1b[?47l", "", true},
      {"\x1b[?1047l", "", true},
      // Other modes of the same sequence stay.
      {"\x1b[?1049;1000h", "\x1b[2J\x1b[?1000h", false},
      {"\x1b[?25;1049;1006l", "\x1b[?25;1006l", true},
      // Not screen switches: other private modes, public modes, the mode
      // report, a longer number.
      {"\x1b[?1000h\x1b[?25l\x1b[4h\x1b[47h\x1b[?1049$p\x1b[?10490h",
       "\x1b[?1000h\x1b[?25l\x1b[4h\x1b[47h\x1b[?1049$p\x1b[?10490h", false},
  };
  for (const auto& c : cases) {
    ScreenSwitchFilter filter;
    EXPECT_EQ(filter.Filter(c.in), c.out) << c.in;
    EXPECT_EQ(filter.TakeLeft(), c.left) << c.in;
    EXPECT_FALSE(filter.TakeLeft()) << c.in;
  }
}

TEST(ScreenSwitchFilter, HoldsASwitchSplitAcrossWrites) {
  ScreenSwitchFilter filter;
  EXPECT_EQ(filter.Filter("end\x1b[?10"), "end");
  EXPECT_FALSE(filter.TakeLeft());
  EXPECT_EQ(filter.Filter("49l$ "), "$ ");
  EXPECT_TRUE(filter.TakeLeft());
  EXPECT_EQ(filter.Filter("\x1b"), "");
  EXPECT_EQ(filter.Filter("[?1049h"), "\x1b[2J");
  // A reset forgets a held sequence and a leaving not yet taken.
  EXPECT_EQ(filter.Filter("x\x1b[?1049l\x1b[?10"), "x");
  filter.Clear();
  EXPECT_FALSE(filter.TakeLeft());
  EXPECT_EQ(filter.Filter("y"), "y");
}

}  // namespace
}  // namespace tiderun::device
