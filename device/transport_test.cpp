#include "device/transport.h"

#include <gtest/gtest.h>

namespace tiderun::device {
namespace {

TEST(ClientTest, EndpointFromPayloadRelayTable) {
  struct Case {
    const char* r;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
  } cases[] = {
      // The compact form the app writes for wss://HOST/v1/host.
      {"relay.example.net", true, true, "relay.example.net", "443"},
      {"relay.example.net:8443", true, true, "relay.example.net", "8443"},
      // URLs as configured.
      {"ws://127.0.0.1:8780/v1/host", true, false, "127.0.0.1", "8780"},
      {"wss://relay.example.net/custom/path", true, true, "relay.example.net", "443"},
      {"ws://[::1]:9000/v1/host", true, false, "::1", "9000"},
      {"WS://host", true, false, "host", "80"},
      {"ftp://host/v1/host", false, false, "", ""},
      {"ws://user:pw@host/v1/host", false, false, "", ""},
      {"ws://host:port/v1/host", false, false, "", ""},
      {"ws:///v1/host", false, false, "", ""},
      {"", false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto e = EndpointFromPayloadRelay(c.r);
    ASSERT_EQ(e.has_value(), c.ok) << c.r;
    if (!c.ok) continue;
    EXPECT_EQ(e->tls, c.tls) << c.r;
    EXPECT_EQ(e->host, c.host) << c.r;
    EXPECT_EQ(e->port, c.port) << c.r;
  }
}

TEST(ClientTest, RelayUrlErrorsNameTheFaultAndNeverTheUrl) {
  const struct {
    const char* url;
    const char* text;
  } cases[] = {
      {"ftp://secret-host", "invalid relay URL: the scheme must be ws, wss, http or https"},
      {"secret-host/v1/host", "invalid relay URL: missing scheme"},
      {"wss://user:secret@relay.example.net/v1/host", "invalid relay URL: user information is not allowed"},
      {"ws://secret-host:12x/v1/host", "invalid relay URL: invalid port after host"},
      {"ws://[secret-host/v1/host", "invalid relay URL: missing ] in host"},
      {"ws:///v1/host?token=secret", "invalid relay URL: missing host"},
  };
  for (const auto& c : cases) {
    auto e = ParseRelayUrl(c.url);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().text(), c.text) << c.url;
    EXPECT_EQ(e.error().text().find("secret"), std::string::npos) << c.url;
  }
}

TEST(ClientTest, ParsePairingPayload) {
  auto p = ParsePairingPayload(
      R"({"c":"secret","e":1765700000000,"h":"5b0c8f4e3c1a4e559a7d2f6b1c9d0e11","k":"key","n":"mac",)"
      R"("o":"offer","r":"relay.example.net","t":"lf1"})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->relay, "relay.example.net");
  EXPECT_EQ(p->host_id, "5b0c8f4e3c1a4e559a7d2f6b1c9d0e11");
  EXPECT_EQ(p->offer_id, "offer");
  EXPECT_EQ(p->claim_secret, "secret");
  EXPECT_EQ(p->expires_at_ms, 1765700000000);
  EXPECT_EQ(p->e2ee_key, "key");
  EXPECT_EQ(p->host_name, "mac");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "invalid pairing payload: unknown format \"\""},
      {R"({"t":"lf2","r":"x","o":"o","c":"c"})", "invalid pairing payload: unknown format \"lf2\""},
      {R"({"t":"lf1","o":"o","c":"c"})", "invalid pairing payload: no relay"},
      {R"({"t":"lf1","r":"x","c":"c"})", "invalid pairing payload: no offer"},
      {"[]", "invalid pairing payload: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = ParsePairingPayload(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(ParsePairingPayload(R"({"t":"lf1","r":"x","o":"o","c":"c","e":"soon"})"));
}

TEST(ClientTest, HttpReplyReason) {
  EXPECT_EQ((HttpReply{404, R"({"error":"pairing offer not found"})"}.Reason()), "pairing offer not found");
  EXPECT_EQ((HttpReply{502, "  bad gateway \n"}.Reason()), "bad gateway");
  EXPECT_EQ((HttpReply{502, ""}.Reason()), "HTTP 502");
}

}  // namespace
}  // namespace tiderun::device
