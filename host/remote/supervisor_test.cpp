// The relay supervisor against scripted relays on 127.0.0.1: configuration,
// hello and acknowledgement, heartbeats, request answers, publishing, retry
// delays, reconnection and the status it keeps.
#include "host/remote/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "host/remote/test_server.h"
#include "testing/env.h"
#include "testing/wait.h"

namespace tiderun::remote {
namespace {

using namespace std::chrono_literals;
using remote::testing::FakeRelay;
using remote::testing::ScriptedServer;
using remote::testing::ServerConn;
using tiderun::testing::WaitFor;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// Settings that keep a test quick and quiet: the hour-long interval keeps heartbeats out of tests
// that do not ask for them, and the retry delays run 20, 40, 80 and so on up to 640 ms.
SupervisorOptions Options(const std::string& url) {
  return SupervisorOptions{
      .host_id = "host-1",
      .version = "0.1.13",
      .config = {.URL = url, .PublicURL = url, .Token = kToken},
      .enabled = true,
      .heartbeat = 3600s,
      .retry_initial = 20ms,
      .retry_double_below = 600ms,
  };
}

// A supervisor running on its own thread until destroyed.
struct Running {
  // Members are initialised in the order they are declared, so sup and ctx exist before the thread
  // that uses them starts. Declaring thread earlier would let Run read unconstructed members.
  explicit Running(SupervisorOptions options)
      : sup(std::make_shared<Supervisor>(std::move(options))),
        thread([this] { sup->Run(ctx); }) {}
  // With a valid configuration Run loops until ctx ends, so a join without the cancel would hang.
  // Objects the options refer to have to be declared before the Running so that they outlive this
  // join.
  ~Running() {
    ctx.Cancel();
    thread.join();
  }
  std::shared_ptr<Supervisor> sup;
  Context ctx = Context::Background().WithCancel();
  std::thread thread;
};

// The relay's variables cleared and `vars` set, until the guard goes.
class Env : public tiderun::testing::ScopedEnv {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"TIDERUN_RELAY_URL", "TIDERUN_RELAY_HOST_TOKEN",
                             "TIDERUN_RELAY_PUBLIC_URL", "TIDERUN_RELAY_HEARTBEAT_MS"}) {
      Unset(name);
    }
    for (auto [name, value] : vars) Set(name, value);
  }
};

TEST(RelayConfig, FromEnvironment) {
  {
    // A URL without a token counts as not configured, and the URL that was given is not kept
    // either.
    Env env({{"TIDERUN_RELAY_URL", "ws://relay:1/h"}});
    auto c = FromEnvironment();
    EXPECT_FALSE(c.configured);
    EXPECT_EQ(c.config.URL, "");
    auto sup = Supervisor::New("h", "v");
    sup->Run(Context::Background());  // returns at once
    EXPECT_FALSE(sup->Status().Configured);
    EXPECT_EQ(sup->Status().URL, "");
  }
  {
    // Both values are trimmed and the public URL falls back to the relay URL. The three-character
    // token passes here because the length is left to Validate.
    Env env({{"TIDERUN_RELAY_URL", "  ws://relay:1/h \n"}, {"TIDERUN_RELAY_HOST_TOKEN", " tok "}});
    auto c = FromEnvironment();
    EXPECT_TRUE(c.configured);
    EXPECT_EQ(c.config.URL, "ws://relay:1/h");
    EXPECT_EQ(c.config.PublicURL, "ws://relay:1/h");
    EXPECT_EQ(c.config.Token, "tok");
  }
  {
    Env env({{"TIDERUN_RELAY_URL", "ws://a:1/"},
             {"TIDERUN_RELAY_HOST_TOKEN", kToken},
             {"TIDERUN_RELAY_PUBLIC_URL", "wss://user:pw@public.example/p?k=v#f"}});
    auto sup = Supervisor::New("h", "v");
    auto st = sup->Status();
    EXPECT_TRUE(st.Configured);
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.URL, "ws://a:1/");
    EXPECT_EQ(st.PublicURL, "wss://public.example/p");
  }
}

