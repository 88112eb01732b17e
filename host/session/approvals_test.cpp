// Approval requests through the session service as the daemon wires it: a
// real metadata store, real lease and approval managers on the test's clock,
// and a relay of the test's own on a loopback port for the device list.
#include "host/session/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/log.h"
#include "host/remote/relay_testing.h"
#include "host/session/service.h"
#include "host/session/session_testing.h"
#include "proto/ed25519.h"
#include "testing/wait.h"

namespace tiderun::session {
namespace {

using namespace std::chrono_literals;
using remote::testing::LoopbackRelayHttp;
using remote::testing::ScriptedRelay;
using remote::testing::ScriptedReply;
using remote::testing::ScriptedRequest;

// A fixed wall clock, so that expiry times can be asserted exactly: a request with the default 60
// s wait expires at kStartMs + 60'000.
constexpr int64_t kStartMs = 1'765'700'000'000;

struct Phone {
  std::string id, seed, public_key;  // public_key: standard base64
};

// Every call makes a new key pair, so a second phone with the same id would sign with a key that
// does not match the first one's public key.
Phone MakePhone(const std::string& id) {
  Phone p{id, *e2ee::Ed25519GenerateSeed(), ""};
  p.public_key = Base64Encode(*e2ee::Ed25519PublicKey(p.seed));
  return p;
}

class ApprovalsTest : public ::testing::Test {
 protected:
  // The order matters: OpenState fills paths_ and store_, which the service options then copy, and
  // devices_ is ready before the service can ask the relay for it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tiderun::testing::OpenState(state_.path(), paths_, store_));
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    });
    devices_ = Json::array({Device(a_), Device(b_)});
    service_ = std::make_unique<Service>(ServiceOptions{
        .version = model::kProductVersion,
        .paths = paths_,
        .store = store_,
        .desktop = terminal::PlatformDesktop(),
        .publisher =
            [this](const model::Event& e) -> Status {
              // Hook threads publish while the test thread reads, hence the lock. The event is
              // recorded before the error is returned, so a failed publish also shows up in
              // events_.
              std::lock_guard lock(mu_);
              events_.push_back(e);
              if (publish_error_) return Fail(*publish_error_);
              return {};
            },
        .home = home_.path(),
        .relay = std::make_shared<LoopbackRelayHttp>(relay_.url(), "token-0123456789abcdefghijkl",
                                                     "host-1"),
        .lease_clock = [this] { return Now(); },
        .approval_clock = [this] { return Now(); },
    });
  }
  // The sink holds a pointer to this fixture; it is removed here so that no later log line is
  // written into a destroyed log_.
  void TearDown() override { SetLogSink(nullptr); }

  // Both clocks come from the same offset and stand still between calls to Advance. After
  // Advance(120'001ms), the steady time is start_ plus 120.001 s and the wall time kStartMs +
  // 120'001.
  remote::LeaseTime Now() {
    std::chrono::milliseconds off(offset_ms_.load());
    return remote::LeaseTime{start_ + off, kStartMs + off.count()};
  }
  // The offset moves before Poke, so a wait that is woken by it already reads the new time.
  void Advance(std::chrono::milliseconds d) {
    offset_ms_ += d.count();
    service_->approvals().manager()->Poke();
  }
  // The revokedAtMs key is left out when `revoked` is 0, so a live record has no such key at all.
  static Json Device(const Phone& p, int64_t revoked = 0) {
    Json d{{"deviceId", p.id},
           {"hostId", "host-1"},
           {"name", "phone " + p.id},
           {"publicKey", p.public_key},
           {"permissions", Json::array({"viewer", "controller"})},
           {"createdAtMs", 1700000000000}};
    if (revoked != 0) d["revokedAtMs"] = revoked;
    return d;
  }
  // Builds each reply from the current devices_ and relay_down_, so a test can change what the
  // next answer is checked against. It takes mu_, so a test must not hold that lock while it calls
  // something that asks the relay.
  ScriptedReply HandleRelay(const ScriptedRequest& req) {
    std::lock_guard lock(mu_);
    if (req.method == "GET" && req.path == "/v1/devices") {
      if (relay_down_) return {503, "Service Unavailable", R"({"error":"relay is restarting"})"};
      return {200, "OK", DumpJson(Json{{"devices", devices_}})};
    }
    return {404, "Not Found", R"({"error":"not found"})"};
  }

  // The lifecycle is stored as well as set on the returned copy, because the service looks
  // sessions up in the store.
  model::TerminalSession NewSession(const std::string& lifecycle = model::kLifecycleActive) {
    auto s = store_->CreateStarting("com.apple.Terminal");
    EXPECT_TRUE(s);
    s->LifecycleState = lifecycle;
    EXPECT_TRUE(store_->Update(*s));
    return *s;
  }
  void Control(const model::TerminalSession& s, const Phone& p) {
    ASSERT_TRUE(service_->control().AcquireControl(s.SessionID, p.id, false));
  }
  static std::string Raw(const std::string& payload) { return Base64Encode(payload); }
  // `input` is inserted as it stands, so it must be JSON text itself. Permission("Bash", "{}")
  // encodes an object whose tool_name is "Bash" and whose tool_input is an empty object.
  static std::string Permission(const std::string& tool, const std::string& input) {
    return Raw(R"({"hook_event_name":"PermissionRequest","tool_name":")" + tool +
               R"(","tool_input":)" + input + "}");
  }
  api::ApprovalOutcome Await(const std::string& tmux, const std::string& raw,
                             std::chrono::milliseconds wait = 60s, const std::string& agent = "") {
    return service_->ApprovalAwait(
        ctx_, api::ApprovalRequest{.raw = raw, .tmux_session = tmux, .timeout = wait, .agent = agent});
  }
  // launch::async gives the hook its own thread; a deferred call would not start before get(), and
  // no request would be published. The arguments are captured by value, so they outlive the
  // caller's temporaries. The future's destructor waits for the hook, so a test has to see each
  // request ended.
  std::future<api::ApprovalOutcome> AwaitAsync(const std::string& tmux, const std::string& raw,
                                               std::chrono::milliseconds wait = 60s) {
    return std::async(std::launch::async, [=, this] { return Await(tmux, raw, wait); });
  }
  // The "approval.request" event once published.
  model::Event NextRequest() {
    // Finds the first request on record and does not remove it, so a second call returns the same
    // event. After 10 s without one, the test is marked failed and an empty event is returned.
    model::Event found;
    bool published = tiderun::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& e : events_) {
            if (e.type == "approval.request") {
              found = e;
              return true;
            }
          }
          return false;
        },
        10s);
    if (!published) ADD_FAILURE() << "no approval.request published";
    return found;
  }
  // Returns a copy, so the caller can loop over it without the lock while hooks go on publishing.
  std::vector<model::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Signs with the phone's own seed over the request's id, nonce and expiry, the decision and a
  // device id. Passing `device_id` puts another device's name into the message, as when phone-b
  // signs in the name of phone-a.
  static std::string Sign(const Phone& p, const Json& payload, const std::string& decision,
                          const std::string& device_id = "") {
    return *e2ee::Ed25519Sign(
        p.seed, e2ee::ApprovalMessage(payload["requestId"].get<std::string>(),
                                      payload["nonce"].get<std::string>(), decision,
                                      payload["expiresAtMs"].get<int64_t>(),
                                      device_id.empty() ? p.id : device_id));
  }
  // `decision` and `signature` are passed separately, so a test can send a signature that was made
  // for another decision.
  Status Respond(const Phone& p, const Json& payload, const std::string& decision,
                 const std::string& signature) {
    return service_->approvals().ApprovalRespond(ctx_, p.id, payload["requestId"], decision,
                                                 signature);
  }
  // Seeing the published event does not prove that the hook is blocked yet, since publishing comes
  // before the wait; this count does.
  void UntilWaiting(int n) {
    while (service_->approvals().manager()->waiting() < n) std::this_thread::sleep_for(1ms);
  }

  TempDir state_, home_;
  config::Paths paths_;
  std::shared_ptr<store::Store> store_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the service's clock callbacks read it without taking mu_.
  std::atomic<int64_t> offset_ms_{0};
  Phone a_ = MakePhone("phone-a"), b_ = MakePhone("phone-b");
  std::mutex mu_;  // guards the members below
  Json devices_;
  bool relay_down_ = false;
  std::optional<std::string> publish_error_;
  std::vector<model::Event> events_;
  std::string log_;
  // Its place among the members matters: destruction runs in reverse, so service_ goes first, then
  // the relay, while mu_ and devices_, which the handler uses, still exist.
  ScriptedRelay relay_{[this](const ScriptedRequest& req) { return HandleRelay(req); }};
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

