// The service's pairing operations against a small relay of the test's own,
// spoken to over real HTTP on a loopback port, with a real pairing-key file.
#include "host/session/pairing.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "host/remote/relay_testing.h"
#include "host/remote/supervisor_http.h"
#include "proto/e2ee.h"

namespace tiderun::session {
namespace {

using remote::testing::ScriptedReply;
using remote::testing::ScriptedRequest;
using remote::testing::LoopbackRelayHttp;
using remote::testing::ScriptedRelay;

// Offers, claims and devices the way a relay keeps them, enough for the
// host's side of pairing.
class FakeRelay {
 public:
  ScriptedReply Handle(const ScriptedRequest& req) {
    std::lock_guard lock(mu_);
    const std::string& p = req.path;
    if (req.method == "POST" && p == "/v1/pairing/offers") {
      std::string id = "offer-" + std::to_string(++offers_);
      claims_[id] = Json::array();
      return {201, "Created",
              DumpJson(Json{{"offerId", id},
                            {"claimSecret", "claim-secret-" + id},
                            {"expiresAtMs", 1700000000000}})};
    }
    if (req.method == "GET" && p.ends_with("/claims")) {
      if (fail_claims) return {500, "Internal Server Error", ""};
      std::string id = p.substr(std::string("/v1/pairing/offers/").size());
      id = id.substr(0, id.find('/'));
      if (!claims_.contains(id)) return {404, "Not Found", R"({"error":"offer not found"})"};
      return {200, "OK", DumpJson(Json{{"claims", claims_[id]}})};
    }
    if (req.method == "POST" && p.ends_with("/decision")) {
      if (fail_decision) return {502, "Bad Gateway", ""};
      auto body = *ParseJson(req.body);
      decisions.push_back(body);
      if (body["approved"] == true && make_devices) {
        std::string id = p.substr(std::string("/v1/pairing/offers/").size());
        id = id.substr(0, id.find('/'));
        for (const auto& claim : claims_[id]) {
          if (claim["claimId"] != body["claimId"]) continue;
          devices_.push_back(Json{{"deviceId", "device-" + std::to_string(devices_.size() + 1)},
                                  {"hostId", "host-1"},
                                  {"name", claim["deviceName"]},
                                  {"publicKey", claim["devicePublicKey"]},
                                  {"permissions", body["permissions"]},
                                  {"createdAtMs", 1700000000001},
                                  {"revokedAtMs", 0}});
        }
      }
      return {200, "OK", R"({"ok":true})"};
    }
    if (req.method == "GET" && p == "/v1/devices") {
      if (fail_devices) return {503, "Service Unavailable", "relay storage offline"};
      return {200, "OK", DumpJson(Json{{"devices", devices_}})};
    }
    if (req.method == "POST" && p.starts_with("/v1/devices/") && p.ends_with("/revoke")) {
      std::string id = p.substr(12, p.size() - 12 - 7);
      for (auto& d : devices_) {
        if (d["deviceId"] == id) {
          d["revokedAtMs"] = 1700000000002;
          return {200, "OK", R"({"ok":true})"};
        }
      }
      return {404, "Not Found", R"({"error":"device not found"})"};
    }
    return {404, "Not Found", ""};
  }

  void AddClaim(const std::string& offer, Json claim) {
    std::lock_guard lock(mu_);
    claims_[offer].push_back(std::move(claim));
  }
  void AddDevice(Json device) {
    std::lock_guard lock(mu_);
    devices_.push_back(std::move(device));
  }

  // Set by tests before the calls they affect.
  bool fail_claims = false;
  bool fail_decision = false;
  bool fail_devices = false;
  bool make_devices = true;
  std::vector<Json> decisions;

