// The relay server on a loopback port with its own data directory, driven by
// real WebSocket and HTTP clients: a test host speaking the host protocol and
// devices using the device client library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "device/transport.h"
#include "relay/server.h"
#include "relay/tokens.h"
#include "testing/wait.h"

namespace tiderun::relay {

// These talk to the relay as a device does, through the device's transport.
using namespace device;
namespace {

using namespace std::chrono_literals;

// Drives a relay from both ends, as a host and as devices, and checks what reaches the other side.
// RelayTest owns a server over a temporary data directory: a test adjusts options_, calls
// StartRelay, puts a host into the store to get its token, connects a TestHost with it, pairs a
// device over HTTP and opens the device's connection. TestHost reads requests and answers them
// when the test says so, which lets a test leave a request open or reverse the order of answers.
// Silence is checked with short receive timeouts. The command test at the end starts the built
// program instead of using the fixture.
const std::string kHostId = "5b0c8f4e-3c1a-4e55-9a7d-2f6b1c9d0e11";
// Claims are refused unless the key decodes to exactly 32 bytes. The content is arbitrary because
// nothing here signs with it.
const std::string kKey = Base64Encode(std::string(32, '\x42'));

// Gives "" for a member that is absent or not a string, so a comparison fails instead of throwing.
// It cannot tell an absent member from an empty one; checks for absence use FindMember.
std::string Text(const Json& j, std::string_view key) {
  const Json* m = FindMember(j, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

// A host speaking the relay protocol over a real WebSocket.
class TestHost {
 public:
  // Returns after the relay has answered the hello, so the host is accepted by the time a test
  // goes on. A refused upgrade keeps the client's own error text, while a refused hello becomes
  // "refused: " plus the relay's reason; tests compare both texts exactly.
  static Result<std::unique_ptr<TestHost>> Connect(uint16_t port, const std::string& token,
                                                   const std::string& host_id = kHostId) {
    auto endpoint = ParseRelayUrl(Sprintf("ws://127.0.0.1:%u/v1/host", port));
    auto ws = WsClient::Connect(*endpoint, "/v1/host", {{"Authorization", "Bearer " + token}});
    if (!ws) return Fail(ws.error());
    auto host = std::make_unique<TestHost>();
    host->ws = std::move(*ws);
    host->port = port;
    host->token = token;
    host->host_id = host_id;
    Json hello{{"schemaVersion", 1}, {"type", "host.hello"}, {"requestId", "host-hello"},
               {"hostId", host_id}, {"hostVersion", "0.1.13"}};
    if (auto s = host->ws->Send(DumpJson(hello)); !s) return Fail(s.error());
    auto answer = host->Receive(5s);
    if (!answer) return Fail(answer.error());
    if (Text(*answer, "type") != "relay.ready") return Fail("refused: " + Text(*answer, "error"));
    return host;
  }

  // A timeout is an error result like a closed connection, which is how tests assert that nothing
  // arrived.
  Result<Json> Receive(std::chrono::milliseconds timeout = 5s) {
    auto text = ws->Receive(timeout);
    if (!text) return Fail(text.error());
    return ParseJson(*text);
  }
  // The next request, skipping nothing: fails on anything else.
  Json NextRequest(std::chrono::milliseconds timeout = 5s) {
    auto r = Receive(timeout);
    EXPECT_TRUE(r) << r.error().text();
    // Records the failure but still returns a null value, so later checks on its members fail in
    // turn instead of dereferencing an empty result.
    return r ? *r : Json();
  }
  void Send(const Json& message) { EXPECT_TRUE(ws->Send(DumpJson(message))); }
  // Builds the answer from the request: "sessions.list" becomes "sessions.list.result". The
  // request id copied back is the one the relay chose, and the relay uses it to find the asking
  // device.
  void Respond(const Json& request, const Json& result) {
    Send(Json{{"schemaVersion", 1},
              {"type", Text(request, "type") + ".result"},
              {"requestId", Text(request, "requestId")},
              {"result", result}});
  }
  // An empty device_id addresses the devices of this host together; an id addresses that one
  // device.
  void Event(const std::string& type, const std::string& device_id, const Json& payload) {
    Send(Json{{"schemaVersion", 1}, {"type", type}, {"eventId", "e1"}, {"hostId", host_id},
              {"deviceId", device_id}, {"payload", payload}, {"createdAtMs", 1}});
  }

  // Sends the host's own id in the header unless another is passed. A null body is sent as an
  // empty text, not as the JSON word null.
  Result<HttpReply> Http(const std::string& method, const std::string& path, const Json& body = Json(),
                         std::optional<std::string> host_header = std::nullopt) {
    auto endpoint = ParseRelayUrl(Sprintf("http://127.0.0.1:%u", port));
    return HttpCall(*endpoint, method, path,
                    {{"Authorization", "Bearer " + token}, {"X-Tiderun-Host-ID", host_header.value_or(host_id)}},
                    body.is_null() ? "" : DumpJson(body));
  }

  // Public because tests also close the socket from the host's side and send raw text that is not
  // valid JSON.
  std::unique_ptr<WsClient> ws;
  uint16_t port = 0;
  std::string token;
  std::string host_id;
};

// GoogleTest builds a new fixture object for each test, so data directories, hosts and devices are
// not shared between tests. The server is not started in SetUp: tests change options_ first, and
// the helpers that use server_ need StartRelay to have run.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // port() tells which one it became.
    options_.listen = "127.0.0.1:0";
    options_.data_dir = dir_.Join("data");
  }
  void TearDown() override {
    // Null when the server did not start.
    if (server_) server_->Stop();
  }

  void StartRelay() {
    auto server = Server::Start(options_);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }
  uint16_t port() const { return server_->port(); }
  std::string RelayUrl() const { return Sprintf("ws://127.0.0.1:%u/v1/host", port()); }
  Endpoint Http() const { return *ParseRelayUrl(Sprintf("http://127.0.0.1:%u", port())); }

  // Writes to the running server's own store instead of running the host command; the creation
  // time 1 is arbitrary.
  std::string AddHost(const std::string& name) {
    auto token = server_->store().AddHost(name, 1);
    EXPECT_TRUE(token);
    return token ? *token : "";
  }

  std::unique_ptr<TestHost> ConnectHost(const std::string& token, const std::string& host_id = kHostId) {
    auto host = TestHost::Connect(port(), token, host_id);
    EXPECT_TRUE(host) << host.error().text();
    return host ? std::move(*host) : nullptr;
  }

  // The QR payload of a fresh offer, as the host app writes it.
  PairingPayload Offer(TestHost& host) {
    // The relay's part is just the offer id, the claim secret and the expiry time; the rest of the
    // payload is put together here. The request to the relay does not carry the "k" value.
    auto reply = host.Http("POST", "/v1/pairing/offers", Json{{"hostId", host.host_id}});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().text());
    auto offer = ParseJson(reply->body);
    std::string h = host.host_id;
    // The payload holds the host id without dashes, so kHostId becomes 32 hex digits. The pairing
    // test expects the dashed form back in the credentials.
    std::erase(h, '-');
    Json payload{{"c", Text(*offer, "claimSecret")}, {"e", (*offer)["expiresAtMs"]}, {"h", h},
                 {"k", "root-key-text"}, {"n", "mac"}, {"o", Text(*offer, "offerId")}, {"r", RelayUrl()},
                 {"t", "lf1"}};
    // Goes through the device library's parser, so tests claim with what a device would have read
    // and not with a hand-filled struct.
    auto parsed = ParsePairingPayload(DumpJson(payload));
    EXPECT_TRUE(parsed) << parsed.error().text();
    return *parsed;
  }

