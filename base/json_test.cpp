#include "base/json.h"

#include <gtest/gtest.h>

namespace tiderun {
namespace {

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
    const char* member;
  } cases[] = {
      {R"({"a":1})", "string"},   {R"({"a":"1"})", "bool"},  {R"({"a":-1})", "uint64"},
      {R"({"a":1.5})", "int64"},  {R"({"a":[1]})", "list"},  {R"({"a":"x"})", "int"},
      {R"({"a":3000000000})", "int"},
  };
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
  EXPECT_FALSE(JsonReader(*array).ok());
  EXPECT_TRUE(JsonReader(Json(nullptr), true).ok());
}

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

std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

std::string Wide(size_t n, std::string_view item) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

TEST(Json, RefusesTextsBeyondTheLimits) {
  const std::string too_deep = "json: nesting deeper than 512 levels";
  const std::string too_many = "json: more than 65536 values";
  struct Case {
    std::string name, text, error;  // empty error: parses
  } cases[] = {
      {"512 levels", Nested(512), ""},
      {"513 levels", Nested(513), too_deep},
      {"50000 levels", Nested(50000), too_deep},
      {"objects count too", Nested(600, "{\"a\":", "}").replace(600 * 5, 0, "1"), too_deep},
      {"mixed, cut short", std::string(200000, '[') + std::string(200000, '{'), too_deep},
      {"brackets in strings do not count", "[\"" + std::string(100000, '[') + "\"]", ""},
      {"escaped quotes stay in the string", "[\"\\\"" + std::string(1000, '[') + "\"]", ""},
      {"65535 values", Wide(65535, "0"), ""},
      {"65536 values", Wide(65536, "0"), too_many},
      {"a million empty arrays", Wide(1 << 20, "[]"), too_many},
      {"commas in strings do not count", "[\"" + std::string(100000, ',') + "\"]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ordered = ParseJson(c.text);
    auto sorted = ParseSortedJson(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(ordered) << ordered.error().text();
      EXPECT_TRUE(sorted);
    } else {
      ASSERT_FALSE(ordered);
      EXPECT_EQ(ordered.error().text(), c.error);
      ASSERT_FALSE(sorted);
      EXPECT_EQ(sorted.error().text(), c.error);
    }
  }
}

TEST(Json, ReadsWhatTheLibraryReadsAndRefusesTheRestWithItsMessage) {
  // Valid texts give the library's own value; malformed ones come back as
  // errors carrying the library's message, with no exception escaping.
  for (std::string text : {"{\"b\":1,\"a\":[true,null,\"x\",-2.5e3]}", "0", "\"s\"", " [ ] ", "{\"a\":{\"b\":{}}}"}) {
    SCOPED_TRACE(text);
    auto ordered = ParseJson(text);
    ASSERT_TRUE(ordered) << ordered.error().text();
    EXPECT_EQ(*ordered, Json::parse(text));
    auto sorted = ParseSortedJson(text);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, nlohmann::json::parse(text));
  }
  for (std::string text : {"", "   ", "{", "{\"a\":}", "[1,]", "{} x", "[] []", "tru", "\"open", "{\"a\" 1}",
                           "[1e999999]"}) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      Json accepted = Json::parse(text);
      FAIL() << "the library accepted " << accepted.dump();
    } catch (const Json::exception& e) {
      expected = e.what();
    }
    auto ordered = ParseJson(text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().text(), expected);
    auto sorted = ParseSortedJson(text);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().text(), expected);
  }
}

TEST(Json, RefusesANulByteAnywhere) {
  using namespace std::string_literals;
  for (const std::string& text : {"{}\0"s, "{\"type\":\"x\"}\0{\"type\":\"y\"}"s, "{} \0garbage"s, "\0"s,
                                  "[\"a\0b\"]"s, "\0{}"s}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto ordered = ParseJson(text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().text(), "json: NUL byte in the text");
    EXPECT_FALSE(ParseSortedJson(text));
  }
  EXPECT_TRUE(ParseJson("{\"a\":\"\\u0000\"}"));  // an escaped NUL is a character like any other
}

}  // namespace
}  // namespace tiderun
