#include "host/api/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <map>
#include <random>
#include <thread>

#include "base/files.h"
#include "host/model/names.h"
#include "host/remote/approvals.h"
#include "host/session/errors.h"
#include "host/stream/native.h"
#include "testing/testing.h"
#include "testing/wait.h"

namespace tiderun::api {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Connect;
using testing::WaitFor;

// The session that successful fake calls hand out. Version 4 and the name "Stored" differ from
// what the rename requests send (version 3, name "x"), so a conflict answer that carries them must
// have taken them from the error and not from the request.
model::TerminalSession StoredSession() {
  model::TerminalSession s;
  s.SessionID = "s1";
  s.DisplayName = "Stored";
  s.Version = 4;
  return s;
}

// Records what it was asked and answers what the test set up.
class FakeService : public LocalService {
 public:
  // Guards calls, watched and approval_timeouts, which connection threads append to. The fields
  // fail and delay are read without it, so a test changes them only between requests, when no
  // connection thread is using them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<Error> fail;              // every failing call answers this
  std::chrono::milliseconds delay{0};     // how long Snapshot takes
  std::vector<int> watched;
  std::vector<std::chrono::milliseconds> approval_timeouts;
  ApprovalOutcome approval;

  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Gives the prepared value unless fail is set. The failure is copied, not consumed, so it
  // applies to each later call until a test resets it. Methods that record do so before they
  // answer, so a failing call still shows up in calls.
  template <typename T>
  Result<T> Answer(T value) {
    if (fail) return std::unexpected(*fail);
    return value;
  }
  Status AnswerStatus() {
    if (fail) return std::unexpected(*fail);
    return {};
  }

