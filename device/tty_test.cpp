// The local terminal's side of a native view: the attached client's queries
// are taken out of its output (the computer answers them), whole or split
// across writes, and everything else passes unchanged.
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

}  // namespace
}  // namespace tiderun::device
