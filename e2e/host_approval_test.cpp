// An agent's permission request end to end: the hook script the daemon
// installed runs as Claude Code runs it (the PermissionRequest input on
// standard input, inside a pane of the daemon's tmux server), the real daemon
// sends the request through the real relay to the paired phone that controls
// the session, and the phone's signed answer comes back to the script, which
// prints the agent's decision.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "device/transport.h"
#include "e2e/relay_process.h"
#include "testing/testing.h"
#include "testing/wait.h"
#include "base/codec.h"
#include "proto/ed25519.h"

namespace tiderun::relay {

// These talk to the relay as a device does, through the device's transport.
using namespace device;
namespace {

using namespace std::chrono_literals;
using tiderun::testing::CallMethod;
using tiderun::testing::Daemon;
using tiderun::testing::WaitFor;
using relay::testing::RelayProcess;

// Folds two kinds of failure into one Result: the call itself failing, and a reply that carries
// "error", which becomes text with the method name in front. On success callers get only the
// "result" member, so they can index its fields directly.
Result<Json> Local(const Daemon& daemon, const std::string& method,
                   std::optional<Json> params = std::nullopt) {
  auto reply = CallMethod(daemon.socket(), method, std::move(params));
  if (!reply) return Fail(reply.error());
  if (reply->contains("error")) return Fail(method + ": " + DumpJson((*reply)["error"]));
  return (*reply)["result"];
}

// Builds the whole chain anew for each test: relay, daemon, paired phone, session and pane. The
// steps in SetUp depend on each other, and a failed ASSERT there skips the test body but not
// TearDown.
class HostApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Start());
    // The relay's address is known once it runs.
    daemon_ptr_ = std::make_unique<Daemon>(Daemon::Options{
        .env = {{"TIDERUN_RELAY_URL", relay_.url()},
                {"TIDERUN_RELAY_HOST_TOKEN", relay_.token()},
                {"TIDERUN_RELAY_HEARTBEAT_MS", "200"}}});
    ASSERT_TRUE((*daemon_ptr_).Start());
    Json host;
    // The poll also copies the host object out, so once it succeeds `host` holds the connected
    // state whose macDeviceId goes into the pairing payload below.
    ASSERT_TRUE(WaitFor([&] {
      auto state = Local((*daemon_ptr_), "state.get");
      if (state) host = (*state)["host"];
      return state && host["relayConnected"] == true;
    })) << (*daemon_ptr_).Log();

    // Pair a phone with an Ed25519 key of its own, allowed to control.
    auto offer = Local((*daemon_ptr_), "pairing.create");
    ASSERT_TRUE(offer) << offer.error().text();
    PairingPayload payload;
    payload.relay = relay_.url();
    payload.host_id = host["macDeviceId"];
    // The payload takes the id without dashes, so every one is removed: "ab-cd-ef" would become
    // "abcdef".
    std::erase(payload.host_id, '-');
    payload.offer_id = (*offer)["offerId"];
    payload.claim_secret = (*offer)["claimSecret"];
    // The seed is kept because Sign needs it for each answer; the claim carries only the public
    // key made from it.
    seed_ = *e2ee::Ed25519GenerateSeed();
    std::string public_key = Base64Encode(*e2ee::Ed25519PublicKey(seed_));
    auto pending = ClaimOffer(payload, {.device_name = "approving phone", .public_key = public_key});
    ASSERT_TRUE(pending) << pending.error().text();
    // The confirmation names the claim, so it has to follow ClaimOffer, and it comes before
    // WaitForApproval so that the wait finds the owner's decision already made.
    ASSERT_TRUE(Local((*daemon_ptr_), "pairing.confirm",
                      Json{{"offerId", payload.offer_id},
                           {"claimId", pending->claim_id},
                           {"approved", true},
                           {"permissions", Json::array({"viewer", "controller"})}}));
    auto creds = WaitForApproval(payload, *pending, 10s, {}, 100ms);
    ASSERT_TRUE(creds) << creds.error().text();
    creds_ = *creds;
    auto phone = DeviceConnection::Open(creds_);
    ASSERT_TRUE(phone) << phone.error().text();
    phone_ = std::move(*phone);

