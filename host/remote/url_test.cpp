#include "host/remote/url.h"

#include <gtest/gtest.h>

namespace tiderun::remote {
namespace {

TEST(URL, Parts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* host;
    const char* hostname;
    const char* port;
    const char* request_uri;
    const char* cleaned;
  } cases[] = {
      {"ws://relay.example:8080/v1/host?x=1#f", "ws", "", "relay.example:8080", "relay.example",
       "8080", "/v1/host?x=1", "ws://relay.example:8080/v1/host"},
      {"WSS://user:secret@relay.example/v1", "wss", "user:secret", "relay.example",
       "relay.example", "", "/v1", "wss://relay.example/v1"},
      {"ws://[::1]:9000", "ws", "", "[::1]:9000", "::1", "9000", "/", "ws://[::1]:9000"},
      {"ws://127.0.0.1", "ws", "", "127.0.0.1", "127.0.0.1", "", "/", "ws://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user_info, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
    EXPECT_EQ(u->Cleaned(), c.cleaned);
  }
}

TEST(URL, RefusedWithoutRepeatingTheText) {
  const char* bad[] = {"ws://user:hunter2@host:port/", "ws://a b", "ws://x\n", "://x",
                       "ws://h:99999", "ws://[::1"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto u = ParseURL(text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text().find("hunter2"), std::string::npos);
  }
}

TEST(URL, EscapeUrlPathSegment) {
  EXPECT_EQ(EscapeUrlPathSegment("abc-._~"), "abc-._~");
  EXPECT_EQ(EscapeUrlPathSegment("a/b c?%"), "a%2Fb%20c%3F%25");
  EXPECT_EQ(EscapeUrlPathSegment("id@x:1"), "id@x:1");
}

}  // namespace
}  // namespace tiderun::remote