  // Pairs a device through the whole flow: offer, claim, the host's decision,
  // the device's wait.
  DeviceCredentials Pair(TestHost& host, const std::string& name,
                         std::vector<std::string> permissions = {"viewer", "controller"}) {
    // Works in the order the protocol needs: the claim must exist before the host can list it, and
    // the host's decision names the claim id found in that list. The relay must be running and the
    // host connected or at least its token bound to its id.
    PairingPayload payload = Offer(host);
    auto claim = ClaimOffer(payload, {name, kKey, "v1"});
    EXPECT_TRUE(claim) << claim.error().text();
    auto claims = host.Http("GET", "/v1/pairing/offers/" + payload.offer_id + "/claims");
    EXPECT_TRUE(claims && claims->status == 200);
    auto list = ParseJson(claims->body);
    // The offer is fresh, so a second entry would mean claims of different offers are mixed up.
    EXPECT_EQ((*list)["claims"].size(), 1u);
    std::string claim_id = Text((*list)["claims"][0], "claimId");
    EXPECT_EQ(claim_id, claim->claim_id);
    auto decision = host.Http("POST", "/v1/pairing/offers/" + payload.offer_id + "/decision",
                              Json{{"hostId", host.host_id}, {"claimId", claim_id}, {"approved", true},
                                   {"permissions", permissions}});
    EXPECT_TRUE(decision && decision->status == 200) << decision->body;
    auto creds = WaitForApproval(payload, *claim, 5s, {}, 50ms);
    EXPECT_TRUE(creds) << creds.error().text();
    return *creds;
  }

  // Open includes the device's hello, so a refusal by the relay shows up here as an error and not
  // at the first receive.
  std::unique_ptr<DeviceConnection> ConnectDevice(const DeviceCredentials& creds) {
    auto device = DeviceConnection::Open(creds);
    EXPECT_TRUE(device) << device.error().text();
    return device ? std::move(*device) : nullptr;
  }

  // Waits until the relay has the expected number of devices registered.
  void WaitForDevices(size_t n) {
    // Registration and removal happen on the server's threads, hence the polling. The check is
    // repeated after the wait so that a timeout reports the actual count.
    tiderun::testing::WaitFor([&] { return server_->hub().DeviceCount() == n; }, 5000ms);
    ASSERT_EQ(server_->hub().DeviceCount(), n);
  }

  // Declared before server_: members are destroyed in reverse order, so the server is gone before
  // its data directory is.
  TempDir dir_;
  ServerOptions options_;
  std::unique_ptr<Server> server_;
};

TEST_F(RelayTest, HostHelloIsAcknowledgedOrRefused) {
  StartRelay();
  std::string token = AddHost("mac");
  std::string other = AddHost("mini");
  auto endpoint = *ParseRelayUrl(RelayUrl());

  // Upgrades without a valid token are refused before any WebSocket exists.
  for (const std::string& header : {std::string(), std::string("Bearer nope"), "Bearer " + token + "x",
                                    "Basic " + token}) {
    // The four attempts are no header at all, a malformed token, a valid token with one character
    // added, and the valid token under the wrong scheme. They must be indistinguishable to the
    // caller: the same status and the same body.
    Headers headers;
    if (!header.empty()) headers.push_back({"Authorization", header});
    auto ws = WsClient::Connect(endpoint, "/v1/host", headers);
    ASSERT_FALSE(ws) << header;
    EXPECT_EQ(ws.error().text(), "websocket upgrade refused: HTTP 401: {\"error\":\"invalid host token\"}");
  }

  // Hellos the relay refuses, each answered with its reason.
  struct Case {
    // Each row breaks one thing in an otherwise acceptable hello, except the last, which is not an
    // object at all.
    Json hello;
    const char* error;
  } cases[] = {
      {Json{{"type", "host.hello"}, {"schemaVersion", 2}, {"hostId", kHostId}}, "unsupported schemaVersion"},
      {Json{{"type", "host.hi"}, {"schemaVersion", 1}, {"hostId", kHostId}}, "expected host.hello"},
      {Json{{"type", "host.hello"}, {"schemaVersion", 1}, {"hostId", ""}}, "invalid hostId"},
      {Json{{"type", "host.hello"}, {"schemaVersion", 1}, {"hostId", "a b"}}, "invalid hostId"},
      {Json::array(), "invalid host hello"},
  };
  // These attempts reuse one token and some of them name kHostId. ConnectHost succeeds with that
  // token afterwards, so a refused hello must not use it up.
  for (const auto& c : cases) {
    auto ws = WsClient::Connect(endpoint, "/v1/host", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(ws);
    ASSERT_TRUE((*ws)->Send(DumpJson(c.hello)));
    auto answer = (*ws)->Receive(5s);
    ASSERT_TRUE(answer) << c.error;
    auto parsed = ParseJson(*answer);
    EXPECT_EQ(Text(*parsed, "type"), "relay.refused");
    EXPECT_EQ(Text(*parsed, "error"), c.error);
    // The refusal has to be the last message. This receive also runs into the close frame, which
    // makes the code and reason below available.
    EXPECT_FALSE((*ws)->Receive(5s));
    // 1008 is kClosePolicy, the code for a bad hello.
    EXPECT_EQ((*ws)->close_code(), 1008);
    EXPECT_EQ((*ws)->close_reason(), c.error);
  }

  // The first hello binds the token to its host id; another id is refused,
  // and so is another token for a bound id.
  auto host = ConnectHost(token);
  ASSERT_TRUE(host);
  // The token is good but was bound to kHostId by the connection above, so another id must not
  // take it over.
  auto wrong = TestHost::Connect(port(), token, "another-host");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "refused: host token belongs to another host");
  // The reverse case: a good token that is not bound yet asks for an id that already belongs to
  // the first one.
  auto stolen = TestHost::Connect(port(), other, kHostId);
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().text(), "refused: host id is bound to another host token");
}

