/*
 * Checks the JSON shape of the records and the way a version conflict carries its record. Sample
 * supplies a valid session with the optional strings empty, and tests fill those in where they
 * need them. Exact string comparisons pin the member order, while contains checks pin which
 * members are left out.
 */
#include "host/model/records.h"

#include <gtest/gtest.h>

namespace tiderun::model {
namespace {

// The two times differ, 20 and 10, so swapping them in the output would show.
TerminalSession Sample() {
  TerminalSession s;
  s.SessionID = "0b7d6f7e-4d1c-4a57-9c2e-2f4b1d3c5a6e";
  s.DisplayName = "Terminal 1";
  s.Version = 2;
  s.MacDeviceID = "dev";
  s.TmuxSessionName = "tr_0123456789abcdef0123456789abcdef";
  s.TerminalBundleID = "com.apple.Terminal";
  s.AgentID = "generic";
  s.LifecycleState = kLifecycleActive;
  s.ActivityState = kActivityIdle;
  s.UpdatedAtMs = 20;
  s.CreatedAtMs = 10;
  return s;
}

TEST(Records, TerminalSessionOrderAndOmissions) {
  EXPECT_EQ(DumpJson(ToJson(Sample())),
            R"({"sessionId":"0b7d6f7e-4d1c-4a57-9c2e-2f4b1d3c5a6e","displayName":"Terminal 1",)"
            R"("version":2,"macDeviceId":"dev","tmuxSessionName":"tr_0123456789abcdef0123456789abcdef",)"
            R"("terminalBundleId":"com.apple.Terminal","agentId":"generic","lifecycleState":"active",)"
            R"("activityState":"idle","clientAttached":false,"remoteControlled":false,)"
            R"("lastOutputSeq":0,"updatedAtMs":20,"createdAtMs":10})");
  TerminalSession full = Sample();
  full.AgentState = "working";
  full.Agent = "claude";
  full.LastLaunchWarning = "w";
  Json j = ToJson(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Indexes count from zero: the eleven fixed members take 0 to 10, so the optional pair lands on
  // 11 and 12, ahead of lastOutputSeq.
  EXPECT_EQ(keys[11], "agentState");
  EXPECT_EQ(keys[12], "agent");
  EXPECT_EQ(keys.back(), "lastLaunchWarning");

  // All 17 members are present in j, and the defaulted operator== compares every field of the
  // record.
  TerminalSession back;
  ASSERT_TRUE(FromJson(j, back));
  EXPECT_EQ(back, full);
}

TEST(Records, SnapshotAlwaysHasSessionsAndOmitsEmptyNotices) {
  Snapshot snap;
  snap.Host.Version = kProductVersion;
  Json j = ToJson(snap);
  // Indexing a missing key on a non-const Json inserts null, so is_array would fail if the member
  // were absent.
  EXPECT_TRUE(j["sessions"].is_array());
  EXPECT_TRUE(j["sessions"].empty());
  // Absence is tested with contains because indexing would create the key.
  EXPECT_FALSE(j.contains("agentNotices"));
  EXPECT_FALSE(j["host"].contains("tmuxPath"));
  EXPECT_FALSE(j["host"].contains("relayUrl"));
  EXPECT_TRUE(j["host"].contains("defaultTerminal"));
  // The values are positional, so reordering the fields of AgentNotice changes what this line
  // means.
  snap.AgentNotices.push_back({"n1", "completed", "claude", "s", "Terminal 1", 5});
  EXPECT_EQ(ToJson(snap)["agentNotices"][0]["noticeId"], "n1");
}

TEST(Records, RemoteSessionAndResults) {
  RemoteSession r;
  r.SessionID = "s";
  EXPECT_FALSE(ToJson(r).contains("agentNotice"));
  r.Notice = AgentNotice{"n", "completed", "codex", "s", "T", 1};
  EXPECT_EQ(ToJson(r)["agentNotice"]["agent"], "codex");
  EXPECT_FALSE(ToJson(CreateSessionResult{Sample(), ""}).contains("warning"));
  EXPECT_EQ(ToJson(AttachResult{Sample(), "Terminal.app"})["terminalName"], "Terminal.app");
  // An empty list must still appear as [], not null or a missing key.
  EXPECT_EQ(DumpJson(ToJson(RemoteSessionsResult{{}, 7})), R"({"sessions":[],"generatedAtMs":7})");
}

TEST(Records, VersionConflictCarriesTheStoredRecordThroughWrapping) {
  // Wrap puts its context in front of the text, while the kind and the payload have to survive for
  // ConflictCurrent to find the record.
  Error err = VersionConflictError(Sample()).Wrap("rename session");
  EXPECT_EQ(err.text(), "rename session: terminal name was changed by another client");
  auto current = ConflictCurrent(err);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Version, 2u);
  EXPECT_FALSE(ConflictCurrent(Error("other")));
}

}  // namespace
}  // namespace tiderun::model