  Result<model::Snapshot> Snapshot(const Context&) override {
    std::this_thread::sleep_for(delay);
    Record("snapshot");
    model::Snapshot snap;
    snap.Host.Version = "test";
    return Answer(snap);
  }
  Result<model::CreateSessionResult> Create(const Context&) override {
    return Answer(model::CreateSessionResult{StoredSession(), ""});
  }
  Result<model::AttachResult> Reattach(const Context&, const std::string& id) override {
    Record("reattach " + id);
    return Answer(model::AttachResult{StoredSession(), "Terminal.app"});
  }
  Result<model::RenameResult> Rename(const Context&, const std::string& id,
                                     const std::string& name, uint64_t expected) override {
    Record("rename " + id + " " + name + " " + std::to_string(expected));
    return Answer(model::RenameResult{StoredSession()});
  }
  Result<model::StopResult> Stop(const Context&, const std::string& id, bool confirmed) override {
    Record("stop " + id + " " + (confirmed ? "true" : "false"));
    if (!confirmed) return Fail("停止终端会话需要明确确认", session::kConfirmationRequiredKind);
    return Answer(model::StopResult{StoredSession()});
  }
  Result<model::TerminalSession> FocusedSession(const Context&) override {
    return Answer(StoredSession());
  }
  Result<model::StopResult> StopFocused(const Context&) override {
    return Answer(model::StopResult{StoredSession()});
  }
  Status SetDefaultTerminal(const Context&, const std::string& id) override {
    Record("default " + id);
    return AnswerStatus();
  }
  void WatchAppProcess(const Context&, int pid) override {
    std::lock_guard lock(mu);
    watched.push_back(pid);
  }
  Status HandleAgentReport(const Context&, const AgentReport& r) override {
    Record("agent " + r.raw + "|" + r.tmux_session + "|" + r.agent + "|" + r.cwd);
    return AnswerStatus();
  }
  ApprovalOutcome ApprovalAwait(const Context&, const ApprovalRequest& r) override {
    std::lock_guard lock(mu);
    approval_timeouts.push_back(r.timeout);
    return approval;
  }
  Result<bool> AgentHooksStatus(const Context&) override { return Answer(true); }
  Status EnableAgentHooks(const Context&) override { return AnswerStatus(); }
  Status DisableAgentHooks(const Context&) override { return AnswerStatus(); }
  Result<bool> CodexHooksStatus(const Context&) override { return Answer(false); }
  Status EnableCodexHooks(const Context&) override { return AnswerStatus(); }
  Status DisableCodexHooks(const Context&) override { return AnswerStatus(); }
  Status RevokeControl(const Context&, const std::string&) override { return AnswerStatus(); }
  Result<Json> CreatePairingOffer(const Context&) override { return Answer(Json::object()); }
  Result<Json> PairingClaims(const Context&, const std::string&) override {
    return Answer(Json::array());
  }
  Status ConfirmPairing(const Context&, const PairingConfirmation& c) override {
    std::string perms;
    for (const auto& p : c.permissions) perms += p + ",";
    Record("confirm " + c.offer_id + " " + c.claim_id + " " + (c.approved ? "yes " : "no ") + perms);
    return AnswerStatus();
  }
  Result<Json> PairedDevices(const Context&) override { return Answer(Json::array()); }
  Status RevokeDevice(const Context&, const std::string&) override { return AnswerStatus(); }
};

// A server on a socket in a temporary directory, serving on its own thread.
class ServerFixture : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    std::atomic<int>* shutdowns = &shutdowns_;
    if (!options.shutdown) options.shutdown = [shutdowns] { shutdowns->fetch_add(1); };
    server_ = std::make_unique<Server>(service_, std::move(options));
    path_ = dir_.Join("tiderun.sock");
    auto listener = Listen(path_);
    ASSERT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
    serving_ = std::thread([this] { served_ = server_->Serve(stop_, listener_); });
  }
  void TearDown() override {
    stop_.Cancel();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_);
    // Connection threads finish once their peers are gone.
    WaitFor([&] { return !server_ || server_->active_connections() == 0; }, 5000ms);
  }

  // Opens a new connection for each request and reads a single response line. A missing or
  // unparsable answer is recorded as a test failure and yields a default Json, so the caller's own
  // checks still run.
  Json Ask(const std::string& raw) {
    auto conn = Connect(path_);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->Send(raw));
    auto line = conn->ReadLine();
    EXPECT_TRUE(line) << raw;
    if (!line) return Json();
    auto json = ParseJson(*line);
    EXPECT_TRUE(json) << *line;
    return json ? *json : Json();
  }
  // The id is fixed at "r1", which is why the dumped responses in the tests contain it.
  // params_json is spliced in as it stands and must be valid JSON. An empty string leaves the
  // member out, while "null" sends an explicit null; the server treats these as different cases
  // for some methods.
  Json AskMethod(const std::string& method, const std::string& params_json = "") {
    std::string raw = R"({"version":1,"id":"r1","method":")" + method + "\"";
    if (!params_json.empty()) raw += ",\"params\":" + params_json;
    return Ask(raw + "}\n");
  }

  // Members are destroyed in reverse order, so the directory outlives the listener and the server
  // that use a socket inside it.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::unique_ptr<Server> server_;
  Listener listener_;
  Context stop_ = Context::Background().WithCancel();
  std::thread serving_;
  Status served_;
  std::atomic<int> shutdowns_{0};
};