TEST_F(RelayTest, HttpEndpointsCheckTokenAndHostId) {
  StartRelay();
  std::string token = AddHost("mac");
  std::string other_token = AddHost("mini");
  std::string fresh = AddHost("fresh");  // never connected: bound by its first use
  auto host = ConnectHost(token);
  auto other = ConnectHost(other_token, "other-host");
  ASSERT_TRUE(host && other);
  PairingPayload payload = Offer(*host);

  struct Case {
    // The rows run in order against one relay, and the order matters for the `fresh` token. It is
    // refused with an empty id and with a taken one, neither of which may bind it; then
    // "fresh-host" binds it, and after that "fresh-host-2" no longer matches.
    std::string token, host_header, method, path;
    int status;
    std::string error;
  } cases[] = {
      {token, kHostId, "GET", "/v1/devices", 200, ""},
      {"", kHostId, "GET", "/v1/devices", 401, "invalid host token"},
      {"trh.0123456789abcdef.x", kHostId, "GET", "/v1/devices", 401, "invalid host token"},
      {token, "", "GET", "/v1/devices", 403, "X-Tiderun-Host-ID does not match the host token"},
      {token, "other-host", "GET", "/v1/devices", 403, "X-Tiderun-Host-ID does not match the host token"},
      {token, kHostId, "POST", "/v1/devices", 405, "method not allowed"},
      {fresh, "", "GET", "/v1/devices", 403, "X-Tiderun-Host-ID does not match the host token"},
      {fresh, kHostId, "GET", "/v1/devices", 403, "host id is bound to another host token"},
      {fresh, "fresh-host", "GET", "/v1/devices", 200, ""},
      {fresh, "fresh-host-2", "GET", "/v1/devices", 403, "X-Tiderun-Host-ID does not match the host token"},
      {token, kHostId, "GET", "/v1/nothing", 404, "not found"},
      // Another host's offer does not exist for this host.
      {other_token, "other-host", "GET", "/v1/pairing/offers/" + payload.offer_id + "/claims", 404,
       "pairing offer not found"},
      {token, kHostId, "GET", "/v1/pairing/offers/" + payload.offer_id + "/claims", 200, ""},
      {token, kHostId, "GET", "/v1/pairing/offers/%2Fetc%2Fpasswd/claims", 404, "pairing offer not found"},
      {token, kHostId, "GET", "/v1/pairing/offers/%zz/claims", 400, "bad request target"},
      {other_token, "other-host", "POST", "/v1/devices/nope/revoke", 404, "device not found"},
  };
  for (const auto& c : cases) {
    // Both headers are sent even when the value is empty, so the rows with "" test an empty token
    // or id and not a missing header.
    auto reply = HttpCall(Http(), c.method, c.path,
                          {{"Authorization", "Bearer " + c.token}, {"X-Tiderun-Host-ID", c.host_header}}, "");
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << " " << reply->body;
    // An empty error marks a row where just the status matters.
    if (!c.error.empty()) {
      EXPECT_EQ(reply->Reason(), c.error) << c.path;
    }
  }

  // Bodies: a body host id must match, and bad JSON is refused.
  auto mismatch = host->Http("POST", "/v1/pairing/offers", Json{{"hostId", "other-host"}});
  EXPECT_EQ(mismatch->status, 403);
  EXPECT_EQ(mismatch->Reason(), "hostId does not match the host token");
  // Calls HttpCall directly because TestHost::Http serialises a JSON value and so cannot send
  // broken text.
  auto bad = HttpCall(Http(), "POST", "/v1/pairing/offers",
                      {{"Authorization", "Bearer " + token}, {"X-Tiderun-Host-ID", kHostId}}, "{nope");
  EXPECT_EQ(bad->status, 400);
  // 200 * 1024 is 204800 bytes of spaces. The answer must be 413 for the size, not 400 for the
  // content.
  auto huge = HttpCall(Http(), "POST", "/v1/pairing/claims", {}, std::string(200 * 1024, ' '));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
}

TEST_F(RelayTest, PairingFromOfferToDeviceToken) {
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  PairingPayload payload = Offer(*host);
  // Uses up the offer's claim secret; the replay row below depends on that.
  auto claim = ClaimOffer(payload, {"Pixel 9", kKey, "v1"});
  ASSERT_TRUE(claim) << claim.error().text();

  // The host sees the claim as the app expects it.
  auto claims = host->Http("GET", "/v1/pairing/offers/" + payload.offer_id + "/claims");
  ASSERT_TRUE(claims && claims->status == 200);
  Json c = (*ParseJson(claims->body))["claims"][0];
  EXPECT_EQ(Text(c, "claimId"), claim->claim_id);
  EXPECT_EQ(Text(c, "deviceName"), "Pixel 9");
  EXPECT_EQ(Text(c, "devicePublicKey"), kKey);
  // The fingerprint is taken over the 32 raw key bytes, not over their base64 text.
  EXPECT_EQ(Text(c, "publicKeyHash"), PublicKeyFingerprint(std::string(32, '\x42')));
  EXPECT_EQ(Text(c, "e2ee"), "v1");
  EXPECT_GT(c["claimedAtMs"].get<int64_t>(), 0);

  // Replaying the claim secret is refused, as are bad claims.
  struct Case {
    // The first row repeats the right secret and gets 409, while a wrong one gets 403. The rows
    // with a bad key, name or e2ee value also carry a wrong secret yet expect 400, which fixes the
    // order: the fields are checked before the secret.
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {Json{{"offerId", payload.offer_id}, {"claimSecret", payload.claim_secret}, {"deviceName", "x"},
            {"devicePublicKey", kKey}},
       409, "claim secret has already been used"},
      {Json{{"offerId", payload.offer_id}, {"claimSecret", "guess"}, {"deviceName", "x"}, {"devicePublicKey", kKey}},
       403, "invalid claim secret"},
      {Json{{"offerId", payload.offer_id}, {"claimSecret", "guess"}, {"deviceName", "x"},
            {"devicePublicKey", Base64Encode("short")}},
       400, "devicePublicKey must be standard base64 of a 32-byte Ed25519 key"},
      {Json{{"offerId", payload.offer_id}, {"claimSecret", "guess"}, {"deviceName", " "}, {"devicePublicKey", kKey}},
       400, "deviceName must not be empty"},
      {Json{{"offerId", payload.offer_id}, {"claimSecret", "guess"}, {"deviceName", "x"}, {"devicePublicKey", kKey},
            {"e2ee", "v9"}},
       400, "unsupported e2ee version"},
      {Json{{"offerId", 5}}, 400, "invalid request body: offerId: expected string, got number"},
  };
  for (const auto& k : cases) {
    auto reply = HttpCall(Http(), "POST", "/v1/pairing/claims", {}, DumpJson(k.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status) << k.error;
    // The text for a member of the wrong type is not compared, just its status, so that message
    // may change without breaking the test.
    if (std::string(k.error).find("expected string") == std::string::npos) {
      EXPECT_EQ(reply->Reason(), k.error);
    }
  }

  // Pending until the host decides; permissions are checked.
  auto waiting = WaitForApproval(payload, *claim, 200ms, {}, 50ms);
  // No decision has been made yet, so the wait must end by its own 200 ms limit and not with a
  // denial.
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), "timed out waiting for the host's decision");
  auto decide = [&](const Json& body) {
    return host->Http("POST", "/v1/pairing/offers/" + payload.offer_id + "/decision", body);
  };
  // The refusal must leave the claim undecided, since the valid decision that follows has to
  // succeed for the same claim.
  auto bad_permission = decide(Json{{"hostId", kHostId}, {"claimId", claim->claim_id}, {"approved", true},
                                    {"permissions", {"viewer", "root"}}});
  EXPECT_EQ(bad_permission->status, 400);
  EXPECT_EQ(bad_permission->Reason(), "unknown permission \"root\"");
  auto approved = decide(Json{{"hostId", kHostId}, {"claimId", claim->claim_id}, {"approved", true},
                              {"permissions", {"viewer"}}});
  ASSERT_EQ(approved->status, 200) << approved->body;
  // A decision is final: even the opposite answer gets 409, and the wait below still finds the
  // approval.
  auto again = decide(Json{{"hostId", kHostId}, {"claimId", claim->claim_id}, {"approved", false}});
  EXPECT_EQ(again->status, 409);

  auto creds = WaitForApproval(payload, *claim, 5s, {}, 50ms);
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->host_id, kHostId);
  EXPECT_EQ(creds->permissions, std::vector<std::string>{"viewer"});
  // This is the "k" value that Offer placed in the payload.
  EXPECT_EQ(creds->e2ee_key, "root-key-text");

  // The device list has it, newest first, with the fields the host reads.
  auto devices = host->Http("GET", "/v1/devices");
  // The list must have no revokedAtMs at all for an active device, which is why the check further
  // down uses FindMember and not a comparison with 0.
  Json d = (*ParseJson(devices->body))["devices"][0];
  EXPECT_EQ(Text(d, "deviceId"), creds->device_id);
  EXPECT_EQ(Text(d, "hostId"), kHostId);
  EXPECT_EQ(Text(d, "name"), "Pixel 9");
  EXPECT_EQ(Text(d, "publicKey"), kKey);
  EXPECT_EQ(d["permissions"], Json({"viewer"}));
  EXPECT_EQ(FindMember(d, "revokedAtMs"), nullptr);

  auto device = ConnectDevice(*creds);
  ASSERT_TRUE(device);
  EXPECT_EQ(Text(device->ready(), "deviceId"), creds->device_id);
  EXPECT_EQ(device->ready()["hostOnline"], true);

  // A refused claim tells the device so.
  PairingPayload second = Offer(*host);
  // An empty e2ee version is accepted, unlike the unknown "v9" above.
  auto claim2 = ClaimOffer(second, {"Tablet", kKey, ""});
  ASSERT_TRUE(claim2);
  auto denied = host->Http("POST", "/v1/pairing/offers/" + second.offer_id + "/decision",
                           Json{{"hostId", kHostId}, {"claimId", claim2->claim_id}, {"approved", false},
                                {"permissions", Json::array()}});
  ASSERT_EQ(denied->status, 200);
  auto refused = WaitForApproval(second, *claim2, 5s, {}, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "pairing was denied");
  // The claim already gave the device a token. After the denial the relay must treat it like an
  // unknown one, with the same text as for a token it never issued.
  auto no_device = DeviceConnection::Open({RelayUrl(), kHostId, "", claim2->device_token, {}, ""});
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().text(), "relay refused the device: invalid device token");
}