// Each failing row has one fault, so its text shows which check fired. The last two rows sit on
// either side of the token limit: 23 characters fail and 24 pass.
TEST(RelayConfig, Validate) {
  struct Case {
    const char* url;
    const char* public_url;
    std::string token;
    const char* error;  // empty: valid
  } cases[] = {
      {"ws://relay:8080/v1/host", "wss://relay.example", kToken, ""},
      {"ws://relay:port/", "ws://relay", kToken, "invalid relay URL: invalid port after host"},
      {"http://relay/", "ws://relay", kToken, "relay URL must use ws or wss"},
      {"ws:///path", "ws://relay", kToken, "relay URL is missing a host"},
      {"ws://relay", "https://relay", kToken, "public relay URL must use ws or wss"},
      {"ws://relay", "ws:///x", kToken, "public relay URL must use ws or wss"},
      {"ws://relay", "ws://a b", kToken, "public relay URL must use ws or wss"},
      {"ws://relay", "ws://relay", std::string(23, 't'),
       "relay host token must contain at least 24 characters"},
      {"ws://relay", "ws://relay", std::string(24, 't'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = Validate(Config{.URL = c.url, .PublicURL = c.public_url, .Token = c.token});
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// The invalid configuration makes Run return before any dial. The context never ends by itself, so
// a Run that retried here would hang the test.
TEST(RelaySupervisor, ShortTokenNeverConnects) {
  FakeRelay relay;
  auto options = Options(relay.url());
  options.config.Token = std::string(23, 'x');
  Supervisor sup(options);
  sup.Run(Context::Background());  // returns at once
  auto st = sup.Status();
  EXPECT_TRUE(st.Configured);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastError, "relay host token must contain at least 24 characters");
  EXPECT_EQ(relay.connections(), 0);
}

TEST(RelaySupervisor, HelloHeartbeatAndStatus) {
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  auto options = Options(relay.url());
  options.heartbeat = 100ms;
  Running run(options);
  auto hello = relay.Next("host.hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(DumpJson(*hello),
            R"({"schemaVersion":1,"type":"host.hello","requestId":"host-hello","hostId":"host-1",)"
            R"("hostVersion":"0.1.13"})");
  EXPECT_EQ(relay.authorization(), std::string("Bearer ") + kToken);
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
  auto st = run.sup->Status();
  EXPECT_EQ(st.LastError, "");
  EXPECT_GT(st.LastConnectedAtMs, 1700000000000);
  for (int i = 0; i < 2; ++i) {
    auto beat = relay.Next("host.heartbeat");
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["schemaVersion"], 1);
    EXPECT_EQ((*beat)["hostId"], "host-1");
    EXPECT_GT((*beat)["sentAtMs"].get<int64_t>(), 1700000000000);
    EXPECT_EQ(beat->size(), 4u);
  }

  // Ending the run ends the attempt at once and leaves the status alone.
  run.ctx.Cancel();
  run.thread.join();
  run.thread = std::thread([] {});
  EXPECT_TRUE(run.sup->Status().Connected);
}

class Echo : public Handler {
 public:
  proto::Response HandleRemote(const Context& ctx, const proto::Request& request,
                              const proto::Publisher& publisher) override {
    size_t count;
    {
      MutexLock lock(mu);
      seen.push_back(request);
      count = seen.size();
    }
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (request.type == "publish.please") {
      (void)publisher(proto::Event{.type = "from.handler", .session_id = "s"});
    }
    proto::Response r;
    r.schema_version = 7;  // forced back to 1
    r.result = Json::object({{"n", static_cast<int>(count)}});
    if (request.type == "typed") r.type = "custom.type";
    return r;
  }
  // The requests handled so far. The handler runs on the supervisor's thread;
  // the test reads them after the answers arrived over the socket, which
  // orders nothing in the memory model.
  std::vector<proto::Request> Seen() {
    MutexLock lock(mu);
    return seen;
  }

 private:
  Mutex mu;
  std::vector<proto::Request> seen GUARDED_BY(mu);
};

TEST(RelaySupervisor, RequestsAreAnswered) {
  FakeRelay relay;
  Running run(Options(relay.url()));
  ASSERT_TRUE(relay.Next("host.hello"));
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));

  auto request = [](const std::string& type, const std::string& id, const std::string& host,
                    int schema = 1) {
    return DumpJson(Json::object({{"schemaVersion", schema},
                                  {"type", type},
                                  {"requestId", id},
                                  {"hostId", host},
                                  {"deviceId", "dev"},
                                  {"permissions", Json::array({"viewer"})}}));
  };
  struct Case {
    std::string message;
    std::string answer;
  } before_handler[] = {
      {request("sessions.list", "r1", "host-1"),
       R"({"schemaVersion":1,"type":"relay.error","requestId":"r1","error":{"code":)"
       R"("handler_unavailable","message":"Mac Host has no remote request handler"}})"},
      {request("sessions.list", "r2", "host-1", 2),
       R"({"schemaVersion":1,"type":"relay.error","requestId":"r2","error":{"code":)"
       R"("invalid_request","message":"invalid device request envelope"}})"},
      {request("sessions.list", "", "host-1"),
       R"({"schemaVersion":1,"type":"relay.error","requestId":"","error":{"code":)"
       R"("invalid_request","message":"invalid device request envelope"}})"},
      {"this is not json",
       R"({"schemaVersion":1,"type":"relay.error","requestId":"","error":{"code":)"
       R"("invalid_request","message":"invalid device request envelope"}})"},
      {R"({"schemaVersion":1,"requestId":"r5","permissions":"viewer"})",
       R"({"schemaVersion":1,"type":"relay.error","requestId":"r5","error":{"code":)"
       R"("invalid_request","message":"invalid device request envelope"}})"},
      {request("sessions.list", "r6", "host-2"),
       R"({"schemaVersion":1,"type":"relay.error","requestId":"r6","error":{"code":)"
       R"("host_mismatch","message":"device request was routed to the wrong host"}})"},
  };
  for (const auto& c : before_handler) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(relay.Send(c.message));
    auto answer = relay.Next("relay.error");
    ASSERT_TRUE(answer);
    EXPECT_EQ(DumpJson(*answer), c.answer);
  }

  auto echo = std::make_shared<Echo>();
  run.sup->SetHandler(echo);
  ASSERT_TRUE(relay.Send(request("sessions.list", "r7", "host-1")));
  auto listed = relay.Next("sessions.list.result");
  ASSERT_TRUE(listed);
  EXPECT_EQ(DumpJson(*listed),
            R"({"schemaVersion":1,"type":"sessions.list.result","requestId":"r7",)"
            R"("result":{"n":1}})");
  ASSERT_TRUE(relay.Send(request("typed", "r8", "host-1")));
  ASSERT_TRUE(relay.Next("custom.type"));

  // The handler publishes through the supervisor.
  ASSERT_TRUE(relay.Send(request("publish.please", "r9", "host-1")));
  auto event = relay.Next("from.handler");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["hostId"], "host-1");
  ASSERT_TRUE(relay.Next("publish.please.result"));

  // A burst beyond the inbound queue's capacity is answered in order.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(relay.Send(request("burst", "b" + std::to_string(i), "host-1")));
  }
  for (int i = 0; i < 40; ++i) {
    auto r = relay.Next("burst.result");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["requestId"], "b" + std::to_string(i));
  }
  auto seen = echo->Seen();
  ASSERT_EQ(seen.size(), 43u);
  EXPECT_EQ(seen[0].device_id, "dev");
  EXPECT_EQ(seen[0].permissions, std::vector<std::string>{"viewer"});
}

