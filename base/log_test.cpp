#include "base/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace tiderun {
namespace {

TEST(Log, OutsideTextCannotBreakOrForgeALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text stays", "plain text stays"},
      {"tool=Bash\n2026/12/14 04:35:02 app is gone, stopping host",
       "tool=Bash\\n2026/12/14 04:35:02 app is gone, stopping host"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
      {"c1 \xc2\x85 next line, \xc2\x9b csi", "c1 \\xc2\\x85 next line, \\xc2\\x9b csi"},
      {"中文 \xc2\xa0 nbsp stays, broken \xff stays", "中文 \xc2\xa0 nbsp stays, broken \xff stays"},
  };
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLogText(c.in), c.want);
    Logf("cwd=%s", c.in.c_str());
  }
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    // The date-and-time prefix is 20 bytes.
    ASSERT_GT(lines[i].size(), 20u);
    std::string logged = lines[i].substr(20);
    // Logf stops at the NUL, as printf does.
    std::string want = "cwd=" + EscapeLogText(cases[i].in.c_str());
    EXPECT_EQ(logged, want);
    EXPECT_EQ(logged.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tiderun
