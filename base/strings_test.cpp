/*
 * Checks QuoteText and ToValidUTF8 with tables of input and expected output, centred on control
 * characters and malformed UTF-8.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace tiderun {
namespace {

TEST(QuoteText, EscapesControlsAndBrokenUtf8) {
  struct Case {
    std::string in, out;
  };
  // The input holding a zero byte is built with an explicit length, since a plain literal would
  // end there. Invalid bytes are escaped one by one, while a valid C1 character is escaped as a
  // code point.
  for (const auto& c : std::vector<Case>{
           {"", R"("")"},
           {"tmux next-3.4", R"("tmux next-3.4")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"x\ty\nz\r", R"("x\ty\nz\r")"},
           {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
           {"版本 ü", "\"版本 ü\""},
           {"\xff\xc3", R"("\xff\xc3")"},
           {"\xc2\x85", R"("\u0085")"},
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
       }) {
    EXPECT_EQ(QuoteText(c.in), c.out);
  }
}

TEST(Strings, ToValidUTF8ReplacesWhatIsNotUTF8) {
  struct {
    std::string in, out;
  } cases[] = {
      {"/w/plain", "/w/plain"},
      {"/w/版本 ü 😀", "/w/版本 ü 😀"},
      {"/w/\xff", "/w/\uFFFD"},
      {"/w/\xc3", "/w/\uFFFD"},
      {"/w/\xc0\xaf", "/w/\uFFFD\uFFFD"},  // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
  };
  // Each bad byte gets its own U+FFFD, so the two-byte overlong form yields two.
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tiderun
