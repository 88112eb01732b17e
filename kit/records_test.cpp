/*
 * Checks how decode and toJson treat the session, host, snapshot and pairing records, and what
 * isActive answers for sessions and devices. Session() and Host() build JSON objects that decode,
 * and With() and Without() change one member of a copy, so a failing row points to that one
 * change. The tests share no state and can run in any order.
 */
#include "kit/records.h"

#include <gtest/gtest.h>

namespace tiderun::kit {
namespace {

using nlohmann::json;

// Besides the known members it carries agentState and unknownMember, which must not stop the
// decoding and must not be written back. clientAttached, remoteControlled and lastLaunchWarning
// are left out, so the unchanged value also serves as the row without them.
json Session() {
  return {{"sessionId", "s1"},       {"displayName", "终端 1"},    {"version", 3},
          {"macDeviceId", "mac"},    {"tmuxSessionName", "tr_x"},  {"terminalBundleId", "b"},
          {"agentId", "a"},          {"lifecycleState", "active"}, {"activityState", "idle"},
          {"lastOutputSeq", 7},      {"updatedAtMs", 2},           {"createdAtMs", 1},
          {"agentState", "ignored"}, {"unknownMember", true}};
}

json Host() {
  return {{"version", "0.1.13"},
          {"pid", 42},
          {"uptimeSeconds", 5},
          {"socketPath", "/s"},
          {"stateDirectory", "/d"},
          {"tmuxAvailable", true},
          {"defaultTerminal", "com.apple.Terminal"}};
}

// Erasing a key that is not there does nothing, so a misspelt key would leave the object complete
// and the row would test nothing.
json Without(json v, const char* key) {
  v.erase(key);
  return v;
}

// Adds the member or replaces it: lastLaunchWarning is new to a Session(), while version
// overwrites the 3.
json With(json v, const char* key, json value) {
  v[key] = std::move(value);
  return v;
}

TEST(Records, SessionRequiredAndOptionalMembers) {
  struct Case {
    const char* name;
    json value;
    bool decodes;
  };
  // Nothing is converted between types: version refuses both -1 and the text "3", and
  // clientAttached refuses the number 1. A null optional member still decodes. Keys match by exact
  // letter case, so with sessionID the required sessionId is still missing.
  const Case cases[] = {
      {"complete", Session(), true},
      {"no agentId", Without(Session(), "agentId"), false},
      {"no activityState", Without(Session(), "activityState"), false},
      {"no clientAttached, remoteControlled, lastLaunchWarning", Session(), true},
      {"null optional", With(Session(), "lastLaunchWarning", nullptr), true},
      {"version negative", With(Session(), "version", -1), false},
      {"version as text", With(Session(), "version", "3"), false},
      {"clientAttached as number", With(Session(), "clientAttached", 1), false},
      {"key in another case", With(Without(Session(), "sessionId"), "sessionID", "s1"), false},
      {"not an object", json::array(), false},
  };
  for (const auto& c : cases) {
    auto session = decode<TerminalSession>(c.value);
    EXPECT_EQ(session.has_value(), c.decodes) << c.name;
  }
}

TEST(Records, ErrorsNameTheMember) {
  json snapshot = {{"host", Host()}, {"sessions", {Without(Session(), "agentId")}}};
  auto decoded = decode<Snapshot>(snapshot);
  ASSERT_FALSE(decoded);
  // The error is a path from the outermost record inwards, with list positions counted from 0.
  EXPECT_EQ(decoded.error(), "sessions[0].agentId: required member is missing");
}

TEST(Records, SnapshotListsDefaultButNoticesStayAbsent) {
  auto bare = decode<Snapshot>(json{{"host", Host()}});
  // GoogleTest evaluates the text after << only when the assertion fails, so error() is not called
  // on a decoded value.
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->terminals.empty());
  EXPECT_TRUE(bare->sessions.empty());
  EXPECT_FALSE(bare->agentNotices.has_value());

  // A list that was sent empty must stay distinguishable from one that was not sent.
  auto empty = decode<Snapshot>(json{{"host", Host()}, {"agentNotices", json::array()}});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->agentNotices.has_value());
  EXPECT_TRUE(empty->agentNotices->empty());

  EXPECT_FALSE(decode<Snapshot>(json{{"sessions", json::array()}}));
  EXPECT_FALSE(decode<Snapshot>(json{{"host", nullptr}}));
}

TEST(Records, IsActive) {
  struct Case {
    const char* state;
    bool active;
  };
  // Only the exact lower-case words count; "Active" is refused.
  for (auto c : {Case{"active", true}, Case{"starting", true}, Case{"Active", false},
                 Case{"ended", false}, Case{"", false}}) {
    TerminalSession s;
    s.lifecycleState = c.state;
    EXPECT_EQ(s.isActive(), c.active) << c.state;
  }
  PairedDevice device;
  EXPECT_TRUE(device.isActive());
  // A zero time means the same as no time at all: not revoked.
  device.revokedAtMs = 0;
  EXPECT_TRUE(device.isActive());
  device.revokedAtMs = 1;
  EXPECT_FALSE(device.isActive());
}

TEST(Records, WritesDeclaredOrderWithoutAbsentMembers) {
  auto session = decode<TerminalSession>(Session());
  ASSERT_TRUE(session);
  // nlohmann::json sorts the keys of the input by name, so the order expected here can only come
  // from toJson.
  EXPECT_EQ(toJson(*session).dump(),
            R"({"sessionId":"s1","displayName":"终端 1","version":3,"macDeviceId":"mac",)"
            R"("tmuxSessionName":"tr_x","terminalBundleId":"b","agentId":"a",)"
            R"("lifecycleState":"active","activityState":"idle","lastOutputSeq":7,)"
            R"("updatedAtMs":2,"createdAtMs":1})");
  // A record written and read again is the same record.
  Snapshot snap{.host = *decode<HostStatus>(Host()), .sessions = {*session}};
  // An empty list and a false flag are easily dropped as if they were absent; the comparison below
  // needs the empty list to come back as a present one.
  snap.agentNotices = std::vector<AgentNotice>{};
  snap.host.relayConnected = false;
  auto again = decode<Snapshot>(json::parse(toJson(snap).dump()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, snap);
}

TEST(Records, PairingRecords) {
  auto device = decode<PairedDevice>(json{{"deviceId", "d"},
                                          {"hostId", "h"},
                                          {"name", "phone"},
                                          {"publicKey", "k"},
                                          {"permissions", {"viewer", "controller"}},
                                          {"createdAtMs", 1},
                                          {"revokedAtMs", nullptr}});
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->permissions, (std::vector<std::string>{"viewer", "controller"}));
  EXPECT_FALSE(device->revokedAtMs);
  EXPECT_FALSE(decode<PairedDevice>(json{{"deviceId", "d"}, {"permissions", {1}}}));

  // An e2ee member that is an object, not a text, must not stop the claim from decoding.
  auto claims = decode<std::vector<PairingClaim>>(
      json::parse(R"([{"claimId":"c","deviceName":"n","devicePublicKey":"k","publicKeyHash":"h",)"
                  R"("claimedAtMs":5,"e2ee":{"x":1}}])"));
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->at(0).claimedAtMs, 5);

  auto offer =
      decode<PairingOffer>(json{{"offerId", "o"}, {"claimSecret", "s"}, {"expiresAtMs", 9}});
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->e2eeKey);
}

}  // namespace
}  // namespace tiderun::kit
