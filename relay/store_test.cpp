/*
 * Checks token parsing and hashing on their own, then the store against a real SQLite database in
 * a temporary directory. Most store tests begin with Pair, which takes a host from new token to
 * claimed offer and leaves the decision on the claim to the test. Times are passed in as kNow plus
 * small offsets, so expiry and revocation are exercised without waiting.
 */
#include "relay/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/files.h"
#include "relay/tokens.h"

namespace tiderun::relay {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;
// A 32-byte key in standard base64, the form ClaimRecord describes. Several claims reuse it, so
// the tests also rely on keys not having to be unique.
const std::string kKey = Base64Encode(std::string(32, '\x07'));

// Each rejected row except the empty one departs from a valid token in a single place, so a
// failure points at one check in ParseToken. The id 0123456789abcdef covers both ends of the
// accepted ranges 0-9 and a-f.
TEST(TokensTest, ParseTokenTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"trh.0123456789abcdef.secret", true},
      {"  trh.0123456789abcdef.secret\n", true},
      {"trd.0123456789abcdef.secret", false},       // other kind
      {"trh.0123456789ABCDEF.secret", false},       // upper-case id
      {"trh.0123456789abcde.secret", false},        // short id
      {"trh.0123456789abcdef.", false},             // no secret
      {"trh0123456789abcdef.secret", false},        // no separator
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseToken(c.text, "trh").has_value(), c.ok) << c.text;
  }
}

TEST(TokensTest, SecretsAreHashedAndComparedByHash) {
  auto token = MakeToken("trd");
  ASSERT_TRUE(token);
  auto parts = ParseToken(token->text, "trd");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id, token->id);
  EXPECT_EQ(token->secret_hash.size(), 32u);
  EXPECT_TRUE(SecretMatches(parts->secret, token->secret_hash));
  EXPECT_FALSE(SecretMatches(parts->secret + "x", token->secret_hash));
  // Dropping one byte leaves a 31-byte hash, which must be refused on length before the comparison
  // reads 32 bytes from it.
  EXPECT_FALSE(SecretMatches(parts->secret, token->secret_hash.substr(1)));
}

TEST(TokensTest, FingerprintAndBearer) {
  // Four groups of four digits and three dashes make 19 characters, whatever the key's length.
  EXPECT_EQ(PublicKeyFingerprint("k").size(), 19u);
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  // The scheme matches in any case; after "bearer " the rest is " abc", and trimming it leaves
  // "abc".
  EXPECT_EQ(BearerToken("bearer  abc "), "abc");
  EXPECT_EQ(BearerToken("Basic abc"), "");
}

class StoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty database. A
  // fatal failure here keeps the test body from running with a null store_.
  void SetUp() override {
    auto store = Store::Open(dir_.Join("relay.db"));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }

  // A host bound to `host_id` and an offer of it claimed by a device.
  struct Paired {
    std::string host_token;
    OfferRecord offer;
    NewClaim claim;
  };
  // The order matters: the token must authenticate before it can be bound, and the claim needs the
  // secret that only CreateOffer returns. The claim is made at kNow + 1 and stays pending. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Paired Pair(const std::string& name, const std::string& host_id) {
    Paired p;
    auto token = store_->AddHost(name, kNow);
    EXPECT_TRUE(token);
    p.host_token = *token;
    auto host = store_->AuthenticateHost(p.host_token);
    EXPECT_TRUE(host && *host);
    EXPECT_TRUE(store_->BindHost(**host, host_id));
    auto offer = store_->CreateOffer(host_id, std::chrono::minutes(5), kNow);
    EXPECT_TRUE(offer);
    p.offer = *offer;
    auto claim = store_->Claim({offer->offer_id, offer->claim_secret, "", "phone", kKey, "v1"}, kNow + 1);
    EXPECT_TRUE(claim) << claim.error().text();
    p.claim = *claim;
    return p;
  }

  // Declared before store_ so that it is destroyed after it: the database is closed before its
  // directory goes away.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SchemaIsVersionedInWalModeAndHoldsNoSecrets) {
  Paired p = Pair("mac", "host-a");
  // Approving writes the device too, so the search below covers the records of the whole pairing.
  auto device = store_->Decide("host-a", p.offer.offer_id, p.claim.claim_id, true, {"viewer"}, kNow + 2);
  ASSERT_TRUE(device && *device);
  // Releases the store's connection first, so the file is examined from outside through a
  // connection of its own.
  store_.reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("relay.db").c_str(), &db), SQLITE_OK);
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::string out;
    // The text belongs to the statement and is copied before sqlite3_finalize frees it.
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  };
  EXPECT_EQ(scalar("PRAGMA user_version"), "1");
  // WAL mode is recorded in the database file, so a new connection reports it without setting it.
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  sqlite3_close(db);

  // Neither the host token's secret, the claim secret nor the device token's
  // secret appears anywhere in the files.
  std::string all;
  // Recent writes may still be in the WAL file. SQLite normally deletes that file when the last
  // connection closes, so failing to read it is accepted.
  for (const char* name : {"relay.db", "relay.db-wal"}) {
    auto data = ReadFile(dir_.Join(name));
    if (data) all += *data;
  }
  // Without this, the searches below would pass on no data at all.
  ASSERT_FALSE(all.empty());
  for (const std::string& token : {p.host_token, p.claim.device_token}) {
    // The kind is the first three characters, "trh" or "trd". Only the secret is searched for,
    // since the id is what finds the record.
    auto parts = ParseToken(token, token.substr(0, 3));
    ASSERT_TRUE(parts);
    EXPECT_EQ(all.find(parts->secret), std::string::npos) << token;
  }
  EXPECT_EQ(all.find(p.offer.claim_secret), std::string::npos);
}

TEST_F(StoreTest, ClaimSecretWorksOnceAndOffersExpire) {
  Paired p = Pair("mac", "host-a");
  auto again = store_->Claim({p.offer.offer_id, p.offer.claim_secret, "", "other", kKey, ""}, kNow + 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "claim secret has already been used");
  EXPECT_EQ(StatusOf(again.error()), 409);

  // A fresh offer is needed because Pair has already used up the first one.
  auto offer = store_->CreateOffer("host-a", std::chrono::minutes(5), kNow);
  ASSERT_TRUE(offer);
  // An empty host_id leaves the host unchecked, and a wrong one is answered like an unknown offer.
  // The last row claims at kNow + 300000 ms, exactly the five-minute lifetime, so an offer is
  // already expired at that instant.
  struct Case {
    std::string offer_id, secret, host_id;
    int64_t at;
    int status;
    const char* text;
  } cases[] = {
      {offer->offer_id, "wrong", "", kNow, 403, "invalid claim secret"},
      {"no-such-offer", offer->claim_secret, "", kNow, 404, "pairing offer not found"},
      {offer->offer_id, offer->claim_secret, "other-host", kNow, 404, "pairing offer not found"},
      {offer->offer_id, offer->claim_secret, "", kNow + 5 * 60 * 1000, 410, "pairing offer has expired"},
  };
  for (const auto& c : cases) {
    auto r = store_->Claim({c.offer_id, c.secret, c.host_id, "x", kKey, ""}, c.at);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(StatusOf(r.error()), c.status) << c.text;
  }
  // The payload's host id without dashes matches.
  auto bound = store_->AuthenticateHost(p.host_token);
  ASSERT_TRUE(bound && *bound);
  auto dashed = store_->CreateOffer("ab-cd", std::chrono::minutes(5), kNow);
  ASSERT_TRUE(dashed);
  EXPECT_TRUE(store_->Claim({dashed->offer_id, dashed->claim_secret, "abcd", "x", kKey, ""}, kNow));
}

