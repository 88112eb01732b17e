/*
 * Checks the texts of session notifications and the table behind the theme choice. The
 * notification rows run kind, session name and agent name through one call and compare the whole
 * result, and Pieces then tries the name and label steps alone. The theme test goes from raw value
 * to theme and back, and on to title and scheme.
 */
#include <gtest/gtest.h>

#include "kit/notification_copy.h"
#include "kit/theme.h"

namespace tiderun::kit {
namespace {

TEST(NotificationCopy, TitlesAndBodies) {
  struct Case {
    const char* kind;
    const char* name;
    const char* agent;
    std::optional<NotificationText> text;
  };
  // Names lose white space at both ends, the ideographic space U+3000 included, but keep it
  // inside, as "a b" shows. The agent ignores letter case and outer spaces yet must match as a
  // whole: "  CODEX  " gives Codex, while "codexx" and an empty text give Claude. The kind must
  // match exactly; otherwise there is no notification.
  const Case cases[] = {
      {"completed", "   ", "  CODEX  ",
       NotificationText{"终端会话 已完成", "Codex 结束了本轮任务。"}},
      {"input_required", " build\n", "claude",
       NotificationText{"build 等待你的操作", "Claude 需要你的选择或回答。"}},
      {"failed",
       "\xe3\x80\x80"
       "部署\t",
       "", NotificationText{"部署 异常结束", "Claude 的运行意外中断。"}},
      {"permission_required", "a b", "codexx",
       NotificationText{"a b 请求权限", "Claude 需要你在终端中确认一项操作。"}},
      {"Completed", "x", "codex", std::nullopt},
      {"started", "x", "codex", std::nullopt},
      {"", "x", "codex", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotificationCopy::notification(c.kind, c.name, c.agent), c.text) << c.kind;
  }
}

TEST(NotificationCopy, Pieces) {
  EXPECT_EQ(NotificationCopy::fallbackSessionName(), "终端会话");
  EXPECT_EQ(NotificationCopy::normalizedSessionName("\r\n"), "终端会话");
  EXPECT_EQ(NotificationCopy::normalizedSessionName(" 我的 会话 "), "我的 会话");
  EXPECT_EQ(NotificationCopy::agentLabel("Codex"), "Codex");
  EXPECT_EQ(NotificationCopy::agentLabel(""), "Claude");
}

TEST(AppThemePreference, Cases) {
  const auto& all = AppThemePreference::allCases();
  // Stops the test on a wrong size, before the entries are indexed.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], AppThemePreference::system);
  EXPECT_EQ(all[1], AppThemePreference::light);
  EXPECT_EQ(all[2], AppThemePreference::dark);

  struct Case {
    const char* raw;
    const char* title;
    std::optional<AppThemePreference::ColorScheme> scheme;
  };
  for (auto c : {Case{"system", "跟随系统", std::nullopt},
                 Case{"light", "浅色", AppThemePreference::ColorScheme::light},
                 Case{"dark", "深色", AppThemePreference::ColorScheme::dark}}) {
    auto theme = AppThemePreference::fromRawValue(c.raw);
    ASSERT_TRUE(theme) << c.raw;
    EXPECT_EQ(theme->rawValue(), c.raw);
    EXPECT_EQ(theme->title(), c.title);
    EXPECT_EQ(theme->colorScheme(), c.scheme);
  }
  // Raw values are matched with their letter case, and an empty text is not taken as system.
  for (const char* raw : {"Dark", "LIGHT", "", "auto"}) {
    EXPECT_FALSE(AppThemePreference::fromRawValue(raw)) << raw;
  }
}

}  // namespace
}  // namespace tiderun::kit
