// The real daemon with a relay configured in its environment, against a
// scripted relay on 127.0.0.1: hello, heartbeats, answers, reconnection, the
// relay members of state.get, and a local API that stays responsive while
// the relay stalls.
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "testing/testing.h"
#include "testing/wait.h"
#include "host/remote/test_server.h"

namespace tiderun {
namespace {

using namespace std::chrono_literals;
using testing::CallMethod;
using testing::Daemon;
using testing::WaitFor;
using remote::testing::FakeRelay;
using remote::testing::ScriptedServer;
using remote::testing::ServerConn;

constexpr char kToken[] = "daemon-test-token-0123456789abcdef";

Json HostStatus(const Daemon& d) {
  auto snap = CallMethod(d.socket(), "state.get");
  if (!snap) return Json();
  return (*snap)["result"]["host"];
}

TEST(DaemonRelay, ConnectsAnswersAndReconnects) {
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  std::string port = std::to_string(relay.port());
  Daemon daemon({.env = {{"TIDERUN_RELAY_URL", relay.url() + "?token=q"},
                         {"TIDERUN_RELAY_HOST_TOKEN", kToken},
                         {"TIDERUN_RELAY_PUBLIC_URL", "wss://phone:s3cret@relay.example/v1#x"},
                         {"TIDERUN_RELAY_HEARTBEAT_MS", "200"}}});
  ASSERT_TRUE(daemon.Start());

  auto hello = relay.Next("host.hello", 10s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(relay.authorization(), std::string("Bearer ") + kToken);
  ASSERT_TRUE(WaitFor([&] { return HostStatus(daemon)["relayConnected"] == true; }));
  Json host = HostStatus(daemon);
  EXPECT_EQ((*hello)["hostId"], host["macDeviceId"]);
  EXPECT_EQ((*hello)["hostVersion"], "0.1.13");
  EXPECT_EQ(host["relayConfigured"], true);
  EXPECT_EQ(host["relayUrl"], "ws://127.0.0.1:" + port + "/v1/host");
  EXPECT_EQ(host["relayPublicUrl"], "wss://relay.example/v1");
  EXPECT_FALSE(host.contains("relayError"));

  auto beat = relay.Next("host.heartbeat");
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["hostId"], host["macDeviceId"]);

  Json request = Json::object({{"schemaVersion", 1},
                               {"type", "sessions.list"},
                               {"requestId", "req-1"},
                               {"hostId", host["macDeviceId"]},
                               {"deviceId", "phone-1"},
                               {"permissions", Json::array({"viewer"})}});
  ASSERT_TRUE(relay.Send(request));
  // The daemon's remote handler answers; a session list without sessions.
  auto answer = relay.Next("sessions.list.result");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["requestId"], "req-1");
  EXPECT_EQ(DumpJson((*answer)["result"]["sessions"]), "[]") << DumpJson(*answer);
  EXPECT_FALSE(answer->contains("error")) << DumpJson(*answer);

  // The relay goes away: disconnected with its error; it comes back: the
  // daemon connects again after its delay.
  relay.Stop();
  ASSERT_TRUE(WaitFor([&] { return HostStatus(daemon)["relayConnected"] == false; }));
  host = HostStatus(daemon);
  EXPECT_EQ(host["relayConfigured"], true);
  EXPECT_TRUE(host.contains("relayError"));
  ASSERT_TRUE(relay.Restart());
  ASSERT_TRUE(relay.Next("host.hello", 15s));
  ASSERT_TRUE(WaitFor([&] { return HostStatus(daemon)["relayConnected"] == true; }));
  EXPECT_FALSE(HostStatus(daemon).contains("relayError"));
  EXPECT_GE(relay.connections(), 2);

