#include "host/tmux/text.h"

#include <gtest/gtest.h>

#include "host/core/process.h"

namespace tiderun::tmux {
namespace {

TEST(TextTest, QuoteForMessage) {
  struct Case {
    std::string in, out;
  };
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
    EXPECT_EQ(QuoteForMessage(c.in), c.out);
  }
}

TEST(TextTest, ShellQuoteSurvivesTheShell) {
  for (std::string word : {std::string(""), std::string("plain"), std::string("it's"),
                           std::string("''"), std::string("$(id) `id` \"x\" \\ ; | & * ?"),
                           std::string("line\nbreak"), std::string("-n")}) {
    EXPECT_EQ(ShellQuote(word).front(), '\'');
    auto run =
        tiderun::Run(Context::Background(),
                     Command{.path = "/bin/sh", .args = {"-c", "printf '%s' " + ShellQuote(word)}});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, word);
  }
  EXPECT_EQ(ShellQuote("a'b"), "'a'\"'\"'b'");
  EXPECT_EQ(ShellQuote(""), "''");
}

}  // namespace
}  // namespace tiderun::tmux