 private:
  std::mutex mu_;
  int offers_ = 0;
  std::map<std::string, Json> claims_;
  Json devices_ = Json::array();
};

Json Claim(const std::string& id, const std::string& public_key, const std::string& e2ee) {
  Json c{{"claimId", id},
         {"deviceName", "Test phone"},
         {"devicePublicKey", public_key},
         {"publicKeyHash", "hash-" + id},
         {"claimedAtMs", 1700000000000}};
  if (!e2ee.empty()) c["e2ee"] = e2ee;
  return c;
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    });
    keys_path_ = dir_.Join("pairing-keys.json");
    auto store = remote::PairKeyStore::Open(keys_path_);
    ASSERT_TRUE(store);
    sealing_ = std::make_unique<remote::Sealing>(*store);
    pairing_ = std::make_unique<Pairing>(
        std::make_shared<LoopbackRelayHttp>(server_.url(), "token-0123456789abcdefghijkl",
                                            "host-1"),
        sealing_.get());
  }
  void TearDown() override { SetLogSink(nullptr); }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  Json Offer() {
    auto offer = pairing_->CreatePairingOffer(ctx_);
    EXPECT_TRUE(offer) << offer.error().text();
    return offer ? *offer : Json();
  }
  std::map<std::string, std::string> KeyFile() {
    std::map<std::string, std::string> out;
    auto text = ReadFile(keys_path_);
    if (!text) return out;
    auto parsed = ParseJson(*text);
    if (!parsed || !parsed->is_object()) return out;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      out[it.key()] = it.value().get<std::string>();
    }
    return out;
  }

  TempDir dir_;
  std::string keys_path_;
  FakeRelay relay_;
  ScriptedRelay server_{[this](const ScriptedRequest& req) { return relay_.Handle(req); }};
  std::unique_ptr<remote::Sealing> sealing_;
  std::unique_ptr<Pairing> pairing_;
  Context ctx_ = Context::Background();
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(PairingTest, AcceptingAnEncryptingPhoneBindsTheKeyTheAppShowed) {
  Json offer = Offer();
  std::string offer_id = offer["offerId"];
  std::string key_text = offer["e2eeKey"];
  EXPECT_EQ(DumpJson(offer).find("\"offerId\""), 1u) << "offer members come first";
  EXPECT_EQ(offer["claimSecret"], "claim-secret-" + offer_id);
  EXPECT_EQ(offer["expiresAtMs"], 1700000000000);
  ASSERT_EQ(key_text.size(), 43u);
  EXPECT_TRUE(KeyFile().empty()) << "offer keys are never written";

  relay_.AddClaim(offer_id, Claim("claim-1", "cGhvbmUta2V5", "v1"));
  auto claims = pairing_->PairingClaims(ctx_, offer_id);
  ASSERT_TRUE(claims) << claims.error().text();
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ((*claims)[0]["e2ee"], "v1");

  ASSERT_TRUE(pairing_->ConfirmPairing(
      ctx_, {offer_id, "claim-1", true, {"viewer", "controller"}}));
  ASSERT_EQ(relay_.decisions.size(), 1u);
  EXPECT_EQ(DumpJson(relay_.decisions[0]),
            R"({"hostId":"host-1","claimId":"claim-1","approved":true,"permissions":["viewer","controller"]})");
  EXPECT_EQ(KeyFile(), (std::map<std::string, std::string>{{"device-1", key_text}}));
  EXPECT_EQ(sealing_->EncForDevice("device-1"), "v1");
  EXPECT_EQ(sealing_->PairingKey(offer_id), "") << "the offer's key has moved to the device";

  auto devices = pairing_->PairedDevices(ctx_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["deviceId"], "device-1");
  EXPECT_FALSE((*devices)[0].contains("revokedAtMs"));

  ASSERT_TRUE(pairing_->RevokeDevice(ctx_, "device-1"));
  devices = pairing_->PairedDevices(ctx_);
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)[0]["revokedAtMs"], 1700000000002) << "revoked devices stay listed";
  EXPECT_EQ(KeyFile().size(), 1u) << "revocation leaves the key";

  std::string log = Log();
  EXPECT_EQ(log.find(key_text), std::string::npos) << log;
  EXPECT_EQ(log.find("claim-secret"), std::string::npos) << log;
}