TEST_F(RelayTest, OffersExpire) {
  // Must be set before StartRelay, which hands the options to the server.
  options_.api.offer_ttl = 300ms;
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  PairingPayload payload = Offer(*host);
  // 400 ms is past the lifetime of 300 ms. The secret itself is right, so the error can be due to
  // nothing but the expiry.
  std::this_thread::sleep_for(400ms);
  auto claim = ClaimOffer(payload, {"late", kKey, "v1"});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().text(), "relay request failed: pairing offer has expired");
}

TEST_F(RelayTest, RoutesRequestsResponsesAndEvents) {
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  // The two devices get different permissions so that a mix-up of their records would show in the
  // forwarded requests.
  DeviceCredentials a_creds = Pair(*host, "phone", {"viewer", "controller"});
  DeviceCredentials b_creds = Pair(*host, "tablet", {"viewer"});
  auto a = ConnectDevice(a_creds);
  auto b = ConnectDevice(b_creds);
  ASSERT_TRUE(a && b);

  // Both devices use the same request id; A also claims to be B with more
  // rights. The host sees distinct ids and the relay's record of each device.
  Json spoof{{"schemaVersion", 1}, {"type", "sessions.list"}, {"requestId", "same"}, {"deviceId", b_creds.device_id},
             {"hostId", "other"}, {"permissions", {"controller"}}, {"params", {{"x", 1}}}};
  ASSERT_TRUE(a->socket().Send(DumpJson(spoof)));
  // Read before B sends anything, so it is certain which request came from which device.
  Json from_a = host->NextRequest();
  ASSERT_TRUE(b->socket().Send(DumpJson(Json{{"type", "sessions.list"}, {"requestId", "same"}})));
  Json from_b = host->NextRequest();
  EXPECT_EQ(Text(from_a, "type"), "sessions.list");
  // The relay overwrites the identity members with what it knows from the device's connection: A's
  // id, its real host and both of its permissions, not the values in the spoofed message. The
  // params member is passed on as it was.
  EXPECT_EQ(Text(from_a, "deviceId"), a_creds.device_id);
  EXPECT_EQ(Text(from_a, "hostId"), kHostId);
  EXPECT_EQ(from_a["permissions"], Json({"viewer", "controller"}));
  EXPECT_EQ(from_a["params"], Json({{"x", 1}}));
  EXPECT_EQ(from_a["schemaVersion"], 1);
  EXPECT_EQ(Text(from_b, "deviceId"), b_creds.device_id);
  EXPECT_EQ(from_b["permissions"], Json({"viewer"}));
  // B sent no params, and the relay must not add an empty one.
  EXPECT_EQ(FindMember(from_b, "params"), nullptr);
  // Both devices used "same"; forwarding that unchanged would make the two answers
  // indistinguishable.
  EXPECT_NE(Text(from_a, "requestId"), Text(from_b, "requestId"));

  // Answered out of order, each response reaches only its asker, under the
  // asker's own request id.
  host->Respond(from_b, Json{{"who", "b"}});
  host->Respond(from_a, Json{{"who", "a"}});
  auto ra = a->Receive(5s);
  auto rb = b->Receive(5s);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(Text(*ra, "requestId"), "same");
  EXPECT_EQ(Text(*ra, "type"), "sessions.list.result");
  EXPECT_EQ((*ra)["result"]["who"], "a");
  EXPECT_EQ(Text(*rb, "requestId"), "same");
  EXPECT_EQ((*rb)["result"]["who"], "b");

  // A response for an id the relay never issued goes nowhere.
  host->Respond(Json{{"type", "x"}, {"requestId", "rq-999999"}}, Json::object());
  // Events: targeted to A only, then one for everybody, and one for a device
  // of no host of ours.
  host->Event("session.updated", a_creds.device_id, Json{{"n", 1}});
  host->Event("session.updated", "", Json{{"n", 2}});
  host->Event("session.updated", "no-such-device", Json{{"n", 3}});
  // A must get events 1 and 2 in the order they were sent, and B just event 2. Because the stray
  // response was sent before them, it would turn up here if it had been delivered.
  auto ea1 = a->Receive(5s);
  auto ea2 = a->Receive(5s);
  auto eb = b->Receive(5s);
  ASSERT_TRUE(ea1 && ea2 && eb);
  EXPECT_EQ((*ea1)["payload"]["n"], 1);
  EXPECT_EQ(Text(*ea1, "eventId"), "e1");
  EXPECT_EQ((*ea2)["payload"]["n"], 2);
  EXPECT_EQ((*eb)["payload"]["n"], 2);
  // By now both have received what was theirs, so anything further would be event 3 or a misrouted
  // message.
  EXPECT_FALSE(a->Receive(200ms));
  EXPECT_FALSE(b->Receive(200ms));

  // Heartbeats are tolerated and answer nothing; requests keep flowing.
  host->Send(Json{{"schemaVersion", 1}, {"type", "host.heartbeat"}, {"hostId", kHostId}, {"sentAtMs", 5}});
  // If the heartbeat had been forwarded or had broken the host's connection, this round trip would
  // not come out clean.
  auto id = a->Send("sessions.list");
  ASSERT_TRUE(id);
  Json again = host->NextRequest();
  host->Respond(again, Json::object());
  auto answer = a->Receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Text(*answer, "requestId"), *id);

  // A device that goes is announced to the host with its record.
  b->socket().Close();
  // The announcement is made like a request and carries the relay's record of the device, since
  // the device itself can no longer say anything. It has a request id, so the host answers it as
  // usual.
  Json gone = host->NextRequest();
  EXPECT_EQ(Text(gone, "type"), "device.disconnected");
  EXPECT_EQ(Text(gone, "deviceId"), b_creds.device_id);
  EXPECT_EQ(Text(gone, "hostId"), kHostId);
  EXPECT_EQ(gone["permissions"], Json({"viewer"}));
  EXPECT_FALSE(Text(gone, "requestId").empty());
  host->Respond(gone, Json::object());  // the host answers every request; the relay drops it
  // The answer to the announcement must not cause a reply or an error.
  EXPECT_FALSE(host->Receive(200ms));
}