    auto created = Local((*daemon_ptr_), "session.create");
    ASSERT_TRUE(created) << created.error().text();
    session_id_ = (*created)["session"]["sessionId"];
    tmux_name_ = (*created)["session"]["tmuxSessionName"];
    tmux_socket_ = JoinPath((*daemon_ptr_).root(), "tmux/tiderun.sock");
    // Asks the daemon's own tmux server for the pane id. In the target, "=" demands an exact
    // session name instead of a prefix match, and the trailing colon picks that session's current
    // window.
    auto pane = tiderun::Run(Context::Background(),
                    {.path = Tmux(),
                     .args = {"-S", tmux_socket_, "display-message", "-p", "-t",
                              "=" + tmux_name_ + ":", "#{pane_id}"},
                     .timeout = 10s});
    ASSERT_TRUE(pane && pane->exit_code == 0);
    // tmux ends its output with a newline, which must not end up in TMUX_PANE. TrimLine returns a
    // view into pane->out, so the text is copied here while that buffer is alive.
    pane_ = std::string(TrimLine(pane->out));
  }
  void TearDown() override {
    // This runs even after SetUp failed, and the pointer is still null if the relay did not start.
    // The result of the stop is ignored because a session may not exist yet.
    if (!daemon_ptr_) return;
    (void)Local((*daemon_ptr_), "session.stop", Json{{"sessionId", session_id_}, {"confirmed", true}});
  }

  static std::string Tmux() {
    auto found = LookPath("tmux", "/usr/bin:/bin:/usr/local/bin");
    return found ? *found : "/usr/bin/tmux";
  }
  static std::string_view TrimLine(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  // Runs the installed hook script in approval mode as the agent in the
  // session's pane would; returns what it printed.
  std::future<std::string> Hook(const std::string& input) {
    std::string script = JoinPath((*daemon_ptr_).root(), "hooks/claude-hook.sh");
    // TMUX has the form tmux gives it inside a pane: socket path, server pid and session number,
    // joined by commas. Together with TMUX_PANE it ties the script to the fixture's session.
    std::vector<EnvEdit> env = {{"TMUX", tmux_socket_ + ",1,0"}, {"TMUX_PANE", pane_}};
    // The script waits for the phone's answer, so it runs on its own thread while the test plays
    // the phone. The lambda holds copies of all it needs. A future from std::async joins in its
    // destructor, so a test that ends early still waits for the script, up to the 90s timeout.
    return std::async(std::launch::async, [script, env, input] {
      auto ran = tiderun::Run(Context::Background(), {.path = "/bin/sh",
                                             .args = {script, "approval"},
                                             .env = env,
                                             .input = input,
                                             .timeout = 90s});
      EXPECT_TRUE(ran && ran->exit_code == 0);
      return ran ? ran->out : std::string("<did not run>");
    });
  }
  // The next event of `type` the phone receives.
  Json NextEvent(const std::string& type) {
    // Events of other types are dropped, not kept for later, so a test must ask for events in the
    // order they arrive. At most 50 are read, with up to 5s for each; on failure the test is
    // marked failed and a null Json comes back.
    for (int i = 0; i < 50; ++i) {
      auto event = phone_->Receive(5s);
      if (!event) {
        ADD_FAILURE() << event.error().text() << "\n" << (*daemon_ptr_).Log();
        return Json();
      }
      if ((*event)["type"] == type) return *event;
    }
    ADD_FAILURE() << "no " << type;
    return Json();
  }
  std::string Sign(const Json& request, const std::string& decision) {
    // The signature covers the request id, nonce, decision, expiry and device id together, so one
    // made for "deny" does not verify when sent with "allow".
    return Base64Encode(*e2ee::Ed25519Sign(
        seed_, e2ee::ApprovalMessage(request["requestId"].get<std::string>(),
                                     request["nonce"].get<std::string>(), decision,
                                     request["expiresAtMs"].get<int64_t>(), creds_.device_id)));
  }
  Json Answer(const Json& request, const std::string& decision, const std::string& signature) {
    auto reply = phone_->Call("approval.respond", Json{{"requestId", request["requestId"]},
                                                       {"decision", decision},
                                                       {"signature", signature}});
    // A refusal is still a reply and passes here; callers look at its "type" or "error". The
    // signature is a separate argument so that tests can send one that does not fit the decision.
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : Json();
  }
  std::string Acquire() {
    // The phone must hold this lease before a hook runs, otherwise the request is not sent to it
    // and the script prints nothing.
    auto grant = phone_->Call("control.acquire", Json{{"sessionId", session_id_}});
    EXPECT_TRUE(grant) << grant.error().text();
    EXPECT_EQ((*grant)["type"], "control.acquire.result") << DumpJson(*grant);
    return (*grant)["result"]["leaseId"];
  }

  // Members are destroyed in reverse order, so the phone's connection goes first, then the daemon,
  // and the relay both of them use goes last.
  RelayProcess relay_{TIDERUN_RELAY_BINARY};
  std::unique_ptr<Daemon> daemon_ptr_;
  std::string seed_;
  DeviceCredentials creds_;
  std::unique_ptr<DeviceConnection> phone_;
  std::string session_id_, tmux_name_, tmux_socket_, pane_;
};

// The adjacent literals join into one JSON object. Its session_id "c1" is the agent's own; the
// request the phone sees carries the daemon's session id instead, and its summary is the command.
constexpr char kRequest[] =
    R"({"session_id":"c1","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
    R"("tool_input":{"command":"rm -rf build","description":"clean"},"cwd":"/tmp"})";

