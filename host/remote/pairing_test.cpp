// The relay's pairing endpoints through a real HTTP exchange with a scripted
// server on a loopback port.
#include "host/remote/pairing.h"

#include <gtest/gtest.h>

#include "host/remote/relay_testing.h"

namespace tiderun::remote {
namespace {

using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::LoopbackRelayHttp;
using testing::ScriptedRelay;

// Expected back in the authorization header as "Bearer " followed by this text.
constexpr char kToken[] = "token-0123456789abcdefghijkl";
constexpr char kHostID[] = "host-1";

// Letters, digits and - _ . ~ pass through; the other characters tried become % and two upper-case
// hex digits, including % itself, so an id that already contains one is not misread. The last
// input consists of unescaped characters only and stays as it is.
TEST(RelayHttpTest, PathSegmentsAreEscaped) {
  EXPECT_EQ(EscapePathSegment("off-er_1.2~"), "off-er_1.2~");
  EXPECT_EQ(EscapePathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(EscapePathSegment("a b?c#d%"), "a%20b%3Fc%23d%25");
  EXPECT_EQ(EscapePathSegment(".."), "..");
}

// Member order matters: the server must be running before http can take its URL, and relay shares
// http. Destruction runs in reverse, so the server outlives its clients.
struct RelayFixture {
  explicit RelayFixture(ScriptedRelay::Script script)
      : server(std::move(script)),
        http(std::make_shared<LoopbackRelayHttp>(server.url(), kToken, kHostID)),
        relay(http) {}
  ScriptedRelay server;
  std::shared_ptr<LoopbackRelayHttp> http;
  PairingRelay relay;
  Context ctx = Context::Background();
};

// Walks through all five relay calls against one server, checking first the decoded records and
// then the requests the server recorded.
TEST(PairingRelayTest, RequestsCarryTheHostsCredentials) {
  RelayFixture f([](const ScriptedRequest& req) -> ScriptedReply {
    if (req.path == "/v1/pairing/offers") {
      // The unknown member "extra" must be ignored rather than fail the decoding.
      return {201, "Created",
              R"({"offerId":"o/1","claimSecret":"cs-secret","expiresAtMs":1700000000000,"extra":1})"};
    }
    // The script sees the path still escaped, so the offer id "o/1" is matched in its encoded
    // form.
    if (req.path == "/v1/pairing/offers/o%2F1/claims") {
      // The second claim spells its key CLAIMID and leaves out several members, which exercises
      // case-insensitive keys and defaults.
      return {200, "OK",
              R"({"claims":[{"claimId":"c1","deviceName":"Pixel","devicePublicKey":"cGs=",)"
              R"("publicKeyHash":"h1","claimedAtMs":5,"e2ee":"v1"},)"
              R"({"CLAIMID":"c2","deviceName":"Old phone","claimedAtMs":6}]})"};
    }
    if (req.path == "/v1/devices") {
      // The first device has an explicit revokedAtMs of 0, the second a real value and no hostId
      // or publicKey.
      return {200, "OK",
              R"({"devices":[{"deviceId":"d1","hostId":"host-1","name":"Pixel","publicKey":"cGs=",)"
              R"("permissions":["viewer","controller"],"createdAtMs":7,"revokedAtMs":0},)"
              R"({"deviceId":"d0","name":"Gone","permissions":["viewer"],"createdAtMs":1,"revokedAtMs":3}]})"};
    }
    // Answers the decision and the revocation. An empty body is enough because neither call reads
    // its reply.
    return {200, "OK", ""};
  });

  auto offer = f.relay.CreatePairingOffer(f.ctx);
  ASSERT_TRUE(offer) << offer.error().text();
  // Comparing the dumped text checks values and member order at once, and that "extra" was not
  // carried along.
  EXPECT_EQ(DumpJson(ToJson(*offer)),
            R"({"offerId":"o/1","claimSecret":"cs-secret","expiresAtMs":1700000000000})");

  auto claims = f.relay.PairingClaims(f.ctx, "o/1");
  ASSERT_TRUE(claims) << claims.error().text();
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ(DumpJson(ToJson((*claims)[0])),
            R"({"claimId":"c1","deviceName":"Pixel","devicePublicKey":"cGs=","publicKeyHash":"h1",)"
            R"("claimedAtMs":5,"e2ee":"v1"})");
  // Missing strings come back as "", except for "e2ee", which is left out when empty.
  EXPECT_EQ(DumpJson(ToJson((*claims)[1])),
            R"({"claimId":"c2","deviceName":"Old phone","devicePublicKey":"","publicKeyHash":"",)"
            R"("claimedAtMs":6})");

  ASSERT_TRUE(f.relay.ConfirmPairing(f.ctx, "o/1", "c1", true, {"viewer", "controller"}));
  auto devices = f.relay.Devices(f.ctx);
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->size(), 2u);
  // The relay's revokedAtMs of 0 disappears on the way out.
  EXPECT_EQ(DumpJson(ToJson((*devices)[0])),
            R"({"deviceId":"d1","hostId":"host-1","name":"Pixel","publicKey":"cGs=",)"
            R"("permissions":["viewer","controller"],"createdAtMs":7})");
  EXPECT_EQ((*devices)[1].revokedAtMs, 3);
  EXPECT_EQ(DumpJson(ToJson((*devices)[1])).find("\"revokedAtMs\":3") != std::string::npos, true);
  ASSERT_TRUE(f.relay.RevokeDevice(f.ctx, "d 1"));

  auto seen = f.server.requests();
  // Stops the test on a wrong count, which also keeps the index into `wants` within its five rows.
  // The rows follow the order of the calls above.
  ASSERT_EQ(seen.size(), 5u);
  struct Want {
    const char* method;
    const char* path;
    const char* body;  // nullptr: no body and no content type
  };
  const Want wants[] = {
      {"POST", "/v1/pairing/offers", R"({"hostId":"host-1"})"},
      {"GET", "/v1/pairing/offers/o%2F1/claims", nullptr},
      {"POST", "/v1/pairing/offers/o%2F1/decision",
       R"({"hostId":"host-1","claimId":"c1","approved":true,"permissions":["viewer","controller"]})"},
      {"GET", "/v1/devices", nullptr},
      {"POST", "/v1/devices/d%201/revoke", nullptr},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    // A copy, because operator[] on the headers inserts an entry for a missing name and would
    // alter the recording.
    auto req = seen[i];
    const auto& want = wants[i];
    EXPECT_EQ(req.method, want.method) << i;
    EXPECT_EQ(req.path, want.path) << i;
    EXPECT_EQ(req.headers["authorization"], std::string("Bearer ") + kToken) << i;
    EXPECT_EQ(req.headers["x-tiderun-host-id"], kHostID) << i;
    EXPECT_EQ(req.headers["accept"], "application/json") << i;
    if (want.body) {
      EXPECT_EQ(req.body, want.body) << i;
      EXPECT_EQ(req.headers["content-type"], "application/json") << i;
    } else {
      EXPECT_EQ(req.body, "") << i;
      // Uses contains, since looking the name up with operator[] would create the very entry that
      // must be absent.
      EXPECT_FALSE(req.headers.contains("content-type")) << i;
    }
  }
}

TEST(PairingRelayTest, FailingRepliesAndUndecodableBodies) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error_prefix;
  };
  // For a failing status the message is the relay's "error" member, in either case, if it has
  // text; otherwise the trimmed body; otherwise code and reason. So {"error":""} is quoted as it
  // stands, and a body of white space falls back to "503 Service Unavailable". The rows with
  // status 200 fail on their content instead. The oversized body is 1'048'576 x's plus 15
  // characters of JSON around them, just over 1 MiB.
  const Case cases[] = {
      {"404 JSON error", {404, "Not Found", R"({"error":"offer expired"})"},
       "relay request failed: offer expired"},
      {"502 empty body", {502, "Bad Gateway", ""}, "relay request failed: 502 Bad Gateway"},
      {"404 with an error member in another case", {404, "Not Found", R"({"Error":"gone"})"},
       "relay request failed: gone"},
      {"JSON without error text", {409, "Conflict", "  {\"error\":\"\"} \n"},
       "relay request failed: {\"error\":\"\"}"},
      {"plain text body", {500, "Internal Server Error", "\n  database is locked \n"},
       "relay request failed: database is locked"},
      {"white space only", {503, "Service Unavailable", " \r\n"},
       "relay request failed: 503 Service Unavailable"},
      {"oversized body", {200, "OK", "{\"claims\":[\"" + std::string(1048576, 'x') + "\"]}"},
       "decode relay response: "},
      {"not JSON", {200, "OK", "<html>"}, "decode relay response: "},
      {"claims of the wrong type", {200, "OK", R"({"claims":{"a":1}})"},
       "decode relay response: claims is a object, not an array"},
      {"claim member of the wrong type", {200, "OK", R"({"claims":[{"claimedAtMs":"soon"}]})"},
       "decode relay response: json: cannot decode string into member"},
  };
  for (const auto& c : cases) {
    // Capturing `c` by reference works because the fixture and its server end with the iteration,
    // before the row goes out of scope.
    RelayFixture f([&](const ScriptedRequest&) { return c.reply; });
    auto claims = f.relay.PairingClaims(f.ctx, "o1");
    ASSERT_FALSE(claims) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix. Some rows
    // give just the beginning of the message because the rest is the parser's own wording.
    EXPECT_EQ(claims.error().text().rfind(c.error_prefix, 0), 0u)
        << c.name << ": " << claims.error().text();
  }
}