TEST_F(ApprovalsTest, ControllingPhoneApprovesWithASignedDecision) {
  auto s = NewSession();
  Control(s, a_);
  auto hook = AwaitAsync(s.TmuxSessionName, Permission("Bash", R"({"command":"rm -rf build"})"));
  model::Event event = NextRequest();
  EXPECT_EQ(event.device_id, "phone-a");
  EXPECT_EQ(event.session_id, s.SessionID);
  // A reference into `event`, which therefore has to live as long as p is used.
  const Json& p = event.payload;
  EXPECT_EQ(p["sessionId"], s.SessionID);
  EXPECT_EQ(p["agent"], "claude");
  EXPECT_EQ(p["toolName"], "Bash");
  EXPECT_EQ(p["summary"], "rm -rf build");
  EXPECT_EQ(p["expiresAtMs"], kStartMs + 60'000);
  EXPECT_EQ(p["requestId"].get<std::string>().substr(0, 4), "apr_");
  // The phone asks what is pending and gets the same object.
  auto pending = service_->approvals().PendingApproval("phone-a");
  ASSERT_TRUE(pending);
  // Comparing the dumped text covers every field, including the nonce, so a phone that missed the
  // event can sign from the pending object just as well.
  EXPECT_EQ(DumpJson(*pending), DumpJson(p));
  EXPECT_FALSE(service_->approvals().PendingApproval("phone-b"));

  // The agent waits for permission, and the phones are told.
  auto snap = service_->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  for (const auto& rs : snap->Sessions) {
    if (rs.SessionID == s.SessionID) {
      EXPECT_EQ(rs.AgentState, "waiting_permission");
    }
  }
  bool updated = false;
  // Each matching event overwrites `updated`, so the last "session.updated" for this session has
  // to show the waiting state.
  for (const auto& e : Events()) {
    if (e.type == "session.updated" && e.session_id == s.SessionID) {
      updated = e.payload["agentState"] == "waiting_permission" && e.payload["agent"] == "claude";
    }
  }
  EXPECT_TRUE(updated);

  ASSERT_TRUE(Respond(a_, p, "allow-always", Sign(a_, p, "allow-always")));
  api::ApprovalOutcome out = hook.get();
  EXPECT_EQ(out.decision, "allow-always");
  EXPECT_FALSE(out.error);
  std::string log = Log();
  // Only the start of the line is compared up to "publishMs=", because the measured time differs
  // from run to run.
  EXPECT_NE(log.find("approval request published request=" + p["requestId"].get<std::string>() +
                     " publishMs="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("approval decision request=" + p["requestId"].get<std::string>() +
                     " session=" + s.SessionID + " device=phone-a tool=Bash decision=allow-always"),
            std::string::npos)
      << log;
}

// Each wrong answer fails with its own error and leaves the request pending:
// the hook ends with the decision of the right answer that follows.
TEST_F(ApprovalsTest, WrongAnswersFailAndTheHookGetsTheRightOne) {
  auto s = NewSession();
  Control(s, a_);
  auto hook = AwaitAsync(s.TmuxSessionName, Permission("Edit", R"({"file_path":"/x"})"));
  Json p = NextRequest().payload;
  // For Edit the summary is the tool input as JSON text, whereas a Bash request shows the bare
  // command.
  EXPECT_EQ(p["summary"], R"({"file_path":"/x"})");
  // A valid signature for "deny". It first serves as a wrong one for "allow", and at the end as
  // the right answer.
  std::string sig_deny = Sign(a_, p, "deny");
  Phone unknown = MakePhone("phone-x");
  struct Case {
    const char* name;
    // Where possible, only one thing is wrong, so the error names the check that failed: phone-b
    // signs properly with its own listed key but lacks the lease, and "yes" is properly signed as
    // "yes".
    std::function<Status()> answer;
    const char* error;
    const ErrorKind* kind;
  } cases[] = {
      {"forged signature", [&] { return Respond(a_, p, "allow", std::string(64, '\1')); },
       "invalid approval signature", &remote::kApprovalSignatureInvalidKind},
      {"signature over another decision", [&] { return Respond(a_, p, "allow", sig_deny); },
       "invalid approval signature", &remote::kApprovalSignatureInvalidKind},
      {"signature of another device's key", [&] { return Respond(a_, p, "allow", Sign(b_, p, "allow", "phone-a")); },
       "invalid approval signature", &remote::kApprovalSignatureInvalidKind},
      {"another paired device answers", [&] { return Respond(b_, p, "allow", Sign(b_, p, "allow")); },
       "device does not hold the control lease", &remote::kLeaseNotHeldKind},
      {"a device the relay does not know", [&] { return Respond(unknown, p, "allow", Sign(unknown, p, "allow")); },
       "device does not hold the control lease", &remote::kLeaseNotHeldKind},
      {"unknown decision", [&] { return Respond(a_, p, "yes", Sign(a_, p, "yes")); },
       "invalid approval decision", &remote::kApprovalDecisionInvalidKind},
      {"unknown request",
       [&] {
         // Calls the service directly because Respond takes the id from the payload. The signature
         // covers the real id, yet the error is "not found", so the missing request is reported
         // ahead of the mismatch.
         return service_->approvals().ApprovalRespond(ctx_, "phone-a", "apr_nope", "allow",
                                                      Sign(a_, p, "allow"));
       },
       "approval request not found", &remote::kApprovalNotFoundKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.answer();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(st.error().Is(*c.kind));
    EXPECT_TRUE(service_->approvals().PendingApproval("phone-a"));
  }
  // The relay cannot be asked: its error, and still pending.
  {
    // The lock ends with this block. Held during Respond, it would block HandleRelay, which needs
    // mu_ to reply.
    std::lock_guard lock(mu_);
    relay_down_ = true;
  }
  Status down = Respond(a_, p, "deny", sig_deny);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "relay request failed: relay is restarting");
  {
    std::lock_guard lock(mu_);
    relay_down_ = false;
  }
  // The signature that failed while the relay was down is accepted now: the failed attempt used up
  // neither the request nor its nonce.
  ASSERT_TRUE(Respond(a_, p, "deny", sig_deny));
  EXPECT_EQ(hook.get().decision, "deny");
}

TEST_F(ApprovalsTest, RevokedOrKeylessDevicesCannotAnswer) {
  struct Case {
    const char* name;
    Json listed;
    // A revoked record or an empty key counts as no device, so the lease error results. A key that
    // is present but unusable fails as a signature instead: 31 bytes is one short of an Ed25519
    // public key.
    const char* error;
  } cases[] = {
      {"revoked", Device(a_, 1700000000500), "device does not hold the control lease"},
      {"no key", [&] { Json d = Device(a_); d["publicKey"] = ""; return d; }(),
       "device does not hold the control lease"},
      {"key not base64", [&] { Json d = Device(a_); d["publicKey"] = "not base64!"; return d; }(),
       "invalid approval signature"},
      {"key of 31 bytes", [&] { Json d = Device(a_); d["publicKey"] = Base64Encode(std::string(31, 'k')); return d; }(),
       "invalid approval signature"},
  };
  auto s = NewSession();
  Control(s, a_);
  auto hook = AwaitAsync(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"));
  Json p = NextRequest().payload;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // Replaces the whole list while the request is pending, which works only because the list is
      // fetched anew for each answer.
      devices_ = Json::array({c.listed});
    }
    // The signature is correct in every case, so the listed record alone causes the refusal.
    Status st = Respond(a_, p, "allow", Sign(a_, p, "allow"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  {
    // A revoked record of the same id before the live one does not hide it.
    std::lock_guard lock(mu_);
    devices_ = Json::array({Device(a_, 1700000000500), Device(a_)});
  }
  ASSERT_TRUE(Respond(a_, p, "allow", Sign(a_, p, "allow")));
  EXPECT_EQ(hook.get().decision, "allow");
}

TEST_F(ApprovalsTest, NobodyControlsTheSessionSoTheAgentAsksLocally) {
  auto s = NewSession();
  auto other = NewSession();
  // Called on the test's own thread: with no device to ask, the call returns without waiting. The
  // empty decision sets this apart from a "deny".
  api::ApprovalOutcome out = Await(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"));
  EXPECT_EQ(out.decision, "");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "device does not hold the control lease");
  EXPECT_TRUE(out.error->Is(remote::kLeaseNotHeldKind));
  EXPECT_TRUE(Events().empty());

  // Two other running sessions controlled: still nobody to ask.
  Control(other, a_);
  // With phone-a on `other` and phone-b on `third` there are two candidates, and the request is
  // not sent to either.
  auto third = NewSession();
  Control(third, b_);
  out = Await(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"));
  EXPECT_EQ(out.decision, "");
  EXPECT_EQ(out.error->text(), "device does not hold the control lease");
  // An ended session's lease does not count: the one running controlled
  // session takes the request.
  third.LifecycleState = model::kLifecycleEnded;
  // phone-b's lease on `third` is not released; only the stored lifecycle takes that session out
  // of the choice.
  ASSERT_TRUE(store_->Update(third));
  auto hook = AwaitAsync(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"));
  model::Event event = NextRequest();
  EXPECT_EQ(event.device_id, "phone-a");
  // The event names the controlled session, not the one whose hook asked.
  EXPECT_EQ(event.session_id, other.SessionID);
  EXPECT_EQ(event.payload["sessionId"], other.SessionID);
  ASSERT_TRUE(Respond(a_, event.payload, "allow", Sign(a_, event.payload, "allow")));
  EXPECT_EQ(hook.get().decision, "allow");
  // The waiting state follows the routing too: it is set on `other`, while the asking session's
  // state stays empty.
  EXPECT_EQ(service_->ToRemote(other).AgentState, "waiting_permission");
  EXPECT_EQ(service_->ToRemote(s).AgentState, "");
}

TEST_F(ApprovalsTest, MalformedRequestsAreDenied) {
  auto s = NewSession();
  // phone-a holds the lease, so the refusals below come from the requests themselves and not from
  // a lack of a controller.
  Control(s, a_);
  struct Case {
    const char* name;
    std::string tmux, raw;
    // Empty where the text ends in the JSON parser's own message; then only the prefix is
    // compared.
    std::string error;
  } cases[] = {
      {"no tmux session", "", Permission("Bash", "{}"), "approval request not found"},
      {"not base64", s.TmuxSessionName, "%%%", "decode approval payload: illegal base64 data"},
      {"not JSON", s.TmuxSessionName, Raw("{nope"), ""},
      {"not a permission request", s.TmuxSessionName,
       Raw(R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})"), "invalid approval decision"},
      {"unknown tmux session", "tr_00000000000000000000000000000000", Permission("Bash", "{}"),
       "approval request not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::ApprovalOutcome out = Await(c.tmux, c.raw);
    EXPECT_EQ(out.decision, "deny");
    ASSERT_TRUE(out.error);
    if (!c.error.empty()) {
      EXPECT_EQ(out.error->text(), c.error);
    } else {
      EXPECT_EQ(out.error->text().rfind("parse approval payload: ", 0), 0u) << out.error->text();
    }
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(service_->approvals().manager()->size(), 0u);
}

TEST_F(ApprovalsTest, PublishingFailsSoTheRequestIsWithdrawn) {
  auto s = NewSession();
  Control(s, a_);
  {
    std::lock_guard lock(mu_);
    publish_error_ = "relay is not connected";
  }
  api::ApprovalOutcome out = Await(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"));
  EXPECT_EQ(out.decision, "deny");
  EXPECT_EQ(out.error->text(), "relay is not connected");
  // The manager is checked rather than Events(), because the test's publisher records the event
  // even when it fails.
  EXPECT_EQ(service_->approvals().manager()->size(), 0u);
  EXPECT_FALSE(service_->approvals().PendingApproval("phone-a"));
  // The log says "canceled" for the withdrawn request, although the agent receives "deny".
  EXPECT_NE(Log().find("decision=canceled"), std::string::npos) << Log();
}

TEST_F(ApprovalsTest, RevokingControlDeniesThePendingRequest) {
  auto s = NewSession();
  auto other = NewSession();
  Control(s, a_);
  Control(other, b_);
  auto hook = AwaitAsync(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"));
  auto hook_other = AwaitAsync(other.TmuxSessionName, Permission("Bash", R"({"command":"pwd"})"));
  // Both hooks must be waiting before control is revoked. Had the first session lost its lease
  // before its request was routed, phone-b would hold the only controlled running session and
  // would get that request too.
  UntilWaiting(2);
  ASSERT_TRUE(service_->RevokeControl(ctx_, s.SessionID));
  api::ApprovalOutcome out = hook.get();
  EXPECT_EQ(out.decision, "deny");
  // A cancelled request carries no error, unlike one that could not be published.
  EXPECT_FALSE(out.error);
  // The other session's request stays with its phone; the phone that went
  // away takes its requests with it.
  EXPECT_TRUE(service_->PendingApproval("phone-b"));
  service_->DisconnectRemoteDevice("phone-b");
  EXPECT_EQ(hook_other.get().decision, "deny");
  EXPECT_FALSE(service_->PendingApproval("phone-b"));
  EXPECT_FALSE(service_->control().RemoteControlled(other.SessionID));
}

TEST_F(ApprovalsTest, UnansweredRequestFallsBackToTheLocalPrompt) {
  auto s = NewSession();
  Control(s, a_);
  auto hook = AwaitAsync(s.TmuxSessionName, Permission("Bash", R"({"command":"ls"})"), 120s);
  Json p = NextRequest().payload;
  EXPECT_EQ(p["expiresAtMs"], kStartMs + 120'000);
  UntilWaiting(1);
  // One millisecond past the 120 s expiry on the test's clock, so the test does not wait in real
  // time.
  Advance(120'001ms);
  api::ApprovalOutcome out = hook.get();
  EXPECT_EQ(out.decision, "local");
  EXPECT_EQ(out.error->text(), "approval request expired");
  // The signature is good, but the expired request is gone, so a late answer gets "not found" and
  // not an expiry error.
  Status late = Respond(a_, p, "allow", Sign(a_, p, "allow"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "approval request not found");
  EXPECT_NE(Log().find("decision=expired"), std::string::npos);
}

TEST_F(ApprovalsTest, WithoutAPublisherNothingIsAsked) {
  Service bare(ServiceOptions{
      .version = model::kProductVersion,
      .paths = paths_,
      .store = store_,
      .desktop = terminal::PlatformDesktop(),
      .home = home_.path(),
  });
  auto s = NewSession();
  // Control is taken through `bare`, the service that is asked, so a controller exists and the
  // missing publisher alone leads to "deny" instead of an empty decision.
  ASSERT_TRUE(bare.control().AcquireControl(s.SessionID, "phone-a", false));
  api::ApprovalOutcome out = bare.ApprovalAwait(
      ctx_, {.raw = Permission("Bash", "{}"), .tmux_session = s.TmuxSessionName});
  EXPECT_EQ(out.decision, "deny");
  EXPECT_EQ(out.error->text(), "approval request not found");
}

}  // namespace
}  // namespace tiderun::session