// Two kinds of failure are told apart. A request that cannot be read is answered with an empty id
// and the connection is closed, as no next request can be located after it. One that was read but
// cannot be carried out echoes its id.
TEST_F(ServerFixture, EnvelopeErrors) {
  StartServer();
  struct Case {
    const char* name;
    std::string raw;
    std::string id;
    std::string code;
    std::string message;
  } cases[] = {
      {"version 2", R"({"version":2,"id":"a","method":"state.get"})", "a", "unsupported_protocol",
       "不支持的本地协议版本"},
      {"unknown method", R"({"version":1,"id":"b","method":"State.get"})", "b", "unknown_method",
       "未知的 Host 方法"},
      {"not JSON", "hello there\n", "", "invalid_request", "无法读取 Host 请求"},
      {"id of the wrong type", R"({"version":1,"id":7,"method":"state.get"})", "",
       "invalid_request", "无法读取 Host 请求"},
      {"not an object", R"([1,2])", "", "invalid_request", "无法读取 Host 请求"},
      {"cut short", R"({"version":1,"id":"c")", "", "invalid_request", "无法读取 Host 请求"},
      {"reattach without params", R"({"version":1,"id":"d","method":"session.reattach"})", "d",
       "operation_failed", "unexpected end of JSON input"},
      {"params of the wrong type", R"({"version":1,"id":"e","method":"session.stop","params":"x"})",
       "e", "operation_failed", "json: cannot decode string into an object"},
      {"member of the wrong type",
       R"({"version":1,"id":"f","method":"session.stop","params":{"sessionId":1}})", "f",
       "operation_failed", "json: cannot decode number into member \"sessionId\" of type string"},
      {"nested 50000 deep",
       R"({"version":1,"id":"g","method":"session.stop","params":{"x":)" + std::string(50000, '[') +
           std::string(50000, ']') + "}}",
       "", "invalid_request", "无法读取 Host 请求"},
      {"200000 empty lists",
       [] {
         // Each list adds three bytes with its comma, about 600,000 in all. That is below the
         // default budget of 1 MiB (1,048,576), so the refusal expected here does not come from
         // the byte budget.
         std::string raw = R"({"version":1,"id":"h","method":"state.get","params":[)";
         for (int i = 0; i < 200000; ++i) raw += i ? ",[]" : "[]";
         return raw + "]}";
       }(),
       "", "invalid_request", "无法读取 Host 请求"},
  };
  for (const auto& c : cases) {
    auto conn = Connect(path_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.raw));
    // Half-closing tells the server that no more input follows. Without it the unfinished request
    // would be answered only when the 20-second request deadline ran out.
    if (c.name == std::string("cut short")) shutdown(conn->fd(), SHUT_WR);
    auto line = conn->ReadLine();
    ASSERT_TRUE(line) << c.name;
    Json got = *ParseJson(*line);
    EXPECT_EQ(got["version"], 1) << c.name;
    EXPECT_EQ(got["id"], c.id) << c.name;
    EXPECT_FALSE(got.contains("result")) << c.name;
    EXPECT_EQ(got["error"]["code"], c.code) << c.name;
    EXPECT_EQ(got["error"]["message"], c.message) << c.name;
    if (c.code == "invalid_request") {
      EXPECT_TRUE(conn->WaitClosed()) << c.name;
    }
  }
  // None of the cases may reach a recording service method, including those that name a real
  // method but carry missing or mistyped params: decoding has to fail before the call.
  EXPECT_TRUE(service_->calls.empty());
}

TEST_F(ServerFixture, ManyRequestsOnOneConnectionAnsweredInOrder) {
  StartServer();
  auto conn = Connect(path_);
  ASSERT_TRUE(conn);
  // Back to back without separators, one spanning lines, keys in another case.
  ASSERT_TRUE(conn->Send(R"({"version":1,"id":"1","method":"session.reattach","params":{"sessionId":"a"}})"
                         R"({"Version":1,"ID":"2","Method":"session.reattach",)"
                         "\n"
                         R"("params":{"SESSIONID":"b","unknown":[1,{"x":"}"}]}}  )"
                         "\n"));
  // Both requests were sent in one go, so matching ids in this order shows that answers are not
  // reordered. The second also shows that a brace inside a string does not end a request and that
  // unknown members are ignored.
  for (const char* id : {"1", "2"}) {
    auto line = conn->ReadLine();
    ASSERT_TRUE(line);
    Json got = *ParseJson(*line);
    EXPECT_EQ(got["id"], id);
    EXPECT_EQ(got["result"]["terminalName"], "Terminal.app");
  }
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"reattach a", "reattach b"}));
  // The connection stays open for more until the client closes it.
  ASSERT_TRUE(conn->Send(R"({"version":1,"id":"3","method":"state.get"})"));
  EXPECT_TRUE(conn->ReadLine());
  // Ends only the client's sending side. The server sees the end of input between two requests and
  // closes without writing another line.
  shutdown(conn->fd(), SHUT_WR);
  EXPECT_TRUE(conn->WaitClosed());
}

