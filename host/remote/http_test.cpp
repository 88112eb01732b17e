// The relay HTTP step (HostRequest) against a scripted HTTP server on
// 127.0.0.1: headers, bodies, reply decoding, failure reasons, the reply
// bound, proxies ignored, and https with a test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "host/remote/supervisor.h"
#include "host/remote/test_server.h"
#include "host/remote/url.h"
#include "testing/env.h"

namespace tiderun::remote {
namespace {

using namespace std::chrono_literals;
using remote::testing::ScriptedServer;
using remote::testing::ServerConn;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

struct Seen {
  std::string request_line, authorization, host_id, accept, content_type, body;
};

// Answers each request on a connection (keep-alive) with what `reply` gives
// for its request line.
class HttpServer {
 public:
  using Reply = std::function<std::string(const Seen&)>;
  explicit HttpServer(Reply reply, ScriptedServer::Options options = {})
      : reply_(std::move(reply)),
        server_([this](ServerConn& c) { Serve(c); }, std::move(options)) {}

  std::string ws_url() const { return server_.url("/v1/host?ignored=1"); }
  int port() const { return server_.port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int accepted() const { return server_.accepted(); }

 private:
  void Serve(ServerConn& c) {
    while (c.ReadRequest(10s)) {
      Seen s{c.request_line(), c.Header("authorization"), c.Header("x-tiderun-host-id"),
             c.Header("accept"), c.Header("content-type"), ""};
      if (auto n = c.Header("content-length"); !n.empty() && n != "0") {
        auto body = c.ReadBytes(std::stoul(n));
        if (!body) return;
        s.body = *body;
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      if (!c.SendRaw(reply_(s))) return;
    }
  }
  Reply reply_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  ScriptedServer server_;
};

std::string Respond(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\n\r\n" + body;
}

Supervisor Make(const std::string& url) {
  return Supervisor(SupervisorOptions{.host_id = "host/1",
                                      .version = "0.1.13",
                                      .config = {.URL = url, .PublicURL = url, .Token = kToken},
                                      .enabled = true});
}

TEST(RelayHttp, RequestsAndReplies) {
  HttpServer server([](const Seen& s) {
    if (s.request_line.starts_with("POST /v1/pairing/offers ")) {
      return Respond("201 Created", R"({"offerId":"o1","claimSecret":"c","expiresAtMs":5})");
    }
    if (s.request_line.starts_with("GET /v1/devices ")) return Respond("200 OK", R"({"devices":[]})");
    if (s.request_line.find("/revoke") != std::string::npos) return Respond("204 No Content", "");
    if (s.request_line.find("/claims") != std::string::npos) {
      return Respond("404 Not Found", R"({"error":"offer not found"})");
    }
    if (s.request_line.find("/decision") != std::string::npos) return Respond("502 Bad Gateway", "");
    return Respond("500 Internal Server Error", "  database is down \n");
  });
  auto sup = Make(server.ws_url());
  auto ctx = Context::Background().WithTimeout(10s);

  Json offer;
  Json body = Json::object({{"hostId", "host/1"}});
  ASSERT_TRUE(sup.HostRequest(ctx, "POST", "/v1/pairing/offers", &body, &offer));
  EXPECT_EQ(offer["offerId"], "o1");
  Json devices;
  ASSERT_TRUE(sup.HostRequest(ctx, "GET", "/v1/devices", nullptr, &devices));
  EXPECT_EQ(devices, Json::object({{"devices", Json::array()}}));
  ASSERT_TRUE(sup.HostRequest(ctx, "POST", "/v1/devices/" + remote::EscapeUrlPathSegment("d/1") + "/revoke",
                              nullptr, nullptr));

  struct Case {
    std::string path;
    std::string error;
  } failures[] = {
      {"/v1/pairing/offers/o1/claims", "relay request failed: offer not found"},
      {"/v1/pairing/offers/o1/decision", "relay request failed: 502 Bad Gateway"},
      {"/v1/other", "relay request failed: database is down"},
  };
  for (const auto& f : failures) {
    Json reply;
    auto st = sup.HostRequest(ctx, f.path.find("decision") != std::string::npos ? "POST" : "GET",
                              f.path, nullptr, &reply);
    ASSERT_FALSE(st) << f.path;
    EXPECT_EQ(st.error().text(), f.error);
  }

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].request_line, "POST /v1/pairing/offers HTTP/1.1");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].host_id, "host/1");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"hostId":"host/1"})");
  EXPECT_EQ(seen[1].request_line, "GET /v1/devices HTTP/1.1");
  EXPECT_EQ(seen[1].content_type, "");
  EXPECT_EQ(seen[2].request_line, "POST /v1/devices/d%2F1/revoke HTTP/1.1");
  EXPECT_EQ(seen[2].content_type, "");
  // Idle connections are reused.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(RelayHttp, ReplyIsCutAtOneMebibyte) {
  std::string big = "{\"pad\":\"" + std::string(kMaxReplyBytes, 'a') + "\"}";
  HttpServer server([&](const Seen&) { return Respond("200 OK", big); });
  auto sup = Make(server.ws_url());
  Json reply;
  auto st = sup.HostRequest(Context::Background().WithTimeout(10s), "GET", "/v1/devices", nullptr,
                            &reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("decode relay response: ", 0), 0u) << st.error().text();

  std::string fits = "{\"pad\":\"" + std::string(kMaxReplyBytes - 10, 'a') + "\"}";
  HttpServer exact([&](const Seen&) { return Respond("200 OK", fits); });
  auto sup2 = Make(exact.ws_url());
  EXPECT_TRUE(sup2.HostRequest(Context::Background().WithTimeout(10s), "GET", "/v1/devices",
                               nullptr, &reply));
}

TEST(RelayHttp, NotConfiguredAndProxyIgnored) {
  Supervisor off(SupervisorOptions{.host_id = "h"});
  auto st = off.HostRequest(Context::Background(), "GET", "/v1/devices", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "relay is not configured");

  // A proxy in the environment is not used: the request reaches the relay.
  HttpServer server([](const Seen&) { return Respond("200 OK", "{}"); });
  tiderun::testing::ScopedEnv proxy{{"http_proxy", "http://127.0.0.1:1"},
                                    {"ALL_PROXY", "http://127.0.0.1:1"}};
  auto sup = Make(server.ws_url());
  auto ok = sup.HostRequest(Context::Background().WithTimeout(10s), "GET", "/v1/devices", nullptr,
                            nullptr);
  proxy.Restore();
  EXPECT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(RelayHttp, HttpsForWss) {
  TempDir dir;
  auto certs = remote::testing::MakeTestCerts(dir.path());
  ASSERT_TRUE(certs);
  tiderun::testing::ScopedEnv trust{{"SSL_CERT_FILE", certs->ca_file.c_str()}};
  HttpServer server([](const Seen&) { return Respond("200 OK", R"({"devices":[1]})"); },
                    {.tls = certs});
  auto sup = Make("wss://localhost:" + std::to_string(server.port()) + "/v1/host");
  Json reply;
  auto st = sup.HostRequest(Context::Background().WithTimeout(10s), "GET", "/v1/devices", nullptr,
                            &reply);
  trust.Restore();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(reply["devices"][0], 1);
}

}  // namespace
}  // namespace tiderun::remote