TEST(PairingRelayTest, NotConfiguredAndUnreachable) {
  // An empty URL and token make the request fail as unconfigured, and the message arrives without
  // a prefix.
  auto unconfigured = std::make_shared<LoopbackRelayHttp>("", "", kHostID);
  PairingRelay relay(unconfigured);
  auto offer = relay.CreatePairingOffer(Context::Background());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().text(), "relay is not configured");

  // The relay URL has to use a WebSocket scheme even though these calls are HTTP requests, so an
  // http URL is refused.
  auto wrong_scheme = std::make_shared<LoopbackRelayHttp>("http://127.0.0.1:1", kToken, kHostID);
  auto devices = PairingRelay(wrong_scheme).Devices(Context::Background());
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text(), "unsupported relay URL scheme");

  int port;
  {
    // Borrows a port and gives it up when the block ends, leaving a port with no listener for the
    // next connection. No request reaches this server, so it needs no script.
    ScriptedRelay gone(nullptr);
    port = gone.port();
  }
  auto down = std::make_shared<LoopbackRelayHttp>("ws://127.0.0.1:" + std::to_string(port),
                                                  kToken, kHostID);
  auto revoked = PairingRelay(down).RevokeDevice(Context::Background(), "d1");
  ASSERT_FALSE(revoked);
  // Searches within the message, since the system's error text is surrounded by other wording.
  EXPECT_NE(revoked.error().text().find("Connection refused"), std::string::npos)
      << revoked.error().text();
}

}  // namespace
}  // namespace tiderun::remote
