/*
 * Table tests for the control-mode parsers. Each row holds an input with the expected bytes or
 * error text, and SCOPED_TRACE names the failing row. The strict decoder is tested both alone and
 * through ParseOutputLine, so its errors are also seen passing through unchanged; the lenient
 * decoder has its own table without an error column.
 */
#include "host/tmux/control.h"

#include <gtest/gtest.h>

namespace tiderun::tmux {
namespace {

struct OutputCase {
  const char* name;
  std::string line;
  bool is_output;
  std::string pane;
  std::string data;
  std::string error;  // empty: success
};

TEST(ParseOutputLineTest, Table) {
  // Backslashes are doubled by C++, so "a\\134b" is the text a\134b, and octal 134 is 92, the
  // backslash. Offsets in the errors count from the start of the data, not of the line: "abc\9"
  // fails at byte 3.
  const OutputCase cases[] = {
      {"plain", "%output %1 hello", true, "%1", "hello", ""},
      {"escapes", "%output %1 a\\134b", true, "%1", "a\\b", ""},
      {"esc byte", "%output %12 \\033[0m", true, "%12", "\x1b[0m", ""},
      {"double backslash", "%output %1 x\\\\y", true, "%1", "x\\y", ""},
      {"crlf stripped", "%output %1 ab\r\n", true, "%1", "ab", ""},
      {"lf stripped", "%output %1 ab\n", true, "%1", "ab", ""},
      {"empty data", "%output %1 ", true, "%1", "", ""},
      {"raw utf8 and del", "%output %1 \xe4\xb8\xad\x7f", true, "%1", "\xe4\xb8\xad\x7f", ""},
      {"space in data", "%output %1 a b  c", true, "%1", "a b  c", ""},
      {"no data", "%output %1", true, "", "", "malformed tmux %output line"},
      {"empty pane", "%output  data", true, "", "", "malformed tmux %output line"},
      {"trailing backslash", "%output %1 ab\\", true, "", "", "trailing backslash in tmux %output"},
      {"bad escape", "%output %1 \\08", true, "", "", "unsupported tmux escape at byte 0"},
      {"bad escape later", "%output %1 abc\\9", true, "", "", "unsupported tmux escape at byte 3"},
      {"short escape", "%output %1 ab\\01", true, "", "", "unsupported tmux escape at byte 2"},
      {"not output", "%begin 1 2 1", false, "", "", ""},
      {"prefix of keyword", "%outputx %1 a", false, "", "", ""},
      {"too short", "%output", false, "", "", ""},
      {"empty", "", false, "", "", ""},
      {"ordinary text", "hello world", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOutputLine(c.line);
    // A failed result holds no value, so the row ends here and its is_output, pane and data
    // columns are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->is_output, c.is_output);
    EXPECT_EQ(got->pane, c.pane);
    EXPECT_EQ(got->data, c.data);
  }
}

// The NUL row builds its expected string with an explicit length, because a literal would end at
// the zero byte. "\777" is 511, which leaves 255 in the low 8 bits.
TEST(UnescapeOutputTest, Table) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"", "", ""},
      {"abc", "abc", ""},
      {"\\000", std::string(1, '\0'), ""},
      {"\\377", "\xff", ""},
      {"\\777", "\xff", ""},  // kept to the low 8 bits
      {"\\015\\012", "\r\n", ""},
      {"\\\\\\\\", "\\\\", ""},
      {"\\", "", "trailing backslash in tmux %output"},
      {"a\\x", "", "unsupported tmux escape at byte 1"},
      {"\\12", "", "unsupported tmux escape at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = UnescapeOutput(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.out);
    }
  }
}

// The last four rows hold a backslash that starts no valid escape, at the end or before other
// text. UnescapeOutput would reject them, while here they must come back byte for byte.
TEST(UnescapeCommandOutputTest, LenientTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a\\134b", "a\\b"},
      {"\\033[1m", "\x1b[1m"},
      {"\\\\", "\\"},
      {"tail\\", "tail\\"},
      {"\\x41", "\\x41"},
      {"\\12", "\\12"},
      {"C:\\path", "C:\\path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeCommandOutput(c.in), c.out);
  }
}

}  // namespace
}  // namespace tiderun::tmux