TEST_F(ServerFixture, ErrorMappingThroughWrapping) {
  StartServer();
  struct Case {
    Error error;
    std::string code;
  } cases[] = {
      {model::VersionConflictError(StoredSession()).Wrap("rename"), "version_conflict"},
      {Error("terminal session not found", kNotFoundKind).Wrap("rename"), "not_found"},
      {model::NormalizeDisplayName("").error().Wrap("rename"), "invalid_name"},
      {model::NormalizeDisplayName(std::string(49, 'x')).error(), "invalid_name"},
      {model::NormalizeDisplayName("a\nb").error(), "invalid_name"},
      {Error("disk full").Wrap("write metadata transaction"), "operation_failed"},
  };
  for (const auto& c : cases) {
    service_->fail = c.error;
    Json got = AskMethod("session.rename", R"({"sessionId":"s1","displayName":"x","expectedVersion":3})");
    EXPECT_EQ(got["error"]["code"], c.code) << c.error.text();
    EXPECT_EQ(got["error"]["message"], c.error.text());
    if (c.code == "version_conflict") {
      EXPECT_EQ(got["error"]["data"]["session"]["version"], 4);
      EXPECT_EQ(got["error"]["data"]["session"]["displayName"], "Stored");
    } else {
      EXPECT_FALSE(got["error"].contains("data"));
    }
  }
  service_->fail.reset();
  Json stop = AskMethod("session.stop", R"({"sessionId":"s1","confirmed":false})");
  EXPECT_EQ(stop["error"]["code"], "confirmation_required");
  EXPECT_EQ(stop["error"]["message"], "停止终端会话需要明确确认");
}

// Every kind of error the daemon raises, with the code it has here.
TEST_F(ServerFixture, EachErrorKindHasItsCode) {
  StartServer();
  struct Case {
    Error error;
    std::string code;
  } cases[] = {
      {model::VersionConflictError(StoredSession()), "version_conflict"},
      {Error("e", kNotFoundKind), "not_found"},
      {Error("e", session::kConfirmationRequiredKind), "confirmation_required"},
      {Error("e", model::kNameEmptyKind), "invalid_name"},
      {Error("e", model::kNameTooLongKind), "invalid_name"},
      {Error("e", model::kNameControlKind), "invalid_name"},
      // Kinds only the remote handler tells apart.
      {Error("e", session::kNotAvailableKind), "operation_failed"},
      {Error("e", stream::kNativeRecoveryRequiredKind), "operation_failed"},
      {Error("e", remote::kLeaseConflictKind), "operation_failed"},
      {Error("e", remote::kLeaseInvalidKind), "operation_failed"},
      {Error("e", remote::kLeaseNotOwnedKind), "operation_failed"},
      {Error("e", remote::kLeaseNotHeldKind), "operation_failed"},
      {Error("e", remote::kApprovalNotFoundKind), "operation_failed"},
      {Error("e", remote::kApprovalExpiredKind), "operation_failed"},
      {Error("e", remote::kApprovalConsumedKind), "operation_failed"},
      {Error("e", remote::kApprovalSignatureInvalidKind), "operation_failed"},
      {Error("e", remote::kApprovalDecisionInvalidKind), "operation_failed"},
  };
  for (const auto& c : cases) {
    const char* kind = c.error.kind()->name.data();
    service_->fail = c.error.Wrap("op");
    Json got = AskMethod("session.rename", R"({"sessionId":"s1","displayName":"x","expectedVersion":3})");
    EXPECT_EQ(got["error"]["code"], c.code) << kind;
    EXPECT_EQ(got["error"]["message"], "op: " + c.error.text()) << kind;
  }
}