// Events go out byte for byte as the host wrote them, whatever their size and
// however their routing members are spelled; texts that are not JSON objects
// are dropped without disturbing what follows.
TEST_F(RelayTest, EventsArriveExactlyAsTheHostWroteThem) {
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  auto creds = Pair(*host, "phone");
  auto device = ConnectDevice(creds);
  ASSERT_TRUE(device);
  // An event sent before the device is registered would have nobody to go to and would be counted
  // as dropped.
  WaitForDevices(1);
  auto event = [&](const std::string& device_member, size_t size, char fill) {
    // Contains details that parsing and writing again would change: unusual spaces, an e-acute
    // once as an escape and once as raw UTF-8, and the number 1.5e3.
    return "{ \"type\" : \"terminal.output\", " + device_member + ", \"data\":\"" + std::string(size, fill) +
           "\\u00e9\u00e9\", \"sequence\": 1.5e3 }";
  };
  const std::string id = creds.device_id;
  const std::vector<std::string> sent = {
      event("\"deviceId\":\"\"", 10, 'a'),
      event("\"deviceId\":\"" + id + "\"", 300000, 'b'),
      event("\"DEVICEID\":\"" + id + "\"", 3, 'c'),
      event("\"device\\u0049d\":\"" + id + "\"", 2 << 20, 'd'),
      event("\"deviceId\":null", 700, 'e'),
      event("\"deviceId\":\"\"", 65536, 'f'),
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(host->ws->Send(sent[i]));
    // Not for this device, and not JSON objects: dropped.
    ASSERT_TRUE(host->ws->Send(event("\"deviceId\":\"someone-else\"", 5, 'x')));
    // A trailing comma after a complete object, and an array around one: both begin or look like a
    // valid event, so a check that stops early would let them through.
    ASSERT_TRUE(host->ws->Send(event("\"deviceId\":\"\"", 5, 'y') + ","));
    ASSERT_TRUE(host->ws->Send("[" + event("\"deviceId\":\"\"", 5, 'z') + "]"));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    auto text = device->socket().Receive(10s);
    ASSERT_TRUE(text) << text.error().text();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, up to 2 MiB
    // each.
    EXPECT_TRUE(*text == sent[i]) << "event " << i << " arrived with " << text->size() << " bytes";
  }
  // Each of the 6 rounds sends two malformed texts and one event for an unknown device, which
  // makes 12 and 6.
  EXPECT_EQ(server_->metrics().drops_bad_message.load(), 2 * sent.size());
  EXPECT_EQ(server_->metrics().drops_no_route.load(), sent.size());
}

TEST_F(RelayTest, HostsAreIsolatedFromEachOther) {
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  auto other = ConnectHost(AddHost("mini"), "other-host");
  ASSERT_TRUE(host && other);
  DeviceCredentials mine = Pair(*host, "phone");
  auto device = ConnectDevice(mine);
  ASSERT_TRUE(device);

  // The other host neither reaches nor lists nor revokes this host's device.
  other->Event("session.updated", mine.device_id, Json{{"n", 1}});
  EXPECT_FALSE(device->Receive(300ms));
  auto list = other->Http("GET", "/v1/devices");
  EXPECT_EQ((*ParseJson(list->body))["devices"].size(), 0u);
  auto revoke = other->Http("POST", "/v1/devices/" + mine.device_id + "/revoke");
  // The answer is the same 404 as for a device that does not exist, so the other host learns
  // nothing about the id.
  EXPECT_EQ(revoke->status, 404);
  // The device's requests go only to its own host.
  ASSERT_TRUE(device->Send("sessions.list"));
  // The request arriving here and the silence on the other host together show that it was routed
  // by the device's own host and not sent to both.
  Json request = host->NextRequest();
  EXPECT_EQ(Text(request, "deviceId"), mine.device_id);
  EXPECT_FALSE(other->Receive(200ms));
}

