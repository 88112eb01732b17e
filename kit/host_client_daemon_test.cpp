// HostClient against the real daemon binary in a private state root: the
// records the daemon writes must decode, and its error answers must arrive as
// requestFailed carrying the daemon's own code and text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kit/host_client.h"
#include "testing/testing.h"

namespace tiderun::kit {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;

// The daemon's code of a failed call, or "" when the call failed otherwise.
template <class T>
std::string CodeOf(const HostResult<T>& r) {
  if (r || r.error().kind() != HostClientError::Kind::requestFailed) return "";
  EXPECT_EQ(r.error().description(), r.error().apiError()->message);
  return r.error().apiError()->code;
}

TEST(HostClientDaemon, SnapshotAndRegistration) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  HostClient client(daemon.socket());

  auto snap = client.snapshot();
  ASSERT_TRUE(snap) << snap.error().description();
  EXPECT_EQ(snap->host.pid, daemon.pid());
  EXPECT_EQ(snap->host.socketPath, daemon.socket());
  EXPECT_EQ(snap->host.stateDirectory, daemon.root());
  EXPECT_TRUE(snap->sessions.empty());

  // The daemon answers a pid of 0 with a null result: nothing is watched.
  auto none = client.registerApp(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), HostClientError::missingResult());
  EXPECT_TRUE(client.registerApp(static_cast<int32_t>(getpid())));
}

TEST(HostClientDaemon, DaemonErrorsArriveAsRequestFailed) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  HostClient client(daemon.socket());

  auto missing = client.rename("no-such-session", "x", 0);
  EXPECT_EQ(CodeOf(missing), "not_found");
  EXPECT_EQ(CodeOf(client.reattach("no-such-session")), "not_found");

  // Whatever this daemon can already serve must decode; what it cannot serve
  // yet answers "operation_failed". Either way the answer is never a transport
  // or decoding failure.
  struct Case {
    const char* name;
    std::function<std::optional<HostClientError>()> call;
  };
  auto failure = [](auto r) -> std::optional<HostClientError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"pairing.create", [&] { return failure(client.createPairingOffer()); }},
      {"pairing.claims", [&] { return failure(client.pairingClaims("offer")); }},
      {"pairing.devices", [&] { return failure(client.pairedDevices()); }},
      {"pairing.confirm", [&] { return failure(client.confirmPairing("o", "c", false, {})); }},
      {"pairing.revoke", [&] { return failure(client.revokeDevice("d")); }},
      {"control.revoke", [&] { return failure(client.revokeControl("s")); }},
      {"agent.hooks.disable", [&] { return failure(client.disableAgentHooks()); }},
      {"codex.hooks.disable", [&] { return failure(client.disableCodexHooks()); }},
      {"session.focused", [&] { return failure(client.focusedSession()); }},
  };
  for (const auto& c : cases) {
    auto error = c.call();
    if (!error) continue;
    ASSERT_EQ(error->kind(), HostClientError::Kind::requestFailed)
        << c.name << ": " << error->description();
    EXPECT_FALSE(error->apiError()->code.empty()) << c.name;
    EXPECT_FALSE(error->apiError()->message.empty()) << c.name;
  }
  EXPECT_EQ(CodeOf(client.pairedDevices()), "operation_failed")
      << "pairing is served now: give this check a method the daemon still lacks";
}

TEST(HostClientDaemon, SessionLifecycleWhenTheDaemonCreatesSessions) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  HostClient client(daemon.socket());
  auto created = client.createSession();
  if (!created) {
    EXPECT_EQ(CodeOf(created), "operation_failed") << created.error().description();
    GTEST_SKIP() << "this daemon cannot create sessions yet: " << created.error().description();
  }
  const TerminalSession& session = created->session;
  EXPECT_TRUE(session.isActive());

  auto conflict = client.rename(session.sessionId, "new", session.version + 5);
  ASSERT_EQ(CodeOf(conflict), "version_conflict");
  ASSERT_TRUE(conflict.error().apiError()->data);
  EXPECT_EQ(conflict.error().apiError()->data->session.sessionId, session.sessionId);

  auto renamed = client.rename(session.sessionId, "new", session.version);
  ASSERT_TRUE(renamed) << renamed.error().description();
  EXPECT_EQ(renamed->session.displayName, "new");

  auto stopped = client.stop(session.sessionId);
  ASSERT_TRUE(stopped) << stopped.error().description();
  EXPECT_FALSE(stopped->session.isActive());
}

TEST(HostClientDaemon, ShutdownStopsTheDaemon) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  auto r = HostClient(daemon.socket()).shutdown();
  ASSERT_TRUE(r) << r.error().description();
  auto exited = daemon.WaitExit(20s);
  ASSERT_TRUE(exited) << "the daemon kept running after host.shutdown";
  auto after = HostClient(daemon.socket()).snapshot();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), HostClientError::Kind::connectionFailed);
}

}  // namespace
}  // namespace tiderun::kit