TEST_F(ServerFixture, MethodResults) {
  StartServer();
  EXPECT_EQ(AskMethod("state.get")["result"]["host"]["version"], "test");
  EXPECT_EQ(DumpJson(AskMethod("settings.default-terminal", R"({"bundleId":"com.x"})")),
            R"({"version":1,"id":"r1","result":{"bundleId":"com.x"}})");
  // A null params decodes to zero values.
  EXPECT_EQ(AskMethod("session.rename", "null")["result"]["session"]["sessionId"], "s1");
  // Comparing the whole dumped line shows that result is present and null, and that no error
  // member is sent. A pid of 0 or below gets this answer and never reaches the service; just 4242
  // ends up in watched.
  EXPECT_EQ(DumpJson(AskMethod("host.registerApp", R"({"pid":0})")),
            R"({"version":1,"id":"r1","result":null})");
  EXPECT_EQ(AskMethod("host.registerApp", R"({"pid":-3})")["result"], nullptr);
  EXPECT_EQ(AskMethod("host.registerApp", R"({"pid":4242})")["result"]["ok"], true);
  EXPECT_EQ(service_->watched, std::vector<int>{4242});
  EXPECT_EQ(AskMethod("agent.hooks.status")["result"]["enabled"], true);
  // Enabling and disabling return a bare status from the service, so the server supplies the flag
  // itself: true here although the fake's Codex status says false.
  EXPECT_EQ(AskMethod("codex.hooks.enable")["result"]["enabled"], true);
  EXPECT_EQ(AskMethod("agent.hooks.disable")["result"]["enabled"], false);
  EXPECT_EQ(AskMethod("control.revoke", R"({"sessionId":"q"})")["result"]["sessionId"], "q");
  EXPECT_EQ(AskMethod("agent.event", R"({"raw":"{}","tmuxSession":"tr_x","agent":"codex","cwd":"/w"})")
                ["result"]["ok"],
            true);
  EXPECT_EQ(AskMethod("pairing.confirm",
                      R"({"offerId":"o","claimId":"c","approved":true,"permissions":["viewer","controller"]})")
                ["result"]["ok"],
            true);
  EXPECT_TRUE(AskMethod("pairing.devices")["result"].is_array());
  // Holds just the methods that record. The third entry comes from the null params above: empty
  // strings and version 0. Registering an app, the hook methods, control.revoke and
  // pairing.devices are absent because the fake does not record them.
  std::vector<std::string> want = {"snapshot", "default com.x", "rename   0",
                                   "agent {}|tr_x|codex|/w",
                                   "confirm o c yes viewer,controller,"};
  EXPECT_EQ(service_->calls, want);
  EXPECT_EQ(AskMethod("host.shutdown")["result"]["ok"], true);
  EXPECT_EQ(shutdowns_.load(), 1);
}

TEST_F(ServerFixture, ApprovalAwaitTimeoutsAndDecisions) {
  StartServer();
  for (const char* t : {"0", "-5", "1", "120000", "120001"}) {
    AskMethod("approval.await", std::string(R"({"raw":"{}","tmuxSession":"tr_a","timeoutMs":)") + t + "}");
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(service_->approval_timeouts,
            (std::vector<milliseconds>{milliseconds(60000), milliseconds(60000), milliseconds(1),
                                       milliseconds(120000), milliseconds(60000)}));
  struct Case {
    ApprovalOutcome outcome;
    std::string want;
  } cases[] = {
      {{"allow", std::nullopt}, "allow"},
      {{"allow", Error("late")}, "allow"},
      {{"", Error("device does not hold the control lease", remote::kLeaseNotHeldKind).Wrap("await")},
       "local"},
      {{"", Error("timed out")}, "deny"},
      {{"", std::nullopt}, "deny"},
  };
  for (const auto& c : cases) {
    service_->approval = c.outcome;
    Json got = AskMethod("approval.await", R"({"timeoutMs":5})");
    EXPECT_EQ(DumpJson(got["result"]), R"({"decision":")" + c.want + "\"}");
  }
  EXPECT_EQ(AskMethod("approval.await", R"({"timeoutMs":"soon"})")["error"]["code"],
            "operation_failed");
}