TEST_F(RelayTest, RevocationClosesTheDeviceAndEndsItsToken) {
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  DeviceCredentials creds = Pair(*host, "phone");
  auto device = ConnectDevice(creds);
  ASSERT_TRUE(device);
  WaitForDevices(1);

  // The relay is asked over HTTP, while the effect is on a WebSocket that is already open: the
  // device is cut off at once and not at its next hello.
  auto revoke = host->Http("POST", "/v1/devices/" + creds.device_id + "/revoke");
  ASSERT_EQ(revoke->status, 200) << revoke->body;
  auto closed = device->Receive(5s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection closed: 1008 device revoked");
  // Revocation ends in the same announcement as a device that leaves by itself, so a host needs no
  // separate handling.
  Json gone = host->NextRequest();
  EXPECT_EQ(Text(gone, "type"), "device.disconnected");
  EXPECT_EQ(Text(gone, "deviceId"), creds.device_id);

  auto again = DeviceConnection::Open(creds);
  ASSERT_FALSE(again);
  // The relay still recognises the token and gives a more precise reason than for an unknown one,
  // so the device can tell that it has to pair again.
  EXPECT_EQ(again.error().text(), "relay refused the device: device has been revoked");
  auto list = host->Http("GET", "/v1/devices");
  // The device stays in the list after revocation, marked by its time, instead of disappearing.
  Json d = (*ParseJson(list->body))["devices"][0];
  EXPECT_GT(d["revokedAtMs"].get<int64_t>(), 0);
  // Revoking twice is fine.
  EXPECT_EQ(host->Http("POST", "/v1/devices/" + creds.device_id + "/revoke")->status, 200);
}

TEST_F(RelayTest, HostReconnectReplacesTheOldConnection) {
  StartRelay();
  std::string token = AddHost("mac");
  auto first = ConnectHost(token);
  ASSERT_TRUE(first);
  DeviceCredentials creds = Pair(*first, "phone");
  auto device = ConnectDevice(creds);
  ASSERT_TRUE(device);

  // A request still open on the old connection is answered by the relay.
  auto pending = device->Send("sessions.list");
  ASSERT_TRUE(pending);
  // Read from the old connection but left unanswered on purpose, so that it is still pending when
  // the second connection takes over.
  Json request = first->NextRequest();
  auto second = ConnectHost(token);
  ASSERT_TRUE(second);
  auto closed = first->Receive(5s);
  ASSERT_FALSE(closed);
  // 1000 is kCloseNormal: being replaced is not an error of the host.
  EXPECT_EQ(closed.error().text(), "connection closed: 1000 replaced by a newer connection");
  auto failed = device->Receive(5s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(Text(*failed, "type"), "relay.error");
  // The device gets the error under its own request id, not the relay's, so it can end the right
  // call.
  EXPECT_EQ(Text(*failed, "requestId"), *pending);
  EXPECT_EQ(Text((*failed)["error"], "code"), "host_disconnected");
  // The old connection's late answer goes nowhere; new requests reach the new one.
  auto id = device->Send("sessions.list");
  Json fresh = second->NextRequest();
  EXPECT_EQ(Text(fresh, "deviceId"), creds.device_id);
  second->Respond(fresh, Json{{"ok", true}});
  // This is the device's next message after the error, so the takeover itself must not have
  // produced a host status message: for the device the host was not offline.
  auto answer = device->Receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Text(*answer, "requestId"), *id);

  // Without a host, the device hears so at once.
  second->ws->Close();
  auto offline = device->Receive(5s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(Text(*offline, "type"), "relay.host.status");
  EXPECT_EQ((*offline)["online"], false);
  // The call itself succeeds, since a message came back; that the host is away is stated inside
  // that message.
  auto refused = device->Call("sessions.list");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Text(*refused, "type"), "relay.error");
  EXPECT_EQ(Text((*refused)["error"], "code"), "host_offline");
  EXPECT_EQ(Text((*refused)["error"], "message"), "the host is not connected to the relay");
}

TEST_F(RelayTest, BadDeviceInputGetsClearErrors) {
  // A small limit lets the oversized message below be just 70 * 1024 = 71680 bytes against 65536.
  options_.hub.max_message = 64 * 1024;
  // Keeps the wait for the silent hello at the end short.
  options_.hello_timeout = 500ms;
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  DeviceCredentials creds = Pair(*host, "phone");
  auto device = ConnectDevice(creds);
  ASSERT_TRUE(device);

  struct Case {
    // The request id is echoed once it has been accepted as valid; rows that fail before that
    // expect an empty one. The id of 129 bytes is one over the limit. Types that belong to the
    // relay or to hosts are refused, so a device cannot fake a disconnect of itself or a host's
    // hello.
    std::string text;
    std::string request_id;
    const char* message;
  } cases[] = {
      {"not json", "", "message is not valid JSON"},
      {"[1,2]", "", "message is not a JSON object"},
      {R"({"type":"sessions.list"})", "", "requestId must be a non-empty string of at most 128 bytes"},
      {R"({"type":"sessions.list","requestId":7})", "", "requestId must be a non-empty string of at most 128 bytes"},
      {R"({"type":"sessions.list","requestId":")" + std::string(129, 'x') + "\"}", "",
       "requestId must be a non-empty string of at most 128 bytes"},
      {R"({"type":"sessions.list","requestId":"r1","schemaVersion":2})", "r1", "unsupported schemaVersion"},
      {R"({"type":"device.disconnected","requestId":"r2"})", "r2", "request type is not allowed"},
      {R"({"type":"host.hello","requestId":"r3"})", "r3", "request type is not allowed"},
      {R"({"type":"","requestId":"r4"})", "r4", "request type is not allowed"},
      {R"({"type":"a b","requestId":"r5"})", "r5", "request type is not allowed"},
      {std::string(70, '[') , "", "message is not valid JSON"},
  };
  // The rows share one connection, so an invalid request must be answered without closing it.
  for (const auto& c : cases) {
    ASSERT_TRUE(device->socket().Send(c.text));
    auto answer = device->Receive(5s);
    ASSERT_TRUE(answer) << c.text;
    EXPECT_EQ(Text(*answer, "type"), "relay.error") << c.text;
    EXPECT_EQ(Text(*answer, "requestId"), c.request_id) << c.text;
    EXPECT_EQ(Text((*answer)["error"], "code"), "invalid_request") << c.text;
    EXPECT_EQ(Text((*answer)["error"], "message"), c.message) << c.text;
  }
  // None of it reached the host, and the connection still works.
  EXPECT_FALSE(host->Receive(100ms));
  ASSERT_TRUE(device->Send("sessions.list"));
  host->Respond(host->NextRequest(), Json::object());
  EXPECT_TRUE(device->Receive(5s));

  // Malformed host messages are dropped without harm.
  EXPECT_TRUE(host->ws->Send("garbage"));
  // Valid JSON this time, but with a request id that is not a string, so it matches no pending
  // request.
  EXPECT_TRUE(host->ws->Send("{\"requestId\":5}"));
  EXPECT_FALSE(device->Receive(200ms));

  // Too large a message ends the connection (with 1009 "message too big" when
  // the close frame gets through before the unread rest resets the socket).
  // The send itself may already see the reset.
  auto sent = device->socket().Send(
      DumpJson(Json{{"type", "x.y"}, {"requestId", "big"}, {"params", std::string(70 * 1024, 'a')}}));
  (void)sent;
  auto closed = device->Receive(5s);
  // The exact code is left open for the reason given above; what must hold is that the connection
  // ended.
  ASSERT_FALSE(closed);
  EXPECT_TRUE(StartsWith(closed.error().text(), "connection closed: ")) << closed.error().text();
  // The host is told in this case too, and the announcement must be the next thing it receives,
  // after the one ordinary request.
  Json gone = host->NextRequest();
  EXPECT_EQ(Text(gone, "type"), "device.disconnected");

  // Hellos: a wrong token, something else, or nothing at all.
  auto endpoint = *ParseRelayUrl(RelayUrl());
  // An empty text means that the client sends nothing and waits for the relay's deadline, set to
  // 500 ms above.
  struct Hello {
    std::string text;
    std::string reason;
  } hellos[] = {
      {R"({"type":"device.hello","schemaVersion":1,"token":"trd.0123456789abcdef.nope"})", "invalid device token"},
      {R"({"type":"sessions.list","token":")" + creds.device_token + "\"}", "expected device.hello"},
      {"", "hello timeout"},
  };
  for (const auto& h : hellos) {
    auto ws = WsClient::Connect(endpoint, "/v1/device", {});
    ASSERT_TRUE(ws);
    if (!h.text.empty()) {
      ASSERT_TRUE((*ws)->Send(h.text));
    }
    // Reads the error message and then the close. The bound of 3 keeps the test from hanging on a
    // relay that sends errors but does not close.
    for (int i = 0; i < 3; ++i) {
      auto m = (*ws)->Receive(5s);
      if (!m) break;
      auto parsed = ParseJson(*m);
      EXPECT_EQ(Text(*parsed, "type"), "relay.error");
      EXPECT_EQ(Text((*parsed)["error"], "message"), h.reason);
    }
    EXPECT_EQ((*ws)->close_code(), 1008) << h.reason;
    EXPECT_EQ((*ws)->close_reason(), h.reason);
  }
  // A token never travels in the URL: a token in the query is ignored.
  auto ws = WsClient::Connect(endpoint, "/v1/device?token=" + creds.device_token, {});
  ASSERT_TRUE(ws);
  // The hello is deliberately empty. Had the token in the query been used, the answer would not be
  // the complaint about a missing device.hello.
  ASSERT_TRUE((*ws)->Send("{}"));
  auto answer = (*ws)->Receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Text((*ParseJson(*answer))["error"], "message"), "expected device.hello");
}

