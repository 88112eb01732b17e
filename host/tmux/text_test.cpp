#include "host/tmux/text.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace tiderun::tmux {
namespace {

TEST(TextTest, ShellQuoteSurvivesTheShell) {
  for (std::string word : {std::string(""), std::string("plain"), std::string("it's"),
                           std::string("''"), std::string("$(id) `id` \"x\" \\ ; | & * ?"),
                           std::string("line\nbreak"), std::string("-n")}) {
    EXPECT_EQ(ShellQuote(word).front(), '\'');
    // The format '%s' adds no newline and leaves backslashes in the word alone, so the output must
    // equal it exactly.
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