TEST_F(HostApprovalTest, ControllingPhoneAllowsWithASignedAnswer) {
  std::string lease = Acquire();
  auto hook = Hook(kRequest);
  Json event = NextEvent("approval.request");
  EXPECT_EQ(event["deviceId"], creds_.device_id);
  EXPECT_EQ(event["sessionId"], session_id_);
  Json request = event["payload"];
  EXPECT_EQ(request["sessionId"], session_id_);
  EXPECT_EQ(request["agent"], "claude");
  EXPECT_EQ(request["toolName"], "Bash");
  EXPECT_EQ(request["summary"], "rm -rf build");
  EXPECT_EQ(request["requestId"].get<std::string>().size(), 36u);

  // The phone can also ask what is pending.
  auto pending = phone_->Call("approval.pending");
  ASSERT_TRUE(pending) << pending.error().text();
  // Comparing the dumped text checks every field at once, including the nonce and expiry that the
  // signature depends on.
  EXPECT_EQ(DumpJson((*pending)["result"]["pending"]), DumpJson(request)) << DumpJson(*pending);
  // A forged answer and one signed for another decision are refused and
  // change nothing.
  Json forged = Answer(request, "allow", Base64Encode(std::string(64, '\7')));
  EXPECT_EQ(forged["type"], "relay.error");
  EXPECT_EQ(DumpJson(forged["error"]),
            R"({"code":"approval_signature_invalid","message":"invalid approval signature"})");
  Json swapped = Answer(request, "allow", Sign(request, "deny"));
  EXPECT_EQ(swapped["error"]["code"], "approval_signature_invalid") << DumpJson(swapped);

  Json answered = Answer(request, "allow", Sign(request, "allow"));
  EXPECT_EQ(answered["type"], "approval.respond.result") << DumpJson(answered);
  EXPECT_EQ(answered["result"]["requestId"], request["requestId"]);
  // get() blocks until the script exits. The "allow" it returns also shows that the two refused
  // answers left the request open.
  EXPECT_EQ(hook.get(),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
            "{\"behavior\":\"allow\"}}}\n");

  // Answering again finds nothing.
  Json again = Answer(request, "allow", Sign(request, "allow"));
  EXPECT_EQ(DumpJson(again["error"]),
            R"({"code":"approval_not_found","message":"approval request not found"})");
  std::string log = (*daemon_ptr_).Log();
  EXPECT_NE(log.find("approval decision request=" + request["requestId"].get<std::string>()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("approval await decision=allow err=<nil>"), std::string::npos) << log;

  // Always allowing persists a rule for the tool.
  auto always = Hook(kRequest);
  Json second = NextEvent("approval.request")["payload"];
  EXPECT_NE(second["requestId"], request["requestId"]);
  EXPECT_EQ(Answer(second, "allow-always", Sign(second, "allow-always"))["type"],
            "approval.respond.result");
  // The behavior is still "allow", with a rule added that names only the tool, Bash, and not the
  // command "rm -rf build".
  EXPECT_EQ(always.get(),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
            "{\"behavior\":\"allow\",\"updatedPermissions\":[{\"type\":\"addRules\",\"rules\":"
            "[{\"toolName\":\"Bash\"}],\"behavior\":\"allow\",\"destination\":\"localSettings\"}]}}}\n");

  // Once the phone lets go, the agent asks on the computer: nothing printed.
  ASSERT_TRUE(phone_->Call("control.release", Json{{"sessionId", session_id_}, {"leaseId", lease}}));
  // The release has to come before this hook starts. Empty output is not a failure of the script:
  // Hook still expects exit code 0.
  EXPECT_EQ(Hook(kRequest).get(), "");
  EXPECT_NE((*daemon_ptr_).Log().find("approval await decision=local err=device does not hold the control lease"),
            std::string::npos);
}

// Control is taken away while a request is open, which settles it as a denial without any answer
// from the phone.
TEST_F(HostApprovalTest, OwnerRevokingControlDeniesTheTool) {
  Acquire();
  auto hook = Hook(kRequest);
  // Waiting for the event makes sure the request is pending before the revoke. If control were
  // gone first, the script would print nothing, as at the end of the test above, instead of
  // "deny".
  Json request = NextEvent("approval.request")["payload"];
  ASSERT_TRUE(Local((*daemon_ptr_), "control.revoke", Json{{"sessionId", session_id_}}));
  EXPECT_EQ(hook.get(),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
            "{\"behavior\":\"deny\"}}}\n");
  Json revoked = NextEvent("control.revoked");
  EXPECT_EQ(revoked["payload"]["reason"], "host");
  // The phone's late answer names a request that is gone.
  Json late = Answer(request, "allow", Sign(request, "allow"));
  // The signature is correct for this request and decision, so the error can only come from the
  // request no longer being there.
  EXPECT_EQ(late["error"]["code"], "approval_not_found") << DumpJson(late);
}

}  // namespace
}  // namespace tiderun::relay