TEST_F(RelayTest, SlowDeviceIsCutOffWithoutSlowingOthers) {
  // The events below hold 16 KiB each, so 32 of them already reach the 512 KiB bound and the byte
  // limit takes effect before the 64 messages do. The system's socket buffers fill up first, so
  // the cut comes after more events than that.
  options_.device_queue_messages = 64;
  options_.device_queue_bytes = 512 * 1024;
  options_.close_timeout = 30s;  // the slow device reads its close frame late
  StartRelay();
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  DeviceCredentials slow_creds = Pair(*host, "slow");
  DeviceCredentials fast_creds = Pair(*host, "fast");
  auto slow = ConnectDevice(slow_creds);
  auto fast = ConnectDevice(fast_creds);
  ASSERT_TRUE(slow && fast);
  WaitForDevices(2);

  // Broadcast 16 KiB events; the fast device reads them all, the slow one
  // reads nothing until the relay gives up on it.
  const std::string blob(16 * 1024, 'z');
  // Atomic because the reader thread writes it while the test's thread reads it.
  std::atomic<int> fast_seen{0};
  std::atomic<bool> stop{false};
  // Reads the fast device on its own thread, so that its queue keeps draining while this thread
  // sends. The short timeout lets it notice `stop`.
  std::thread reader([&] {
    while (!stop) {
      auto m = fast->Receive(100ms);
      if (m && Text(*m, "type") == "terminal.output") fast_seen++;
    }
  });
  int sent = 0;
  bool disconnected = false;
  // Sends 10 events a round, at most 4000, and ends early when the disconnect is announced. The
  // limit makes the test fail instead of running on if the relay never cuts the slow device off.
  for (int round = 0; round < 400 && !disconnected; ++round) {
    for (int i = 0; i < 10; ++i, ++sent) host->Event("terminal.output", "", Json{{"i", sent}, {"data", blob}});
    // Also a short pause after each burst, at least 5 ms when the host has nothing to read, in
    // which the fast device can catch up.
    while (auto m = host->Receive(5ms)) {
      if (Text(*m, "type") == "device.disconnected") {
        EXPECT_EQ(Text(*m, "deviceId"), slow_creds.device_id);
        disconnected = true;
      }
    }
  }
  ASSERT_TRUE(disconnected) << "after " << sent << " events";
  // The fast device gets everything that was sent (given time: under
  // ThreadSanitizer on a busy machine its reader falls seconds behind).
  tiderun::testing::WaitFor([&] { return fast_seen >= sent; }, 30s);
  // Must come before the join, since the reader loops until it sees this.
  stop = true;
  reader.join();
  // Equality matters: the fast device has neither lost an event nor received one twice, and its
  // queue did not overflow either.
  EXPECT_EQ(fast_seen.load(), sent);
  EXPECT_EQ(server_->metrics().drops_overflow.load(), 1u);
  WaitForDevices(1);

  // Reading at last, the slow device finds the close frame after what was
  // already on its way, with the reason.
  Result<Json> m = slow->Receive(5s);
  while (m) m = slow->Receive(5s);
  // 1013 is kCloseTryLater. What was queued but not yet being written is dropped, so the number of
  // events the slow device read before this is not fixed and is not checked.
  EXPECT_EQ(m.error().text(), "connection closed: 1013 outbound queue overflow");
}

TEST_F(RelayTest, RestartKeepsPairedDevices) {
  StartRelay();
  std::string token = AddHost("mac");
  DeviceCredentials creds;
  {
    // The scope closes the host's connection before the server stops; just the token and the
    // credentials are carried over.
    auto host = ConnectHost(token);
    ASSERT_TRUE(host);
    creds = Pair(*host, "phone");
  }
  server_->Stop();
  // Destroys the first server before StartRelay creates another one over the same data directory.
  server_.reset();
  StartRelay();
  creds.relay = RelayUrl();  // a new port; the data directory is the same
  auto host = ConnectHost(token);
  ASSERT_TRUE(host);
  auto device = ConnectDevice(creds);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->Send("sessions.list"));
  // The permissions come back from the stored record, as the device's hello and request do not
  // decide them.
  Json request = host->NextRequest();
  EXPECT_EQ(Text(request, "deviceId"), creds.device_id);
  EXPECT_EQ(request["permissions"], Json({"viewer", "controller"}));
  auto list = host->Http("GET", "/v1/devices");
  EXPECT_EQ((*ParseJson(list->body))["devices"].size(), 1u);
}

TEST_F(RelayTest, PairingEndpointsAreRateLimitedPerPeer) {
  options_.api.pairing_burst = 3;
  // 0.001 per second refills one request in 1000 seconds, so the loop cannot gain one however slow
  // the machine is.
  options_.api.pairing_rate = 0.001;
  StartRelay();
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) {
    // An empty object is refused with 400 and still uses up one of the allowed requests, so a
    // caller cannot guess without limit by sending bad claims.
    auto reply = HttpCall(Http(), "POST", "/v1/pairing/claims", {}, "{}");
    ASSERT_TRUE(reply);
    statuses.push_back(reply->status);
    if (reply->status == 429) {
      EXPECT_EQ(reply->Reason(), "too many pairing requests, slow down");
    }
  }
  // The burst of 3 lets three requests reach the handler; the other two are stopped before their
  // bodies matter.
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 429, 429}));
  // Other endpoints are not limited.
  EXPECT_EQ(HttpCall(Http(), "GET", "/healthz", {}, "")->status, 200);
  EXPECT_EQ(server_->metrics().rate_limited.load(), 2u);

  // One request per second with a burst of two, driven by times passed in, so no sleeping is
  // needed. Two pass at t0 and the third does not; "b" has its own allowance; one second later "a"
  // has earned one more.
  RateLimiter limiter(1.0, 2.0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(limiter.Allow("a", t0));
  EXPECT_TRUE(limiter.Allow("a", t0));
  EXPECT_FALSE(limiter.Allow("a", t0));
  EXPECT_TRUE(limiter.Allow("b", t0));
  EXPECT_TRUE(limiter.Allow("a", t0 + 1s));
}

