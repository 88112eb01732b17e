#include "host/core/json.h"

#include <gtest/gtest.h>

namespace tiderun {
namespace {

// The object holds the wanted key twice, and the other-case spelling comes first, so a reader that
// stopped at the first match would yield "a". Each variable starts with a value that differs from
// the expected one, except `gone`, whose starting "kept" has to survive.
TEST(JsonReader, MatchesKeysInAnyCaseAndIgnoresUnknown) {
  auto j = ParseJson(R"({"SESSIONID":"a","sessionId":"exact","Confirmed":true,"extra":[1],
                          "Version":7,"Items":["x","y"],"gone":null})");
  ASSERT_TRUE(j);
  std::string id, gone = "kept";
  bool confirmed = false;
  uint64_t version = 0;
  std::vector<std::string> items;
  JsonReader r(*j);
  r.String("sessionId", id).Bool("confirmed", confirmed).Uint64("version", version);
  r.StringList("items", items).String("gone", gone);
  ASSERT_TRUE(r.ok()) << r.status().error().text();
  EXPECT_EQ(id, "exact");  // an exact match wins over one in another case
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(gone, "kept");  // null leaves the zero value alone
}

TEST(JsonReader, RefusesWrongTypes) {
  struct Case {
    const char* json;
    // Selects which reader method is tried on key "a" in the loop below.
    const char* member;
  } cases[] = {
      {R"({"a":1})", "string"},   {R"({"a":"1"})", "bool"},  {R"({"a":-1})", "uint64"},
      {R"({"a":1.5})", "int64"},  {R"({"a":[1]})", "list"},  {R"({"a":"x"})", "int"},
      {R"({"a":3000000000})", "int"},
  };
  // Each row has valid JSON, so ParseJson succeeds and the refusal must come from the reader.
  // Besides plain type mismatches there are range cases: -1 has no unsigned value, 1.5 is not
  // whole, and 3000000000 exceeds the 2147483647 that a 32-bit int can hold.
  for (const auto& c : cases) {
    auto j = ParseJson(c.json);
    ASSERT_TRUE(j);
    JsonReader r(*j);
    std::string s;
    bool b;
    uint64_t u;
    int64_t i;
    int small;
    std::vector<std::string> list;
    std::string member = c.member;
    if (member == "string") r.String("a", s);
    if (member == "bool") r.Bool("a", b);
    if (member == "uint64") r.Uint64("a", u);
    if (member == "int64") r.Int64("a", i);
    if (member == "list") r.StringList("a", list);
    if (member == "int") r.Int("a", small);
    EXPECT_FALSE(r.ok()) << c.json << " as " << c.member;
  }
  auto array = ParseJson("[1]");
  // A reader needs an object, so an array fails before a member is asked for. With the second
  // argument true, a null is accepted in its place.
  EXPECT_FALSE(JsonReader(*array).ok());
  EXPECT_TRUE(JsonReader(Json(nullptr), true).ok());
}

// "zeta" stays ahead of "alpha" because Json keeps insertion order, and the empty string leaves no
// key behind. The lone byte 0xff is not valid UTF-8 and is written as the three bytes of U+FFFD.
TEST(Json, KeepsDeclaredOrderAndReplacesInvalidUtf8) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = 2;
  PutIfNotEmpty(j, "empty", "");
  PutIfNotEmpty(j, "full", "x");
  EXPECT_EQ(DumpJson(j), R"({"zeta":1,"alpha":2,"full":"x"})");
  EXPECT_EQ(DumpJson(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_FALSE(ParseJson("{\"a\":1} x"));
}

}  // namespace
}  // namespace tiderun