TEST_F(ServerFixture, ConnectionBudgetAndDeadlines) {
  StartServer({.connection_budget = 4096, .request_deadline = 300ms, .approval_deadline = 300ms});
  {
    // One request larger than the whole budget.
    auto conn = Connect(path_);
    std::string big = R"({"version":1,"id":"x","method":"state.get","pad":")" +
                      std::string(8192, 'a') + "\"}";
    conn->Send(big);
    auto line = conn->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ((*ParseJson(*line))["error"]["code"], "invalid_request");
    EXPECT_TRUE(conn->WaitClosed());
  }
  {
    // The budget counts over the whole connection: small requests are
    // answered until it is used up; the one it cuts is unreadable.
    auto conn = Connect(path_);
    std::string one = R"({"version":1,"id":"y","method":"state.get"})";
    int answered = 0;
    std::string last_code;
    for (int i = 0; i < 200; ++i) {
      if (!conn->Send(one)) break;
      auto line = conn->ReadLine(2000ms);
      if (!line) break;
      Json got = *ParseJson(*line);
      if (got.contains("error")) {
        last_code = got["error"]["code"];
        break;
      }
      ++answered;
    }
    EXPECT_EQ(answered, static_cast<int>(4096 / one.size()));
    EXPECT_EQ(last_code, "invalid_request");
    EXPECT_TRUE(conn->WaitClosed());
  }
  {
    // Half a request and then silence: answered as unreadable once the
    // deadline passes.
    auto conn = Connect(path_);
    conn->Send(R"({"version":1,)");
    auto line = conn->ReadLine(5000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ((*ParseJson(*line))["error"]["code"], "invalid_request");
    EXPECT_TRUE(conn->WaitClosed());
  }
  {
    // An idle connection is simply dropped.
    auto conn = Connect(path_);
    EXPECT_TRUE(conn->WaitClosed(5000ms));
  }
  {
    // An operation that outlasts the response deadline still runs, but its
    // answer is never written.
    service_->delay = 600ms;
    auto conn = Connect(path_);
    conn->Send(R"({"version":1,"id":"slow","method":"state.get"})");
    EXPECT_TRUE(conn->WaitClosed(5000ms));
    // The operation records itself only when it ends, after the connection
    // closed; read under the service's lock once it has.
    std::string last;
    WaitFor(
        [&] {
          std::lock_guard lock(service_->mu);
          if (!service_->calls.empty()) last = service_->calls.back();
          return last == "snapshot";
        },
        5000ms);
    EXPECT_EQ(last, "snapshot");
  }
}

TEST_F(ServerFixture, HundredsOfConcurrentClients) {
  // A generous wait for a slot: slow machines and sanitizers must not turn
  // a queue into refusals.
  StartServer({.busy_wait = 10000ms});
  // Clients as the app and the hook script are: connect, ask, read, close.
  // More of them than the server serves at once all get their answers.
  constexpr int kClients = 300;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> most_active{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = Connect(path_);
      if (!conn) return;
      conn->Send(R"({"version":1,"id":")" + std::to_string(i) + R"(","method":"state.get"})");
      auto line = conn->ReadLine(10000ms);
      if (line) answers[i] = *line;
      int now = server_->active_connections();
      int seen = most_active.load();
      while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    auto got = ParseJson(answers[i]);
    ASSERT_TRUE(got) << i << ": " << answers[i];
    EXPECT_EQ((*got)["id"], std::to_string(i));
    EXPECT_TRUE(got->contains("result")) << answers[i];
  }
  EXPECT_LE(most_active.load(), 32);
  WaitFor([&] { return server_->active_connections() == 0; }, 5000ms);
  EXPECT_EQ(server_->active_connections(), 0);
}

TEST_F(ServerFixture, ConnectionsBeyondTheCapWaitThenAreRefused) {
  StartServer({.request_deadline = 5000ms, .max_connections = 4, .busy_wait = 300ms});
  std::vector<Conn> idle;
  for (int i = 0; i < 4; ++i) {
    auto conn = Connect(path_);
    ASSERT_TRUE(conn);
    idle.push_back(std::move(*conn));
  }
  WaitFor([&] { return server_->active_connections() >= 4; }, 2000ms);
  ASSERT_EQ(server_->active_connections(), 4);

  // All slots are taken and stay taken: a clear refusal, then the close.
  auto refused = Connect(path_);
  ASSERT_TRUE(refused);
  refused->Send(R"({"version":1,"id":"late","method":"state.get"})");
  auto line = refused->ReadLine();
  ASSERT_TRUE(line);
  Json got = *ParseJson(*line);
  EXPECT_EQ(got["error"]["code"], "operation_failed");
  EXPECT_EQ(got["error"]["message"], "host is busy: too many connections");
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_EQ(server_->active_connections(), 4);

  // A slot that frees up while a connection waits serves it.
  auto waiting = Connect(path_);
  ASSERT_TRUE(waiting);
  waiting->Send(R"({"version":1,"id":"next","method":"state.get"})");
  idle.pop_back();
  auto answer = waiting->ReadLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*ParseJson(*answer))["id"], "next");
  EXPECT_TRUE((*ParseJson(*answer)).contains("result"));
}