TEST(RelaySupervisor, Publish) {
  FakeRelay relay;
  auto options = Options(relay.url());
  auto idle = std::make_shared<Supervisor>(options);
  auto off = idle->Publish(proto::Event{.type = "session.updated"});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "relay connection is not active");

  Running run(options);
  ASSERT_TRUE(relay.Next("host.hello"));
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
  auto publish = run.sup->AsPublisher();
  ASSERT_TRUE(publish(proto::Event{.type = "session.updated", .session_id = "s1"}));
  auto e = relay.Next("session.updated");
  ASSERT_TRUE(e);
  std::string id = (*e)["eventId"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  int64_t created = (*e)["createdAtMs"];
  EXPECT_GT(created, 1700000000000);
  EXPECT_EQ(DumpJson(*e), R"({"schemaVersion":1,"type":"session.updated","eventId":")" + id +
                              R"(","hostId":"host-1","deviceId":"","sessionId":"s1",)"
                              R"("subscriptionId":"","createdAtMs":)" +
                              std::to_string(created) + "}");

  // Given members are kept.
  ASSERT_TRUE(run.sup->Publish(proto::Event{.type = "terminal.output",
                                           .event_id = "given",
                                           .device_id = "d",
                                           .sequence = 9,
                                           .data = "\x1b[1m",
                                           .created_at_ms = 5}));
  auto out = relay.Next("terminal.output");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["eventId"], "given");
  EXPECT_EQ((*out)["sequence"], 9);
  EXPECT_EQ((*out)["data"], "G1sxbQ==");
  EXPECT_EQ((*out)["createdAtMs"], 5);
}