  std::string log = daemon.Log();
  EXPECT_NE(log.find("relay connected: ws://127.0.0.1:" + port + "/v1/host"), std::string::npos)
      << log;
  for (const char* secret : {kToken, "s3cret", "token=q"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  EXPECT_EQ(daemon.Stop().exit_code, 0);
}

// Session events the daemon publishes reach the relay as event envelopes.
TEST(DaemonRelay, SessionEventsReachTheRelay) {
  FakeRelay relay;
  Daemon daemon({.env = {{"TIDERUN_RELAY_URL", relay.url()},
                         {"TIDERUN_RELAY_HOST_TOKEN", kToken}}});
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(relay.Next("host.hello", 10s));
  ASSERT_TRUE(WaitFor([&] { return HostStatus(daemon)["relayConnected"] == true; }));
  std::string host_id = HostStatus(daemon)["macDeviceId"];

  auto created = CallMethod(daemon.socket(), "session.create");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->contains("result")) << DumpJson(*created);
  std::string id = (*created)["result"]["session"]["sessionId"];
  auto event = relay.Next("session.created");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["schemaVersion"], 1);
  EXPECT_EQ((*event)["hostId"], host_id);
  EXPECT_EQ((*event)["sessionId"], id);
  EXPECT_EQ((*event)["deviceId"], "");
  EXPECT_EQ((*event)["eventId"].get<std::string>().size(), 24u);
  EXPECT_GT((*event)["createdAtMs"].get<int64_t>(), 1700000000000);

  auto stopped = CallMethod(daemon.socket(), "session.stop",
                            Json{{"sessionId", id}, {"confirmed", true}});
  ASSERT_TRUE(stopped);
  auto updated = relay.Next("session.updated");
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["sessionId"], id);
}

TEST(DaemonRelay, LocalApiStaysResponsiveWhileTheRelayStalls) {
  // Accepts the connection and the upgrade request, then never answers.
  std::atomic<int> stalled{0};
  ScriptedServer stalling([&](ServerConn& c) {
    if (!c.ReadRequest()) return;
    ++stalled;
    c.WaitClosed(30s);
  });
  Daemon daemon({.env = {{"TIDERUN_RELAY_URL", stalling.url()},
                         {"TIDERUN_RELAY_HOST_TOKEN", kToken}}});
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(WaitFor([&] { return stalled > 0; }));
  for (int i = 0; i < 5; ++i) {
    auto snap = CallMethod(daemon.socket(), "state.get");
    ASSERT_TRUE(snap) << snap.error().text();
    const Json& host = (*snap)["result"]["host"];
    EXPECT_EQ(host["relayConfigured"], true);
    EXPECT_EQ(host["relayConnected"], false);
  }
  // The stalled handshake ends after its 10 seconds with a time-out.
  ASSERT_TRUE(WaitFor([&] { return HostStatus(daemon).contains("relayError"); }, 15s));
  EXPECT_EQ(HostStatus(daemon)["relayError"], "i/o timeout");
  // SIGTERM is not held up by the relay loop.
  EXPECT_EQ(daemon.Stop().exit_code, 0);
}

TEST(DaemonRelay, StatusWithoutOrWithBadConfiguration) {
  struct Case {
    std::vector<EnvEdit> env;
    bool configured;
    const char* error;  // empty: no relayError member
    const char* url;
  } cases[] = {
      {{{"TIDERUN_RELAY_URL", "ws://127.0.0.1:9/"}}, false, "", ""},
      {{{"TIDERUN_RELAY_URL", "ws://127.0.0.1:9/"}, {"TIDERUN_RELAY_HOST_TOKEN", "short"}},
       true, "relay host token must contain at least 24 characters", "ws://127.0.0.1:9/"},
      {{{"TIDERUN_RELAY_URL", "https://user:pw@127.0.0.1:9/"},
        {"TIDERUN_RELAY_HOST_TOKEN", kToken}},
       true, "relay URL must use ws or wss", "https://127.0.0.1:9/"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.env.push_back({"TIDERUN_RELAY_PUBLIC_URL", std::nullopt});
    if (!c.configured) c.env.push_back({"TIDERUN_RELAY_HOST_TOKEN", std::nullopt});
    Daemon daemon({.env = c.env});
    ASSERT_TRUE(daemon.Start());
    Json host;
    ASSERT_TRUE(WaitFor([&] {
      host = HostStatus(daemon);
      return !c.configured || host.contains("relayError");
    }));
    EXPECT_EQ(host["relayConfigured"], c.configured);
    EXPECT_EQ(host["relayConnected"], false);
    if (*c.error != '\0') {
      EXPECT_EQ(host["relayError"], c.error);
    } else {
      EXPECT_FALSE(host.contains("relayError"));
    }
    if (*c.url != '\0') {
      EXPECT_EQ(host["relayUrl"], c.url);
    } else {
      EXPECT_FALSE(host.contains("relayUrl"));
    }
    EXPECT_EQ(daemon.Log().find("pw@"), std::string::npos);
  }
}

}  // namespace
}  // namespace tiderun