// Mutated requests (flipped, inserted, cut and spliced bytes, seeded so a
// failure repeats) never crash or stall the server: every answer is one JSON
// line of protocol version 1, and the server keeps serving afterwards.
TEST_F(ServerFixture, MutatedRequestsGetProtocolAnswers) {
  // The short deadlines limit how long one odd input can hold up the 1500 rounds.
  StartServer({.connection_budget = 1 << 20, .request_deadline = 200ms, .approval_deadline = 200ms});
  const std::vector<std::string> seeds = {
      R"({"version":1,"id":"a","method":"state.get"})",
      R"({"version":1,"id":"b","method":"session.rename","params":{"sessionId":"s1","displayName":"名字","expectedVersion":2}})",
      R"({"version":1,"id":"c","method":"pairing.confirm","params":{"offerId":"o","claimId":"c","approved":true,"permissions":["viewer"]}})",
      R"({"version":1,"id":"d","method":"approval.await","params":{"raw":"e30=","timeoutMs":5}} {"version":1,"id":"e","method":"host.registerApp","params":{"pid":0}})",
  };
  std::mt19937 rng(20261214);
  // Picks an index from 0 to n - 1. The engine's sequence is fixed by the standard, but the
  // distribution's is not, so a failure repeats only with the same standard library.
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string interesting = "{}[]\":,\\ \n0123456789-.eEtrufalsn\x00\xff\xc3";
  std::map<std::string, int> codes;  // what the answers said: mutations must reach past parsing
  for (int i = 0; i < 1500; ++i) {
    std::string input = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(4));
    // An edit may leave nothing, for example a cut at position 0. The loop then stops, as there is
    // no position left to pick, and the empty input is sent as it is.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      size_t at = pick(input.size());
      // In order: flip one bit, insert one character, erase up to eight bytes, insert a whole
      // seed, cut off the rest.
      switch (pick(5)) {
        case 0: input[at] = static_cast<char>(input[at] ^ (1 << pick(8))); break;
        case 1: input.insert(at, 1, interesting[pick(interesting.size())]); break;
        case 2: input.erase(at, 1 + pick(8)); break;
        case 3: input.insert(at, seeds[pick(seeds.size())]); break;
        default: input.resize(at); break;
      }
    }
    auto conn = Connect(path_);
    ASSERT_TRUE(conn);
    conn->Send(input);
    // Ends the input, so a request that was cut is judged at once and not only at the deadline. It
    // also makes the server close the connection, which ends the read loop below.
    shutdown(conn->fd(), SHUT_WR);
    // One input can hold several requests, as the fourth seed does or after a splice, so lines are
    // read until none comes.
    for (;;) {
      auto line = conn->ReadLine(5000ms);
      if (!line) break;
      auto answer = ParseJson(*line);
      ASSERT_TRUE(answer) << "input: " << input << "\nanswer: " << *line;
      EXPECT_EQ((*answer)["version"], 1) << input;
      EXPECT_TRUE(answer->contains("result") != answer->contains("error")) << *line;
      codes[answer->contains("error") ? (*answer)["error"]["code"].get<std::string>() : "ok"]++;
    }
  }
  // Guards the test itself: if every mutation failed in parsing, the checks above would pass
  // without having exercised dispatch or the decoding of params.
  for (const char* code : {"ok", "invalid_request", "unknown_method", "operation_failed"}) {
    EXPECT_GT(codes[code], 0) << code;
  }
  EXPECT_EQ(AskMethod("state.get")["result"]["host"]["version"], "test");
}

TEST(Listen, ReplacesStaleSocketRefusesOtherFilesAndIsPrivate) {
  TempDir dir;
  std::string path = dir.Join("tiderun.sock");
  {
    auto first = Listen(path);
    ASSERT_TRUE(first) << first.error().text();
  }  // closed without removing the file, as a killed daemon leaves it
  // The path still holds the socket file of the first listener, so a plain bind would fail with
  // "address in use"; Listen() has to remove it first.
  auto second = Listen(path);
  ASSERT_TRUE(second) << second.error().text();
  struct stat st;
  // lstat looks at the path itself without following a symbolic link, so the type and mode checked
  // are those of the entry Listen() made.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string file = dir.Join("regular");
  ASSERT_TRUE(WriteFileAtomic(file, "keep"));
  auto refused = Listen(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to replace non-socket IPC path: " + file);
  // A refusal must leave the file untouched, so the check on its type has to come before any
  // removal.
  EXPECT_EQ(*ReadFile(file), "keep");
}

}  // namespace
}  // namespace tiderun::api