TEST(RelaySupervisor, RefusalAndRetryDelays) {
  FakeRelay relay(FakeRelay::Options{.refuse = "host token revoked"});
  auto options = Options(relay.url());
  options.retry_initial = 10ms;
  options.retry_double_below = 300ms;
  std::mutex mu;
  std::vector<int> delays;
  options.on_retry_wait = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    delays.push_back(static_cast<int>(d.count()));
  };
  {
    Running run(options);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return delays.size() >= 8;
    }, 5000ms));
    auto st = run.sup->Status();
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.LastError, "host token revoked");
  }
  // The pattern of 1, 2, 4, 8, 16, 32, 32 seconds, a hundred times faster.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 8),
            (std::vector<int>{10, 20, 40, 80, 160, 320, 320, 320}));
  EXPECT_GE(relay.connections(), 8);
}

TEST(RelaySupervisor, FailedAttemptsBecomeTheStatusError) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string error_prefix;
  } cases[] = {
      {"401", [](ServerConn& c) {
         if (c.ReadRequest()) c.SendRaw("HTTP/1.1 401 Unauthorized\r\n\r\n");
       }, "invalid websocket handshake"},
      {"never acknowledges", [](ServerConn& c) {
         if (c.ReadRequest() && c.Accept()) c.WaitClosed(3s);
       }, "i/o timeout"},
      {"garbage answer", [](ServerConn& c) {
         if (c.ReadRequest() && c.Accept() && c.ReadText()) c.SendFrame(1, "<html>");
         c.WaitClosed(1s);
       }, "decode relay acknowledgement: "},
      {"other answer", [](ServerConn& c) {
         if (c.ReadRequest() && c.Accept() && c.ReadText()) {
           c.SendFrame(1, R"({"schemaVersion":2,"type":"relay.ready"})");
         }
         c.WaitClosed(1s);
       }, "relay did not acknowledge host connection"},
      {"close frame", [](ServerConn& c) {
         if (c.ReadRequest() && c.Accept() && c.ReadText()) c.SendFrame(8, "\x03\xe8");
         c.WaitClosed(1s);
       }, "websocket closed"},
      {"cut after ready", [](ServerConn& c) {
         if (c.ReadRequest() && c.Accept() && c.ReadText()) {
           c.SendFrame(1, R"({"schemaVersion":1,"type":"relay.ready"})");
           c.SendRaw(std::string("\x81\x10{\"sch", 7));
         }
       }, "EOF"},
      {"masked frame after ready", [](ServerConn& c) {
         if (c.ReadRequest() && c.Accept() && c.ReadText()) {
           c.SendFrame(1, R"({"schemaVersion":1,"type":"relay.ready"})");
           c.SendFrame(1, "{}", true, true);
         }
         c.WaitClosed(1s);
       }, "invalid websocket masking"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto options = Options(server.url());
    options.hello_limit = 300ms;
    options.retry_initial = 10s;  // one attempt only
    Running run(options);
    ASSERT_TRUE(WaitFor([&] { return !run.sup->Status().LastError.empty(); }, 5000ms));
    auto st = run.sup->Status();
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.LastError.rfind(c.error_prefix, 0), 0u) << st.LastError;
  }
  // Nobody listening.
  ScriptedServer gone([](ServerConn&) {});
  std::string url = gone.url();
  gone.Stop();
  Running run(Options(url));
  ASSERT_TRUE(WaitFor([&] { return !run.sup->Status().LastError.empty(); }, 5000ms));
  EXPECT_NE(run.sup->Status().LastError.find("connection refused"), std::string::npos);
}

