#include "host/model/names.h"

#include <gtest/gtest.h>

namespace tiderun::model {
namespace {

// Repeats whole strings, not single bytes: 48 copies of a three-byte character make 144 bytes,
// which shows that the limit counts code points.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NormalizeDisplayName, Table) {
  struct Case {
    std::string name;
    std::string input;
    const ErrorKind* error;  // null: accepted
    std::string want;
  } cases[] = {
      {"plain", "Build", nullptr, "Build"},
      {"trimmed ends, inner spaces kept", "  a  b \t", nullptr, "a  b"},
      {"unicode spaces trimmed", "\u3000\u00a0名字\u2003", nullptr, "名字"},
      {"ends with tab and line feed trimmed", "\tlogs\n", nullptr, "logs"},
      {"48 Chinese characters", Repeat("终", 48), nullptr, Repeat("终", 48)},
      {"only spaces", "   \u3000 ", &kNameEmptyKind, ""},
      {"empty", "", &kNameEmptyKind, ""},
      {"49 Chinese characters", Repeat("终", 49), &kNameTooLongKind, ""},
      {"49 invalid bytes count one each", std::string(49, '\xff'), &kNameTooLongKind, ""},
      {"inner tab", "a\tb", &kNameControlKind, ""},
      {"inner line feed", "a\nb", &kNameControlKind, ""},
      {"DEL", "a\x7f", &kNameControlKind, ""},
      {"C1 control", "a\u0085b", &kNameControlKind, ""},
      {"invalid byte is not a control", "a\xff", nullptr, "a\xff"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDisplayName(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.error)) << c.name << ": " << got.error().text();
    }
  }
  EXPECT_EQ(NormalizeDisplayName("").error().text(), "终端名称不能为空");
  EXPECT_EQ(NormalizeDisplayName(Repeat("x", 49)).error().text(), "终端名称最多 48 个字符");
  EXPECT_EQ(NormalizeDisplayName("a\tb").error().text(), "终端名称不能包含控制字符");
}

}  // namespace
}  // namespace tiderun::model