TEST_F(RelayTest, HealthAndMetrics) {
  StartRelay();
  auto health = HttpCall(Http(), "GET", "/healthz", {}, "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Compared as a whole, since monitoring may match this body exactly.
  EXPECT_EQ(health->body, "ok\n");
  auto host = ConnectHost(AddHost("mac"));
  ASSERT_TRUE(host);
  DeviceCredentials creds = Pair(*host, "phone");
  auto device = ConnectDevice(creds);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->Send("sessions.list"));
  // One request and one answer make the two message counters below 1. The hellos and ready
  // messages also went over these connections and must not be counted.
  host->Respond(host->NextRequest(), Json::object());
  ASSERT_TRUE(device->Receive(5s));
  auto metrics = HttpCall(Http(), "GET", "/metrics", {}, "");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // Each line ends with a newline in the pattern, so a value of 10 does not pass for 1. The
  // overflow counter has to be listed even though it is 0.
  for (const char* line : {"# TYPE tiderun_relay_connections gauge\n", "tiderun_relay_connections{side=\"host\"} 1\n",
                           "tiderun_relay_connections{side=\"device\"} 1\n",
                           "tiderun_relay_messages_total{direction=\"device_to_host\"} 1\n",
                           "tiderun_relay_messages_total{direction=\"host_to_device\"} 1\n",
                           "tiderun_relay_pairing_total{outcome=\"offer\"} 1\n",
                           "tiderun_relay_pairing_total{outcome=\"approved\"} 1\n",
                           "tiderun_relay_drops_total{reason=\"overflow\"} 0\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
}

TEST_F(RelayTest, ServesTls) {
  // A self-signed certificate for localhost.
  Command openssl{.path = "/usr/bin/openssl",
                  .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "1",
                           "-keyout", dir_.Join("key.pem"), "-out", dir_.Join("cert.pem")},
                  .timeout = 20s};
  // Needs the openssl program at this path; without it the test fails here and not in the TLS
  // checks. -nodes leaves the key without a passphrase, so the server can load it unattended.
  auto made = tiderun::Run(Context::Background(), openssl);
  ASSERT_TRUE(made && made->Success()) << (made ? made->err : made.error().text());
  options_.tls_cert = dir_.Join("cert.pem");
  options_.tls_key = dir_.Join("key.pem");
  StartRelay();
  // The certificate is self-signed, so it serves as its own authority.
  ClientOptions trust{.ca_file = dir_.Join("cert.pem")};
  auto https = *ParseRelayUrl(Sprintf("https://localhost:%u", port()));
  auto health = HttpCall(https, "GET", "/healthz", {}, "", trust);
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->body, "ok\n");
  // Without trusting the certificate, the client refuses the relay.
  auto untrusted = HttpCall(https, "GET", "/healthz", {}, "");
  ASSERT_FALSE(untrusted);
  // Just the start is compared: the port changes with each run, and the rest of the text comes
  // from the TLS library.
  EXPECT_TRUE(StartsWith(untrusted.error().text(), "TLS handshake with localhost:")) << untrusted.error().text();
  // The compact payload form: host and port stand for wss://HOST/v1/host.
  std::string token = AddHost("mac");
  // Goes on over the same TLS port up to relay.ready, which shows that WebSockets work there and
  // not just plain HTTP calls.
  auto ws = WsClient::Connect(*EndpointFromPayloadRelay(Sprintf("localhost:%u", port())), "/v1/host",
                              {{"Authorization", "Bearer " + token}}, trust);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->Send(DumpJson(Json{{"schemaVersion", 1}, {"type", "host.hello"}, {"hostId", kHostId}})));
  auto ready = (*ws)->Receive(5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(Text(*ParseJson(*ready), "type"), "relay.ready");
}

// The administration commands and `serve`, through the real binary.
TEST(RelayCommandTest, HostAddListRemoveAndServe) {
  TempDir dir;
  std::string data = dir.Join("data");
  // Appends the data directory at the end, which works because the program accepts options after
  // positional arguments.
  auto run = [&](std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(data);
    auto r = tiderun::Run(Context::Background(), Command{.path = TIDERUN_RELAY_BINARY, .args = args, .timeout = 20s});
    EXPECT_TRUE(r);
    return *r;
  };
  RunResult added = run({"host", "add", "mac", "--url", "wss://relay.example.net/v1/host"});
  ASSERT_TRUE(added.Success()) << added.err;
  auto lines = SplitLines(added.out);
  // Two lines exactly: the explanation goes to standard error, so standard output can be saved as
  // a settings file.
  ASSERT_EQ(lines.size(), 2u) << added.out;
  EXPECT_EQ(lines[0], "TIDERUN_RELAY_URL=wss://relay.example.net/v1/host");
  ASSERT_TRUE(StartsWith(lines[1], "TIDERUN_RELAY_HOST_TOKEN=trh."));
  std::string token = lines[1].substr(std::string("TIDERUN_RELAY_HOST_TOKEN=").size());
  EXPECT_GE(token.size(), 24u);

  RunResult dup = run({"host", "add", "mac"});
  // A name already taken is a failed operation and exits with 1, while the malformed name below is
  // a usage mistake and exits with 2.
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_EQ(dup.err, "tiderun-relay: host mac already exists\n");
  RunResult bad = run({"host", "add", "no/slash"});
  EXPECT_EQ(bad.exit_code, 2);
  RunResult list = run({"host", "list"});
  ASSERT_TRUE(list.Success()) << list.err;
  // The space after the name comes from the padded column and keeps a longer name that merely
  // starts with "mac" from matching.
  EXPECT_NE(list.out.find("mac "), std::string::npos) << list.out;

  // serve on a free port; the printed port line tells where.
  Command serve{.path = TIDERUN_RELAY_BINARY,
                .args = {"serve", "--listen", "127.0.0.1:0", "--data-dir", data}};
  auto child = Spawn(serve);
  ASSERT_TRUE(child) << child.error().text();
  std::string out;
  char buf[256];
  // A read from a pipe may return part of a line, so it collects until the newline. A return of 0
  // or less means the relay exited, and the check below then shows what it had printed.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(StartsWith(out, "listening on port ")) << out;
  // 18 is the length of "listening on port "; the conversion stops at the newline after the
  // number.
  uint16_t port = static_cast<uint16_t>(std::stoi(out.substr(18)));
  {
    // The token created by a separate process before the start is accepted. The scope then ends
    // the connection, so the later refusal concerns a new one.
    auto host = TestHost::Connect(port, token);
    ASSERT_TRUE(host) << host.error().text();
  }
  // Runs while the relay is serving from the same data directory. The next connection must be
  // refused without a restart.
  RunResult removed = run({"host", "remove", "mac"});
  ASSERT_TRUE(removed.Success()) << removed.err;
  auto refused = TestHost::Connect(port, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "websocket upgrade refused: HTTP 401: {\"error\":\"invalid host token\"}");
  // An orderly stop on SIGTERM ends with status 0; dying from the signal would not.
  child->Signal(SIGTERM);
  RunResult stopped = child->Wait();
  // What the relay wrote to its standard error (its log, and any sanitizer
  // report, which also makes it exit non-zero) shows when it failed.
  std::string err;
  // The child has exited, so this reads what is left in the pipe up to its end.
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.Describe() << "\n" << err;
}

}  // namespace
}  // namespace tiderun::relay