TEST(RelaySupervisor, ReconnectsAfterTheRelayRestarts) {
  FakeRelay relay;
  Running run(Options(relay.url()));
  ASSERT_TRUE(relay.Next("host.hello"));
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
  relay.Stop();
  ASSERT_TRUE(WaitFor([&] { return !run.sup->Status().Connected; }, 5000ms));
  EXPECT_FALSE(run.sup->Status().LastError.empty());
  ASSERT_TRUE(relay.Restart());
  ASSERT_TRUE(relay.Next("host.hello"));
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
  EXPECT_EQ(run.sup->Status().LastError, "");
  EXPECT_EQ(relay.connections(), 2);
}

class CountsLosses : public Handler {
 public:
  proto::Response HandleRemote(const Context&, const proto::Request&, const proto::Publisher&) override {
    return {};
  }
  void ConnectionLost() override { ++losses; }
  std::atomic<int> losses{0};
};

// The handler hears of each established connection that ended, once, and
// not of attempts that never connected.
TEST(RelaySupervisor, TheHandlerHearsWhenAConnectionEnds) {
  FakeRelay relay;
  Running run(Options(relay.url()));
  auto handler = std::make_shared<CountsLosses>();
  run.sup->SetHandler(handler);
  ASSERT_TRUE(relay.Next("host.hello"));
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
  EXPECT_EQ(handler->losses, 0);
  relay.Stop();
  ASSERT_TRUE(WaitFor([&] { return handler->losses == 1; }, 5000ms));
  // Refused attempts meanwhile (20, 40, 80 ms...) change nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler->losses, 1);
  ASSERT_TRUE(relay.Restart());
  ASSERT_TRUE(relay.Next("host.hello"));
  ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
  EXPECT_EQ(handler->losses, 1);
}

TEST(RelaySupervisor, SecretsStayOutOfLogsAndStatus) {
  std::mutex mu;
  std::string log;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += std::string(line) + "\n";
  });
  {
    FakeRelay relay;
    std::string url = "ws://admin:pa55word@127.0.0.1:" + std::to_string(relay.port()) +
                      "/v1/host?key=qu3ry#fr4g";
    Running run(Options(url));
    ASSERT_TRUE(relay.Next("host.hello"));
    ASSERT_TRUE(WaitFor([&] { return run.sup->Status().Connected; }, 5000ms));
    relay.Stop();
    ASSERT_TRUE(WaitFor([&] { return !run.sup->Status().Connected; }, 5000ms));
    auto st = run.sup->Status();
    std::string shown = st.URL + st.PublicURL + st.LastError;
    EXPECT_EQ(st.URL, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/host");
    for (const char* secret : {kToken, "pa55word", "admin", "qu3ry", "fr4g"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
  }
  SetLogSink({});
  std::lock_guard lock(mu);
  EXPECT_NE(log.find("relay connected: ws://127.0.0.1:"), std::string::npos) << log;
  for (const char* secret : {kToken, "pa55word", "admin", "qu3ry", "fr4g"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

}  // namespace
}  // namespace tiderun::remote