TEST_F(PairingTest, OutcomesThatDropTheOfferKey) {
  struct Case {
    const char* name;
    bool approved;
    const char* public_key;
    const char* e2ee;
    bool fail_claims;
    bool make_devices;
    const char* log;  // a line the case writes, or nullptr
  };
  const Case cases[] = {
      {"refused", false, "cGs=", "v1", false, true, nullptr},
      {"phone without encryption", true, "cGs=", "", false, true, nullptr},
      {"other encryption version", true, "cGs=", "v2", false, true, nullptr},
      {"claim without public key", true, "", "v1", false, true, nullptr},
      {"claims could not be fetched", true, "cGs=", "v1", true, true, nullptr},
  };
  for (const auto& c : cases) {
    relay_.fail_claims = false;
    Json offer = Offer();
    std::string offer_id = offer["offerId"];
    relay_.AddClaim(offer_id, Claim("c", c.public_key, c.e2ee));
    relay_.fail_claims = c.fail_claims;
    relay_.make_devices = c.make_devices;
    ASSERT_TRUE(pairing_->ConfirmPairing(ctx_, {offer_id, "c", c.approved, {"viewer"}})) << c.name;
    EXPECT_EQ(relay_.decisions.back()["approved"], c.approved) << c.name;
    EXPECT_FALSE(sealing_->store()->OfferKey(offer_id)) << c.name << ": key dropped";
    EXPECT_TRUE(KeyFile().empty()) << c.name;
  }
  EXPECT_EQ(Log().find("bind pairing key"), std::string::npos) << Log();
}