TEST_F(StoreTest, DecisionsBindTokensAndRevocationEndsThem) {
  Paired p = Pair("mac", "host-a");
  auto pending = store_->ClaimStatus(p.claim.claim_id, p.claim.device_token, kNow + 2);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, "pending");
  // A pending claim's token is not an error: the call succeeds and holds no device.
  auto not_yet = store_->AuthenticateDevice(p.claim.device_token);
  ASSERT_TRUE(not_yet);
  EXPECT_FALSE(*not_yet);

  // The refused attempt must leave the claim undecided, or the approval by host-a below would
  // fail.
  auto other_host = store_->Decide("host-b", p.offer.offer_id, p.claim.claim_id, true, {"viewer"}, kNow + 3);
  ASSERT_FALSE(other_host);
  EXPECT_EQ(StatusOf(other_host.error()), 404);

  auto device = store_->Decide("host-a", p.offer.offer_id, p.claim.claim_id, true, {"viewer", "controller"},
                               kNow + 3);
  ASSERT_TRUE(device && *device);
  // The first decision stands; even the opposite one is refused afterwards.
  auto twice = store_->Decide("host-a", p.offer.offer_id, p.claim.claim_id, false, {}, kNow + 4);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "pairing claim was already decided");

  auto state = store_->ClaimStatus(p.claim.claim_id, p.claim.device_token, kNow + 5);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "approved");
  EXPECT_EQ(state->device_id, (*device)->device_id);
  EXPECT_EQ(state->permissions, (std::vector<std::string>{"viewer", "controller"}));
  auto wrong = store_->ClaimStatus(p.claim.claim_id, "trd.0123456789abcdef.nope", kNow + 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(StatusOf(wrong.error()), 401);

  auto authed = store_->AuthenticateDevice(p.claim.device_token);
  ASSERT_TRUE(authed && *authed);
  EXPECT_EQ((*authed)->device_id, (*device)->device_id);
  EXPECT_EQ((*authed)->public_key, kKey);

  EXPECT_FALSE(store_->RevokeDevice("host-b", (*device)->device_id, kNow + 6));
  auto revoked = store_->RevokeDevice("host-a", (*device)->device_id, kNow + 6);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->revoked_at_ms, kNow + 6);
  // A revoked token still yields its device, so callers must look at revoked_at_ms themselves.
  authed = store_->AuthenticateDevice(p.claim.device_token);
  ASSERT_TRUE(authed && *authed);
  EXPECT_EQ((*authed)->revoked_at_ms, kNow + 6);
}

TEST_F(StoreTest, HostTokensBindToOneHostId) {
  auto token = store_->AddHost("mac", kNow);
  ASSERT_TRUE(token);
  auto dup = store_->AddHost("mac", kNow);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "host mac already exists");
  auto host = store_->AuthenticateHost(*token);
  ASSERT_TRUE(host && *host);
  EXPECT_TRUE(store_->BindHost(**host, "host-a"));
  // Binding the same id again succeeds. The host record was read before the first bind and still
  // has an empty host_id, so the refusal of host-b below has to come from the stored binding.
  EXPECT_TRUE(store_->BindHost(**host, "host-a"));
  auto other = store_->BindHost(**host, "host-b");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "host token belongs to another host");

  auto second = store_->AddHost("mini", kNow);
  ASSERT_TRUE(second);
  auto mini = store_->AuthenticateHost(*second);
  ASSERT_TRUE(mini && *mini);
  auto taken = store_->BindHost(**mini, "host-a");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "host id is bound to another host token");

  // The altered token always differs: 43 base64 characters carry 258 bits for a 256-bit secret, so
  // the last character's value is a multiple of 4, while "x" is 49.
  auto wrong = store_->AuthenticateHost(token->substr(0, token->size() - 1) + "x");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);

  ASSERT_TRUE(store_->RemoveHost("mac"));
  // A removed host's token reads as unknown, not as an error, whereas removing the host again is
  // one.
  auto gone = store_->AuthenticateHost(*token);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(store_->RemoveHost("mac").error().text(), "no host named mac");
}

}  // namespace
}  // namespace tiderun::relay