TEST_F(PairingTest, BindingProblemsAreLoggedAndTheConfirmationSucceeds) {
  // The relay made no device for the claim.
  relay_.make_devices = false;
  Json offer = Offer();
  std::string offer_id = offer["offerId"];
  relay_.AddClaim(offer_id, Claim("claim-x", "a2V5LXg=", "v1"));
  ASSERT_TRUE(pairing_->ConfirmPairing(ctx_, {offer_id, "claim-x", true, {"viewer"}}));
  EXPECT_NE(Log().find("bind pairing key: no active device matches claim claim-x"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(KeyFile().empty());

  // Only a revoked device carries the key: no match either.
  relay_.AddDevice(Json{{"deviceId", "old"}, {"publicKey", "a2V5LXk="}, {"revokedAtMs", 5}});
  offer = Offer();
  offer_id = offer["offerId"];
  relay_.AddClaim(offer_id, Claim("claim-y", "a2V5LXk=", "v1"));
  ASSERT_TRUE(pairing_->ConfirmPairing(ctx_, {offer_id, "claim-y", true, {"viewer"}}));
  EXPECT_NE(Log().find("no active device matches claim claim-y"), std::string::npos);

  // The device list fails.
  relay_.make_devices = true;
  offer = Offer();
  offer_id = offer["offerId"];
  relay_.AddClaim(offer_id, Claim("claim-z", "a2V5LXo=", "v1"));
  relay_.fail_devices = true;
  ASSERT_TRUE(pairing_->ConfirmPairing(ctx_, {offer_id, "claim-z", true, {"viewer"}}));
  EXPECT_NE(Log().find("bind pairing key: list devices: relay request failed: relay storage offline"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(KeyFile().empty());
}

TEST_F(PairingTest, RelayDownDuringConfirmationNeitherBindsNorDrops) {
  Json offer = Offer();
  std::string offer_id = offer["offerId"];
  std::string key_text = offer["e2eeKey"];
  relay_.AddClaim(offer_id, Claim("claim-1", "cGhvbmU=", "v1"));
  relay_.fail_decision = true;
  auto st = pairing_->ConfirmPairing(ctx_, {offer_id, "claim-1", true, {"viewer"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "relay request failed: 502 Bad Gateway");
  EXPECT_EQ(sealing_->PairingKey(offer_id), key_text);
  EXPECT_TRUE(KeyFile().empty());

  // Refusing while the relay is down keeps the key as well.
  auto refused = pairing_->ConfirmPairing(ctx_, {offer_id, "claim-1", false, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(sealing_->PairingKey(offer_id), key_text);

  // Once the relay is back the owner's retry binds the same key.
  relay_.fail_decision = false;
  ASSERT_TRUE(pairing_->ConfirmPairing(ctx_, {offer_id, "claim-1", true, {"viewer"}}));
  EXPECT_EQ(KeyFile(), (std::map<std::string, std::string>{{"device-1", key_text}}));
}

TEST_F(PairingTest, WithoutAPairingKeyStoreOffersCarryNoKey) {
  remote::Sealing none(nullptr);
  Pairing pairing(std::make_shared<LoopbackRelayHttp>(server_.url(), "token-0123456789abcdefghijkl",
                                                      "host-1"),
                  &none);
  auto offer = pairing.CreatePairingOffer(ctx_);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["e2eeKey"], "");
  std::string offer_id = (*offer)["offerId"];
  relay_.AddClaim(offer_id, Claim("c1", "cGs=", "v1"));
  ASSERT_TRUE(pairing.ConfirmPairing(ctx_, {offer_id, "c1", true, {"viewer"}}));
  EXPECT_TRUE(KeyFile().empty());
}

TEST_F(PairingTest, WithoutRelayEveryOperationSaysSo) {
  Pairing pairing(nullptr, sealing_.get());
  std::vector<Error> errors;
  errors.push_back(pairing.CreatePairingOffer(ctx_).error());
  errors.push_back(pairing.PairingClaims(ctx_, "o").error());
  errors.push_back(pairing.ConfirmPairing(ctx_, {"o", "c", true, {}}).error());
  errors.push_back(pairing.PairedDevices(ctx_).error());
  errors.push_back(pairing.RevokeDevice(ctx_, "d").error());
  for (const auto& e : errors) EXPECT_EQ(e.text(), "Relay 未配置");

  // A relay connection whose relay is not configured answers in its own words.
  Pairing unconfigured(std::make_shared<LoopbackRelayHttp>("", "", "host-1"), sealing_.get());
  auto offer = unconfigured.CreatePairingOffer(ctx_);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().text(), "relay is not configured");
}

// The same flow with the daemon's own relay connection making the requests.
TEST_F(PairingTest, ThroughTheRelaySupervisorsHttpClient) {
  auto supervisor = std::make_shared<remote::Supervisor>(remote::SupervisorOptions{
      .host_id = "host-1",
      .version = "test",
      .config = {.URL = server_.url(), .PublicURL = server_.url(),
                 .Token = "token-0123456789abcdefghijkl"},
      .enabled = true,
  });
  Pairing pairing(std::make_shared<remote::SupervisorHttp>(supervisor), sealing_.get());
  auto offer = pairing.CreatePairingOffer(ctx_);
  ASSERT_TRUE(offer) << offer.error().text();
  std::string offer_id = (*offer)["offerId"];
  std::string key_text = (*offer)["e2eeKey"];
  relay_.AddClaim(offer_id, Claim("claim-1", "cGhvbmU=", "v1"));
  ASSERT_TRUE(pairing.ConfirmPairing(ctx_, {offer_id, "claim-1", true, {"viewer"}}));
  EXPECT_EQ(KeyFile(), (std::map<std::string, std::string>{{"device-1", key_text}}));
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer token-0123456789abcdefghijkl");
  EXPECT_EQ(requests[0].headers["x-tiderun-host-id"], "host-1");

  relay_.fail_decision = true;
  auto refused = pairing.ConfirmPairing(ctx_, {offer_id, "claim-1", false, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "relay request failed: 502 Bad Gateway");
  auto missing = pairing.PairingClaims(ctx_, "no-such-offer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "relay request failed: offer not found");
}

TEST_F(PairingTest, RelayErrorsReachTheCaller) {
  auto claims = pairing_->PairingClaims(ctx_, "no-such-offer");
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().text(), "relay request failed: offer not found");
  auto revoked = pairing_->RevokeDevice(ctx_, "nobody");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "relay request failed: device not found");
}

}  // namespace
}  // namespace tiderun::session
