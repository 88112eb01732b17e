// The remote handler against a fake session service: envelopes, permissions,
// strict parameters, sealing of input and results, error codes, and the
// scroll-frame task.
#include "host/handler/handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/log.h"
#include "base/codec.h"
#include "host/model/names.h"
#include "host/remote/approvals.h"
#include "host/session/errors.h"
#include "host/stream/native.h"
#include "proto/e2ee.h"

namespace tiderun::handler {
namespace {

using namespace std::chrono_literals;

// The handler under test is built with this id, and Make puts it in each request.
constexpr char kHost[] = "host-1";
// SetUp gives this device a terminal key while kPlain has none, so the choice of device decides
// between the sealed and the plain path.
constexpr char kKeyed[] = "phone-keyed";
constexpr char kPlain[] = "phone-plain";
// Mixes both letter cases to show that either is accepted. The subscribe test derives its bad
// lengths from it: substr(1) leaves 31 characters and adding "0" makes 33.
const std::string kHex32 = "0123456789abcdefABCDEF0123456789";

// Records what reached it and answers with what the test set.
class FakeService : public Operations {
 public:
  // Guards what the scroll-frame thread shares with the test: calls and the frames fields. The
  // other operations run on the test's own thread, inside Handle.
  std::mutex mu;
  std::vector<std::string> calls;  // operation names in order
  std::optional<Error> fail;       // every fallible operation fails with it
  std::map<std::string, std::string> keys;  // device -> terminal key
  std::string input;                        // the last bytes TerminalInput got
  std::string transport, nonce, replaces;
  int columns = 0, rows = 0;
  // The exact-text check sends no columns or rows, so the 80 and 24 in its answer can only come
  // from this record. The sequence 42 is what the snapshot must be sealed with.
  stream::SubscribeResult subscribe{.SubscriptionID = "sub-1",
                                    .Snapshot = "\x1b[Hscreen",
                                    .Sequence = 42,
                                    .Columns = 80,
                                    .Rows = 24,
                                    .Alternate = true,
                                    .Transport = "raw-v1",
                                    .CanReplace = true};
  std::optional<Json> pending;
  // Scroll frames block until released (or their context ends).
  bool hold_frames = false;
  // Setting it lets a held stream go on. The fake looks again every 5 ms, so no notification is
  // needed.
  bool frames_released = false;
  std::condition_variable cv;
  // Empty until the scroll-frame thread has reached the fake, which makes it the test's sign that
  // the task is running.
  std::optional<Context> frames_ctx;
  std::chrono::milliseconds frames_duration{0};

  // Takes mu itself, so an operation must not hold mu when it calls this: a std::mutex cannot be
  // locked twice by one thread.
  void Record(const std::string& name) {
    std::lock_guard lock(mu);
    calls.push_back(name);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Turns the error set by the test into a Status; with fail empty the operation succeeds.
  Status Outcome() { return fail ? Status(std::unexpected(*fail)) : Status(); }

  Result<model::CreateSessionResult> CreateRemote(const Context&) override {
    Record("CreateRemote");
    if (fail) return Fail(*fail);
    model::CreateSessionResult r;
    r.Session.SessionID = "s-new";
    r.Session.DisplayName = "Terminal 1";
    return r;
  }
  Result<model::StopResult> Stop(const Context&, const std::string& id, bool confirmed) override {
    // The flag becomes part of the recorded text, so a check of Calls also shows that the
    // confirmation was passed on.
    Record("Stop " + id + (confirmed ? " confirmed" : ""));
    if (fail) return Fail(*fail);
    model::StopResult r;
    r.Session.SessionID = id;
    return r;
  }
  Result<model::RenameResult> Rename(const Context&, const std::string& id,
                                     const std::string& name, uint64_t version) override {
    Record("Rename " + id + " " + name + " " + std::to_string(version));
    if (fail) return Fail(*fail);
    model::RenameResult r;
    r.Session.SessionID = id;
    r.Session.DisplayName = name;
    return r;
  }
  Result<model::RemoteSessionsResult> RemoteSessions(const Context&) override {
    Record("RemoteSessions");
    model::RemoteSessionsResult r;
    r.GeneratedAtMs = 7;
    return r;
  }
  Result<stream::SubscribeResult> TerminalSubscribeReplacing(
      const Context&, const std::string& id, const std::string& device, model::Publisher,
      int c, int r, const std::string& t, const std::string& n,
      const std::string& rep) override {
    // Recorded before fail is looked at, so a call shows up in Calls even when it is made to fail.
    // An empty list therefore proves that the handler refused by itself.
    Record("Subscribe " + id + " " + device);
    columns = c;
    rows = r;
    transport = t;
    nonce = n;
    replaces = rep;
    if (fail) return Fail(*fail);
    return subscribe;
  }
  void UnsubscribeTerminal(const std::string& device, const std::string& sub) override {
    Record("Unsubscribe " + device + " " + sub);
  }
  Result<stream::SnapshotResult> TerminalSnapshotForDevice(const Context&, const std::string& id,
                                                           const std::string& device) override {
    Record("Snapshot " + id + " " + device);
    if (fail) return Fail(*fail);
    // Sequence 9 differs from the 42 of the subscription, so sealing with the wrong one of the two
    // would show.
    return stream::SnapshotResult{.payload = "snap-bytes", .sequence = 9};
  }
  Status TerminalInput(const Context&, const std::string& id, const std::string& device,
                       const std::string& lease, std::string_view data) override {
    Record("Input " + id + " " + device + " " + lease);
    // Copies the bytes, since a string_view does not own them and the test reads input after the
    // call has returned.
    input = std::string(data);
    return Outcome();
  }
  Status TerminalKey(const Context&, const std::string& id, const std::string&,
                     const std::string& lease, const std::string& key) override {
    Record("Key " + id + " " + lease + " " + key);
    return Outcome();
  }
  Status TerminalResize(const Context&, const std::string& id, const std::string&,
                        const std::string& lease, int c, int r) override {
    Record("Resize " + id + " " + lease + " " + std::to_string(c) + "x" + std::to_string(r));
    return Outcome();
  }
  Result<tmux::ScrollStats> TerminalScroll(const Context&, const std::string& id,
                                           const std::string&, const std::string& lease,
                                           const std::string& direction, int lines) override {
    Record("Scroll " + id + " " + lease + " " + direction + " " + std::to_string(lines));
    if (fail) return Fail(*fail);
    // The three times differ, so mixing them up in the answer or the log would fail the scroll
    // test. Lines repeats the number in the request.
    return tmux::ScrollStats{.Mode = "copy-mode",
                             .Lines = lines,
                             .Calls = 2,
                             .ProbeUS = 11,
                             .SendUS = 22,
                             .TotalUS = 33,
                             .ProbeCached = true};
  }
  Status StreamScrollFrames(const Context& ctx, const std::string& id, const std::string& device,
                            const std::string& lease, const std::string& direction, int lines,
                            std::chrono::milliseconds duration,
                            model::Publisher publisher) override {
    Record("Frames " + id + " " + lease + " " + direction + " " + std::to_string(lines));
    {
      // Taken only after Record has released mu. The wait below gives mu up while it sleeps, which
      // lets the test read frames_ctx and set frames_released meanwhile.
      std::unique_lock lock(mu);
      // Kept so the test can look at the task's deadline and, after Close, at its cancellation.
      frames_ctx = ctx;
      frames_duration = duration;
      cv.notify_all();
      while (hold_frames && !frames_released && !ctx.Done()) cv.wait_for(lock, 5ms);
    }
    // Built and published once the hold is over and mu is released. A held stream therefore sends
    // nothing until the test lets it go; one whose context ends still sends this frame.
    model::Event frame;
    frame.type = "terminal.frame";
    frame.device_id = device;
    frame.session_id = id;
    frame.sequence = 1;
    (void)publisher(frame);
    return Outcome();
  }
  Result<remote::Grant> AcquireControl(const std::string& id, const std::string& device,
                                       bool takeover) override {
    Record("Acquire " + id + " " + device + (takeover ? " takeover" : ""));
    if (fail) return Fail(*fail);
    // Acquire and renew give different expiry times, 60000 and 120000, so the tests can tell which
    // grant came back.
    return remote::Grant{.leaseId = "lease-1", .expiresAtMs = 60000};
  }
  Result<remote::Grant> RenewControl(const std::string& id, const std::string&,
                                     const std::string& lease) override {
    Record("Renew " + id + " " + lease);
    if (fail) return Fail(*fail);
    return remote::Grant{.leaseId = lease, .expiresAtMs = 120000};
  }
  Status ReleaseControl(const std::string& id, const std::string&,
                        const std::string& lease) override {
    Record("Release " + id + " " + lease);
    return Outcome();
  }
  std::optional<Json> PendingApproval(const std::string& device) override {
    Record("Pending " + device);
    return pending;
  }
  Status ApprovalRespond(const Context&, const std::string& device, const std::string& request_id,
                         const std::string& decision, std::string_view signature) override {
    // Writes the signature as the bytes received: "c2ln" sent as base64 appears here as "sig",
    // which shows that the handler decoded it.
    Record("Respond " + device + " " + request_id + " " + decision + " " +
           std::string(signature));
    return Outcome();
  }
  void DisconnectRemoteDevice(const std::string& device) override {
    Record("Disconnect " + device);
  }
  std::optional<std::string> TerminalEncryptionKey(const std::string& device) override {
    auto it = keys.find(device);
    // No entry means a device without a key, not an error.
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeService>();
    // The tests seal and open with these 32 bytes directly, while the handler gets them through
    // TerminalEncryptionKey, so both ends hold the same key.
    fake_->keys[kKeyed] = std::string(32, '\x11');
    // The fake is shared with the handler, so a test can set fail or pending later and the next
    // request sees it.
    handler_ = std::make_unique<Handler>(kHost, fake_);
  }

  // By default a request that passes the envelope and permission checks, so a test changes only
  // the part it is about. The default device has no key.
  proto::Request Make(const std::string& type, Json params = Json(),
                     std::vector<std::string> permissions = {"viewer", "controller"},
                     const std::string& device = kPlain) {
    proto::Request r;
    r.schema_version = 1;
    r.type = type;
    r.request_id = "req-1";
    r.host_id = kHost;
    r.device_id = device;
    r.permissions = std::move(permissions);
    r.params = std::move(params);
    return r;
  }
  proto::Response Handle(const proto::Request& r) {
    // The publisher points back to the fixture and runs on the scroll-frame thread, hence
    // events_mu_. A test that starts frames must end them with WaitForTasks or Close before it
    // returns.
    return handler_->HandleRemote(Context::Background(), r, [this](const proto::Event& e) {
      std::lock_guard lock(events_mu_);
      events_.push_back(e);
      return Status();
    });
  }
  // The response as the relay receives it.
  std::string Text(const proto::Request& r) { return DumpJson(proto::ResponseToJson(Handle(r))); }
  // Tests compare whole texts, so the order of the members counts as well as their values. The
  // message goes through DumpJson to get its quotes and escapes, while the code is inserted as it
  // is. The request id is the one Make uses.
  static std::string ErrorText(const std::string& code, const std::string& message) {
    return R"({"schemaVersion":1,"type":"relay.error","requestId":"req-1","error":{"code":")" +
           code + R"(","message":)" + DumpJson(Json(message)) + "}}";
  }
  // The result must already be JSON text, as it is inserted without quoting.
  static std::string OkText(const std::string& type, const std::string& result) {
    return R"({"schemaVersion":1,"type":")" + type + R"(.result","requestId":"req-1","result":)" +
           result + "}";
  }
  // Plays the device's side by sealing and encoding what the handler must open. A function that
  // returns a value cannot use the ASSERT macros, so a failure is noted with EXPECT and gives an
  // empty string.
  std::string Seal(const std::string& label, const std::string& session, uint64_t seq,
                   const std::string& plain) {
    auto sealed = e2ee::Seal(fake_->keys[kKeyed], plain, e2ee::AssociatedData(label, session, seq));
    EXPECT_TRUE(sealed);
    return sealed ? Base64Encode(*sealed) : "";
  }

  std::shared_ptr<FakeService> fake_;
  std::unique_ptr<Handler> handler_;
  std::mutex events_mu_;
  std::vector<proto::Event> events_;
};

TEST_F(HandlerTest, EnvelopeChecksComeFirst) {
  struct Case {
    const char* name;
    // Changes one part of an otherwise good request, so the answer can be put down to that part.
    std::function<void(proto::Request&)> edit;
    std::string want;
  };
  const std::string invalid = ErrorText("invalid_request", "invalid remote request");
  // The case without a request id spells out its answer because ErrorText has "req-1" built in,
  // while the refusal echoes the empty id.
  std::vector<Case> cases = {
      {"schema 0", [](auto& r) { r.schema_version = 0; }, invalid},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, invalid},
      {"no request id", [](auto& r) { r.request_id = ""; },
       R"({"schemaVersion":1,"type":"relay.error","requestId":"","error":{"code":)"
       R"("invalid_request","message":"invalid remote request"}})"},
      {"other host", [](auto& r) { r.host_id = "host-2"; },
       ErrorText("host_mismatch", "request was routed to the wrong host")},
      {"no device", [](auto& r) { r.device_id = ""; },
       ErrorText("invalid_request", "device identity is missing")},
      {"no device, disconnect",
       [](auto& r) {
         // A disconnect without a device gets no special treatment: the identity check comes
         // before the type is looked at.
         r.device_id = "";
         r.type = "device.disconnected";
       },
       ErrorText("invalid_request", "device identity is missing")},
      {"unknown type", [](auto& r) { r.type = "terminal.explode"; },
       ErrorText("not_supported", "remote method is not supported")},
  };
  for (const Case& c : cases) {
    proto::Request r = Make("sessions.list");
    c.edit(r);
    EXPECT_EQ(Text(r), c.want) << c.name;
  }
  // A refused envelope must not reach the service, not even as a disconnect.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(HandlerTest, PermissionsComeBeforeParameters) {
  struct Case {
    const char* type;
    const char* message;  // without any permission
    // True where "viewer" gets past the permission check; the request may still be refused for its
    // parameters.
    bool viewer_enough;
  };
  // Lists every type in kRoutes except "device.disconnected", which needs no permission and is
  // checked after the loop.
  const Case cases[] = {
      {"session.create", "session create requires controller permission", false},
      {"session.stop", "session stop requires controller permission", false},
      {"session.rename", "session rename requires controller permission", false},
      {"sessions.list", "session list requires viewer permission", true},
      {"terminal.subscribe", "terminal subscribe requires viewer permission", true},
      {"terminal.unsubscribe", "terminal unsubscribe requires viewer permission", true},
      {"terminal.snapshot.request", "terminal snapshot requires viewer permission", true},
      {"terminal.input", "terminal input requires controller permission", false},
      {"terminal.key", "terminal key requires controller permission", false},
      {"terminal.resize", "terminal resize requires controller permission", false},
      {"terminal.scroll", "terminal scroll requires controller permission", false},
      {"terminal.scroll.frames", "terminal scroll requires controller permission", false},
      {"control.acquire", "control requires controller permission", false},
      {"control.renew", "control requires controller permission", false},
      {"control.release", "control requires controller permission", false},
      {"approval.pending", "approval requires controller permission", false},
      {"approval.respond", "approval requires controller permission", false},
  };
  for (const Case& c : cases) {
    // Malformed params: the permission answer still comes first.
    Json bad = Json{{"bogus", 1}};
    EXPECT_EQ(Text(Make(c.type, bad, {})), ErrorText("not_authorized", c.message)) << c.type;
    // Known permissions in the wrong letter case and an unrelated name must count the same as
    // none.
    EXPECT_EQ(Text(Make(c.type, bad, {"Viewer", "CONTROLLER", "admin"})),
              ErrorText("not_authorized", c.message))
        << c.type << ": permissions compare exactly";
    // With "viewer" alone there are three outcomes: controller types answer not_authorized, the
    // terminal types open to viewers get as far as the parameters and fail on "bogus", and the
    // session list succeeds. Only the first counts as refused here.
    auto as_viewer = Handle(Make(c.type, bad, {"viewer"}));
    bool refused = as_viewer.error && as_viewer.error->code == "not_authorized";
    EXPECT_EQ(refused, !c.viewer_enough) << c.type;
  }
  // Only "sessions.list" (which reads no params) got as far as the service.
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{"RemoteSessions"});
  // Cleared so that the last check counts only the two requests that follow.
  fake_->calls.clear();

  EXPECT_EQ(Text(Make("sessions.list", Json(), {"viewer"})),
            OkText("sessions.list", R"({"sessions":[],"generatedAtMs":7})"));
  // An empty permission list is enough for a disconnect.
  EXPECT_EQ(Text(Make("device.disconnected", Json(), {})), OkText("device.disconnected", R"({"ok":true})"));
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"RemoteSessions", "Disconnect phone-plain"}));
}

// A restarted relay knows nothing of the devices it had, and one that stayed
// up cannot tell the host about devices that left while it was away.
TEST_F(HandlerTest, EndOfTheRelayConnectionDisconnectsEveryDeviceItServed) {
  (void)Handle(Make("sessions.list", Json(), {"viewer"}, kPlain));
  (void)Handle(Make("sessions.list", Json(), {"viewer"}, kKeyed));
  (void)Handle(Make("sessions.list", Json(), {"viewer"}, "phone-gone"));
  (void)Handle(Make("device.disconnected", Json(), {}, "phone-gone"));
  // Drops the three list calls and the "Disconnect phone-gone" made above, leaving only what
  // ConnectionLost does.
  fake_->calls.clear();
  handler_->ConnectionLost();
  // The order is that of the sorted set, "phone-keyed" before "phone-plain", although the plain
  // device came first. "phone-gone" is missing because its own disconnect had already removed it.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Disconnect " + std::string(kKeyed),
                                                      "Disconnect " + std::string(kPlain)}));
  // Forgotten once disconnected: the next loss has nobody to disconnect.
  fake_->calls.clear();
  handler_->ConnectionLost();
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(HandlerTest, ParametersAreDecodedStrictly) {
  struct Case {
    const char* type;
    Json params;
    std::string code;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  const std::string lease_req = "sessionId and leaseId are required";
  const std::string scroll_req = "sessionId, leaseId and direction are required";
  // Two styles of refusal appear. Types with a fixed message do not say why the decoding failed,
  // so an unknown "cols" is answered with "sessionId is required". The lease and scroll types pass
  // on the decoder's own text, which starts with "invalid params: ".
  std::vector<Case> cases = {
      {"session.stop", Json{{"sessionId", "s"}, {"confirmed", false}}, "confirmation_required",
       "explicit confirmation is required"},
      {"session.stop", Json{{"sessionId", "s"}}, "confirmation_required",
       "explicit confirmation is required"},
      {"session.stop", Json{{"sessionId", "s"}, {"confirmed", "yes"}}, "confirmation_required",
       "explicit confirmation is required"},
      {"session.stop", Json{{"confirmed", true}}, "confirmation_required",
       "explicit confirmation is required"},
      {"session.rename", Json{{"sessionId", "s"}, {"displayName", "x"}, {"expectedVersion", -1}},
       "invalid_params", "sessionId and displayName are required"},
      {"session.rename", Json{{"sessionId", "s"}}, "invalid_params",
       "sessionId and displayName are required"},
      {"terminal.subscribe", Json{{"sessionId", "s"}, {"cols", 80}}, "invalid_params",
       "sessionId is required"},
      {"terminal.subscribe", Json{{"columns", 80}}, "invalid_params", "sessionId is required"},
      {"terminal.subscribe", Json::array({1}), "invalid_params", "sessionId is required"},
      {"terminal.snapshot.request", Json{{"sessionId", 5}}, "invalid_params",
       "sessionId is required"},
      {"control.acquire", Json{{"sessionId", "s"}, {"takeover", 1}}, "invalid_params",
       "sessionId is required"},
      {"terminal.unsubscribe", Json{{"sessionId", "s"}}, "invalid_params",
       "subscriptionId is required"},
      {"terminal.unsubscribe", Json::object(), "invalid_params", "subscriptionId is required"},
      {"approval.respond", Json{{"requestId", "r"}, {"decision", "allow"}}, "invalid_params",
       "requestId, decision and signature are required"},
      {"approval.respond",
       Json{{"requestId", "r"}, {"decision", "allow"}, {"signature", "c2ln"}, {"x", 1}},
       "invalid_params", "requestId, decision and signature are required"},
      {"approval.respond", Json{{"requestId", "r"}, {"decision", "allow"}, {"signature", "%%"}},
       "invalid_params", "signature must be base64"},
      {"terminal.input", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"extra", true}},
       "invalid_params", "invalid params: unknown field \"extra\""},
      {"terminal.input", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"data", "not base64!"}},
       "invalid_params", "invalid params: ..."},
      {"terminal.input", Json{{"sessionId", "s"}}, "invalid_params", lease_req},
      {"terminal.input", Json("text"), "invalid_params", "invalid params: ..."},
      {"terminal.key", Json{{"sessionId", "s"}, {"leaseId", "l"}}, "invalid_params",
       "sessionId, leaseId, and key are required"},
      {"terminal.key", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"key", 3}}, "invalid_params",
       "invalid params: ..."},
      {"terminal.resize", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"columns", 1.5}},
       "invalid_params", "invalid params: ..."},
      {"terminal.resize", Json{{"leaseId", "l"}}, "invalid_params", lease_req},
      {"control.renew", Json{{"sessionId", "s"}}, "invalid_params", lease_req},
      {"control.release", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"lease", "l"}},
       "invalid_params", "invalid params: ..."},
      {"terminal.scroll", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"direction", "left"}},
       "invalid_params", scroll_req},
      {"terminal.scroll", Json{{"sessionId", "s"}, {"leaseId", "l"}}, "invalid_params",
       scroll_req},
      {"terminal.scroll",
       Json{{"sessionId", "s"}, {"leaseId", "l"}, {"direction", "up"}, {"lines", "3"}},
       "invalid_params", "invalid params: ..."},
      {"terminal.scroll.frames",
       Json{{"sessionId", "s"}, {"leaseId", "l"}, {"direction", "up"}, {"clientRequestId", "c"}},
       "invalid_params", "invalid params: unknown field \"clientRequestId\""},
      {"terminal.scroll.frames", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"direction", ""}},
       "invalid_params", scroll_req},
  };
  for (const Case& c : cases) {
    auto response = Handle(Make(c.type, c.params));
    std::string row = std::string(c.type) + " " + DumpJson(c.params);
    // An ASSERT, since the lines below read through response.error, which is undefined when it is
    // empty.
    ASSERT_TRUE(response.error) << row;
    EXPECT_EQ(response.type, "relay.error") << row;
    EXPECT_EQ(response.error->code, c.code) << row;
    // Drops the three dots and compares the rest as a prefix. For "invalid params: ..." that
    // leaves 16 characters.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(response.error->message.starts_with(c.message.substr(0, c.message.size() - 3)))
          << row << ": " << response.error->message;
      // The expected text is 19 characters with its dots, so the message must hold at least four
      // characters of reason after the 16 of the prefix.
      EXPECT_GT(response.error->message.size(), c.message.size()) << row;
    } else {
      EXPECT_EQ(response.error->message, c.message) << row;
    }
  }
  // The text after << is evaluated only when the check fails, that is when there is a first call
  // to show. On success Calls()[0] is never reached.
  EXPECT_TRUE(fake_->Calls().empty()) << fake_->Calls()[0];

  // Keys match without regard to case; null leaves a member at its zero value.
  EXPECT_EQ(Text(Make("session.rename", Json{{"SESSIONID", "s"},
                                             {"displayname", "Build"},
                                             {"expectedVersion", nullptr}}))
                .find("relay.error"),
            std::string::npos);
  // All three keys were matched: the two in another letter case gave their values, and the null
  // left expectedVersion at 0.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Rename s Build 0"}));
}

TEST_F(HandlerTest, SubscribeChecksTransportAndNonceAndSealsTheSnapshot) {
  struct Case {
    std::string transport;
    std::string nonce;
    std::string refusal;  // empty: accepted
  };
  const std::string bad_nonce = "nativeNonce must be 32 hexadecimal characters";
  // The accepted rows cover no transport, raw without a nonce and native with one. The refused
  // nonces are 31, 33 and 0 characters long, and one has the right 32 but ends in "g".
  const Case cases[] = {
      {"", "", ""},
      {"raw-v1", "", ""},
      {"tmux-native-v1", kHex32, ""},
      {"tmux-native-v1", kHex32.substr(1), bad_nonce},
      {"tmux-native-v1", kHex32 + "0", bad_nonce},
      {"tmux-native-v1", std::string(31, 'a') + "g", bad_nonce},
      {"tmux-native-v1", "", bad_nonce},
      {"raw-v2", "", "unsupported terminal transport"},
      {"RAW-V1", "", "unsupported terminal transport"},
  };
  for (const Case& c : cases) {
    // Each row starts from an empty list, so the check for no calls speaks of this row alone.
    fake_->calls.clear();
    auto response = Handle(Make("terminal.subscribe", Json{{"sessionId", "s"},
                                                           {"columns", 100},
                                                           {"rows", 30},
                                                           {"transport", c.transport},
                                                           {"nativeNonce", c.nonce},
                                                           {"replacesSubscriptionId", "old"}}));
    if (!c.refusal.empty()) {
      ASSERT_TRUE(response.error) << c.transport << "/" << c.nonce;
      EXPECT_EQ(response.error->code, "invalid_params");
      EXPECT_EQ(response.error->message, c.refusal) << c.transport << "/" << c.nonce;
      EXPECT_TRUE(fake_->Calls().empty());
      // A refused row leaves the fake's transport and nonce as an earlier row set them, so the
      // checks below would say nothing about it.
      continue;
    }
    ASSERT_FALSE(response.error) << c.transport << ": " << response.error->message;
    // For the first row this is the empty string: the handler fills in no default of its own.
    EXPECT_EQ(fake_->transport, c.transport);
    EXPECT_EQ(fake_->nonce, c.nonce);
    EXPECT_EQ(fake_->replaces, "old");
    EXPECT_EQ(fake_->columns, 100);
    EXPECT_EQ(fake_->rows, 30);
  }

  // A device without keys gets the snapshot as it is.
  EXPECT_EQ(Text(Make("terminal.subscribe", Json{{"sessionId", "s"}})),
            OkText("terminal.subscribe",
                   R"({"subscriptionId":"sub-1","snapshot":")" +
                       Base64Encode(fake_->subscribe.Snapshot) +
                       R"(","enc":"","sequence":42,"columns":80,"rows":24,"alternate":true,)"
                       R"("transport":"raw-v1","canReplace":true})"));
  // A device with keys gets it sealed for the subscription's sequence.
  auto sealed = Handle(Make("terminal.subscribe", Json{{"sessionId", "s"}}, {"viewer"}, kKeyed));
  ASSERT_FALSE(sealed.error);
  // This value tells the device that the snapshot is sealed; the keyless answer above has an empty
  // "enc" in its place.
  EXPECT_EQ(sealed.result["enc"], "v1");
  auto bytes = Base64Decode(sealed.result["snapshot"].get<std::string>());
  ASSERT_TRUE(bytes);
  // Opens the snapshot as the device would, with the label, the session and the sequence 42 from
  // the answer. It would fail if the handler had sealed for another label or session.
  auto plain = e2ee::Open(fake_->keys[kKeyed], *bytes,
                          e2ee::AssociatedData("terminal.subscribe.result", "s", 42));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, fake_->subscribe.Snapshot);

  // The snapshot request seals under its own label.
  auto snap = Handle(Make("terminal.snapshot.request", Json{{"sessionId", "s"}}, {"viewer"}, kKeyed));
  ASSERT_FALSE(snap.error);
  // Checks that the text ends with this tail: the place where it is found must be the whole length
  // less the tail's own length.
  EXPECT_EQ(DumpJson(snap.result).find(R"("enc":"v1","sequence":9})"), 
            DumpJson(snap.result).size() - std::string(R"("enc":"v1","sequence":9})").size());
  bytes = Base64Decode(snap.result["snapshot"].get<std::string>());
  ASSERT_TRUE(bytes);
  // Uses the 9 that the fake returned with this snapshot, not the subscription's 42.
  plain = e2ee::Open(fake_->keys[kKeyed], *bytes,
                     e2ee::AssociatedData("terminal.snapshot.request", "s", 9));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "snap-bytes");
  EXPECT_EQ(Text(Make("terminal.snapshot.request", Json{{"sessionId", "s"}}, {"viewer"})),
            OkText("terminal.snapshot.request",
                   R"({"snapshot":")" + Base64Encode("snap-bytes") +
                       R"(","enc":"","sequence":9})"));
}

TEST_F(HandlerTest, InputIsOpenedThenLimited) {
  struct Case {
    const char* name;
    const char* device;
    std::string enc;
    std::string data;  // as sent, before base64
    std::string refusal;  // empty: accepted
    // What the service must receive when the row is accepted; refused rows leave it empty.
    std::string plain;
  };
  // 32768 bytes, the largest input taken; the next line makes one byte more.
  const std::string limit(kMaxInput, 'x');
  const std::string over(kMaxInput + 1, 'x');
  const std::string cannot = "could not open sealed input";
  const std::string too_big = "input exceeds size limit";
  // An enc other than "v1" counts as plain, so "v2" from the keyless device is taken as it is,
  // while a keyed device must seal. The two long sealed inputs show that the limit is measured on
  // the opened bytes. The rows for session "t" and the label "terminal.output" are sealed with the
  // right key and fail only because of what they are bound to.
  std::vector<Case> cases = {
      {"plain at the limit", kPlain, "", limit, "", limit},
      {"plain over the limit", kPlain, "", over, too_big, ""},
      {"other enc from a keyless device", kPlain, "v2", "ls\r", "", "ls\r"},
      {"sealed from a keyless device", kPlain, "v1", "whatever", cannot, ""},
      {"plain from a keyed device", kKeyed, "", "ls\r", cannot, ""},
      {"sealed at the limit", kKeyed, "v1", Seal("terminal.input", "s", 0, limit), "", limit},
      {"sealed over the limit", kKeyed, "v1", Seal("terminal.input", "s", 0, over), too_big, ""},
      {"sealed for another session", kKeyed, "v1", Seal("terminal.input", "t", 0, "ls"), cannot,
       ""},
      {"sealed under another label", kKeyed, "v1", Seal("terminal.output", "s", 0, "ls"), cannot,
       ""},
      {"garbage", kKeyed, "v1", "short", cannot, ""},
  };
  for (const Case& c : cases) {
    fake_->calls.clear();
    // Sealed texts above are already base64; plain ones are encoded here.
    std::string sent = c.enc == "v1" && std::string(c.device) == kKeyed && c.data != "short"
                           ? c.data
                           : Base64Encode(c.data);
    auto response = Handle(Make("terminal.input",
                                Json{{"sessionId", "s"}, {"leaseId", "l"}, {"data", sent},
                                     {"enc", c.enc}},
                                {"controller"}, c.device));
    if (!c.refusal.empty()) {
      ASSERT_TRUE(response.error) << c.name;
      EXPECT_EQ(response.error->code, "invalid_params") << c.name;
      EXPECT_EQ(response.error->message, c.refusal) << c.name;
      // The refusal must come before the service call, so that nothing at all is typed into the
      // terminal.
      EXPECT_TRUE(fake_->Calls().empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(response.error) << c.name << ": " << response.error->message;
    EXPECT_EQ(DumpJson(response.result), R"({"ok":true})");
    // Shows that both the base64 and the sealing are gone by the time the service is called.
    EXPECT_EQ(fake_->input, c.plain) << c.name;
    EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Input s " + std::string(c.device) + " l"}));
  }
}

TEST_F(HandlerTest, OperationErrorsMapToCodes) {
  // The record carried by the version conflict at the end of the test. Its name and version differ
  // from the "Mine" and 3 that the rename sends.
  model::TerminalSession stored;
  stored.SessionID = "s";
  stored.DisplayName = "Stored name";
  stored.Version = 4;
  struct Case {
    Error error;
    const char* code;
  };
  // Some errors are wrapped and one has a different text, to show that neither changes the code.
  // The last three have no kind given and get operation_failed, even where the text equals that of
  // a known error.
  const Case cases[] = {
      {Error("native terminal recovery requires a new subscription", stream::kNativeRecoveryRequiredKind),
       "native_resubscribe_required"},
      {Error(remote::kLeaseConflict, remote::kLeaseConflictKind), "lease_conflict"},
      {Error("terminal is controlled by another device", remote::kLeaseConflictKind).Wrap("acquire"),
       "lease_conflict"},
      {Error("approval request not found", remote::kApprovalNotFoundKind), "approval_not_found"},
      {Error("approval request expired", remote::kApprovalExpiredKind).Wrap("respond"), "approval_expired"},
      {Error("approval request already handled", remote::kApprovalConsumedKind), "approval_consumed"},
      {Error("invalid approval signature", remote::kApprovalSignatureInvalidKind),
       "approval_signature_invalid"},
      {Error("device does not hold the control lease", remote::kLeaseNotHeldKind), "not_controller"},
      {Error("invalid approval decision", remote::kApprovalDecisionInvalidKind), "invalid_params"},
      {Error(remote::kLeaseInvalid, remote::kLeaseInvalidKind).Wrap("input"), "lease_invalid"},
      {Error(remote::kLeaseNotOwned, remote::kLeaseNotOwnedKind), "lease_invalid"},
      {Error("tmux 会话已不存在"), "operation_failed"},
      {Error("not an approval request not found"), "operation_failed"},
      // Errors are recognised by kind, not by their text.
      {Error("approval request not found"), "operation_failed"},
  };
  for (const Case& c : cases) {
    // The parameters below are valid, so the error can only come from the fake, which hands fail
    // back as the operation's outcome.
    fake_->fail = c.error;
    auto response = Handle(Make("terminal.key", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"key", "enter"}}));
    ASSERT_TRUE(response.error) << c.error.text();
    EXPECT_EQ(response.error->code, c.code) << c.error.text();
    EXPECT_EQ(response.error->message, c.error.text());
    // None of these rows is a version conflict, the one error that brings a result along.
    EXPECT_TRUE(response.result.is_null());
  }

  // A stale rename answers with the error and the record as stored.
  fake_->fail = model::VersionConflictError(stored).Wrap("rename");
  // The fake does not compare versions. The conflict comes from fail, whose stored version 4
  // stands against the 3 sent here.
  auto conflict = Handle(Make("session.rename", Json{{"sessionId", "s"},
                                                     {"displayName", "Mine"},
                                                     {"expectedVersion", 3}}));
  ASSERT_TRUE(conflict.error);
  EXPECT_EQ(conflict.type, "relay.error");
  EXPECT_EQ(conflict.error->code, "version_conflict");
  // Wrap puts "rename: " in front of the text, yet the kind and the stored record can still be
  // read through it.
  EXPECT_EQ(conflict.error->message, "rename: terminal name was changed by another client");
  model::RenameResult want;
  want.Session = stored;
  EXPECT_EQ(DumpJson(conflict.result), DumpJson(model::ToJson(want)));
  // Looks at the encoded form too, since the record reaches the device only if the envelope sends
  // a result beside an error.
  EXPECT_NE(DumpJson(proto::ResponseToJson(conflict)).find(R"("result":{"session":{)"),
            std::string::npos);
}

// Every kind of error the daemon raises, with the code it has here.
TEST_F(HandlerTest, EachErrorKindHasItsCode) {
  model::TerminalSession stored;
  stored.SessionID = "s";
  struct Case {
    Error error;
    const char* code;
  };
  // The first eleven rows match kErrorCodes one for one, so a change to that table needs one here.
  // The other six have no entry there and fall back to operation_failed.
  const Case cases[] = {
      {Error("e", stream::kNativeRecoveryRequiredKind), "native_resubscribe_required"},
      {model::VersionConflictError(stored), "version_conflict"},
      {Error("e", remote::kLeaseConflictKind), "lease_conflict"},
      {Error("e", remote::kApprovalNotFoundKind), "approval_not_found"},
      {Error("e", remote::kApprovalExpiredKind), "approval_expired"},
      {Error("e", remote::kApprovalConsumedKind), "approval_consumed"},
      {Error("e", remote::kApprovalSignatureInvalidKind), "approval_signature_invalid"},
      {Error("e", remote::kLeaseNotHeldKind), "not_controller"},
      {Error("e", remote::kApprovalDecisionInvalidKind), "invalid_params"},
      {Error("e", remote::kLeaseInvalidKind), "lease_invalid"},
      {Error("e", remote::kLeaseNotOwnedKind), "lease_invalid"},
      // Kinds only the local API tells apart.
      {Error("e", kNotFoundKind), "operation_failed"},
      {Error("e", session::kConfirmationRequiredKind), "operation_failed"},
      {Error("e", session::kNotAvailableKind), "operation_failed"},
      {Error("e", model::kNameEmptyKind), "operation_failed"},
      {Error("e", model::kNameTooLongKind), "operation_failed"},
      {Error("e", model::kNameControlKind), "operation_failed"},
  };
  for (const Case& c : cases) {
    // Nearly all rows have the text "e", so the name of the kind is what identifies a failing row.
    const char* kind = c.error.kind()->name.data();
    // Wrapping shows for every row that the kind survives it; the message then reads "op: e" where
    // the text is "e".
    fake_->fail = c.error.Wrap("op");
    auto response = Handle(Make("terminal.key", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"key", "enter"}}));
    ASSERT_TRUE(response.error) << kind;
    EXPECT_EQ(response.error->code, c.code) << kind;
    EXPECT_EQ(response.error->message, "op: " + c.error.text()) << kind;
  }
}

TEST_F(HandlerTest, EachTypeCallsItsOperation) {
  struct Case {
    const char* type;
    Json params;
    std::string call;
    // Compared with the exact text of the result; an empty string skips that check.
    std::string result;
  };
  // The session.create row sends an unknown member and still succeeds, as that type decodes no
  // parameters. The other rows mostly give values that reappear in the recorded call, so an
  // argument lost on the way shows.
  const std::vector<Case> cases = {
      {"session.create", Json{{"ignored", true}}, "CreateRemote", ""},
      {"session.stop", Json{{"sessionId", "s"}, {"confirmed", true}}, "Stop s confirmed", ""},
      {"terminal.unsubscribe", Json{{"subscriptionId", "sub-9"}}, "Unsubscribe phone-plain sub-9",
       R"({"ok":true})"},
      {"terminal.key", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"key", "c-c"}}, "Key s l c-c",
       R"({"ok":true})"},
      {"terminal.resize", Json{{"sessionId", "s"}, {"leaseId", "l"}, {"columns", 90}, {"rows", 20}},
       "Resize s l 90x20", R"({"ok":true})"},
      {"control.acquire", Json{{"sessionId", "s"}, {"takeover", true}},
       "Acquire s phone-plain takeover", R"({"leaseId":"lease-1","expiresAtMs":60000})"},
      {"control.renew", Json{{"sessionId", "s"}, {"leaseId", "l"}}, "Renew s l",
       R"({"leaseId":"l","expiresAtMs":120000})"},
      {"control.release", Json{{"sessionId", "s"}, {"leaseId", "l"}}, "Release s l",
       R"({"ok":true})"},
      {"approval.pending", Json(), "Pending phone-plain", R"({"pending":null})"},
      {"approval.respond",
       Json{{"requestId", "apr_1"}, {"decision", "allow"}, {"signature", Base64Encode("sig")}},
       "Respond phone-plain apr_1 allow sig", R"({"requestId":"apr_1"})"},
  };
  for (const Case& c : cases) {
    fake_->calls.clear();
    auto response = Handle(Make(c.type, c.params));
    ASSERT_FALSE(response.error) << c.type << ": " << response.error->message;
    EXPECT_EQ(response.type, std::string(c.type) + ".result");
    EXPECT_EQ(response.request_id, "req-1");
    // Comparing the whole list also rules out a second call made along the way.
    EXPECT_EQ(fake_->Calls(), std::vector<std::string>{c.call}) << c.type;
    if (!c.result.empty()) {
      EXPECT_EQ(DumpJson(response.result), c.result) << c.type;
    }
  }
  // With a request waiting, its JSON is passed on unchanged under "pending", where the row above
  // had null.
  fake_->pending = Json{{"requestId", "apr_2"}};
  EXPECT_EQ(DumpJson(Handle(Make("approval.pending")).result), R"({"pending":{"requestId":"apr_2"}})");

  // Until approvals are served, an answer names a request the host lacks.
  fake_->fail = Error("approval request not found", remote::kApprovalNotFoundKind);
  // All three parameters are well formed, so this answer comes from the service through the error
  // table and not from a check in the handler.
  EXPECT_EQ(Text(Make("approval.respond", Json{{"requestId", "apr_1"},
                                               {"decision", "deny"},
                                               {"signature", "c2ln"}})),
            ErrorText("approval_not_found", "approval request not found"));
}

TEST_F(HandlerTest, ScrollAnswersWithStatisticsAndLogsThem) {
  std::mutex mu;
  std::string log;
  // The sink refers to the locals mu and log, so it has to be removed before they go out of scope.
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += std::string(line) + "\n";
  });
  auto response = Handle(Make("terminal.scroll", Json{{"sessionId", "s"},
                                                      {"leaseId", "l"},
                                                      {"direction", "down"},
                                                      {"lines", 5},
                                                      {"clientRequestId", "c-7"}}));
  // Done before the first ASSERT, which would leave the function early and keep a sink that refers
  // to dead locals.
  SetLogSink(nullptr);
  ASSERT_FALSE(response.error);
  // requestId comes from the envelope and clientRequestId from the parameters. The handler's own
  // time is not among the members.
  EXPECT_EQ(DumpJson(response.result),
            R"({"ok":true,"requestId":"req-1","clientRequestId":"c-7","mode":"copy-mode",)"
            R"("lines":5,"calls":2,"probeCached":true,"probeUs":11,"sendUs":22,"totalUs":33})");
  // Matched with a pattern because handlerUs is measured and differs from run to run; the other
  // figures are the fake's fixed ones.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("terminal scroll req=req-1 client=c-7 session=s device=phone-plain "
                      "direction=down lines=5 mode=copy-mode cached=true calls=2 probeUs=11 "
                      "sendUs=22 totalUs=33 handlerUs=[0-9]+\n")))
      << log;
}

TEST_F(HandlerTest, ScrollFramesAnswerBeforeAnyFrame) {
  // Holds the stream in the fake. Without this the thread might publish its frame before the check
  // below, and the test would depend on timing.
  fake_->hold_frames = true;
  auto response = Handle(Make("terminal.scroll.frames", Json{{"sessionId", "s"},
                                                             {"leaseId", "l"},
                                                             {"direction", "up"},
                                                             {"lines", 12},
                                                             {"durationMs", 500}}));
  ASSERT_FALSE(response.error) << response.error->message;
  EXPECT_EQ(DumpJson(proto::ResponseToJson(response)),
            OkText("terminal.scroll.frames", R"({"ok":true})"));
  {
    std::lock_guard lock(events_mu_);
    EXPECT_TRUE(events_.empty()) << "no frame before the answer is used";
  }
  // The task runs with a context of its own, limited to the duration plus 3 s.
  {
    std::unique_lock lock(fake_->mu);
    // The thread may reach the fake before or after this line, and the predicate covers both. The
    // 10 s only bound a wait that would otherwise hang.
    ASSERT_TRUE(fake_->cv.wait_for(lock, 10s, [&] { return fake_->frames_ctx.has_value(); }));
    EXPECT_EQ(fake_->frames_duration, 500ms);
    auto left = fake_->frames_ctx->Remaining(1h);
    // 500 ms asked for plus 3000 ms of grace. Time has passed since the start, so the rest can be
    // lower but not higher.
    EXPECT_LE(left, 3500ms);
    // More than the bare duration must be left, which shows that the grace was added. The gap
    // leaves a slow machine almost 3 s to get here.
    EXPECT_GT(left, 500ms);
    fake_->frames_released = true;
  }
  // Joins the thread, so its frame has been published by the time events_ is read.
  handler_->WaitForTasks();
  {
    std::lock_guard lock(events_mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, "terminal.frame");
  }

  // Closing ends a running stream and waits for it; later requests fail.
  fake_->frames_released = false;
  // Left over from the first stream. Unless it is cleared, the wait below would succeed at once,
  // perhaps before the second task had reached the fake.
  fake_->frames_ctx.reset();
  // With 60000 ms the task's own limit is 63 s, and hold_frames is still on, so only Close can end
  // this stream soon.
  ASSERT_FALSE(Handle(Make("terminal.scroll.frames", Json{{"sessionId", "s"},
                                                          {"leaseId", "l"},
                                                          {"direction", "down"},
                                                          {"durationMs", 60000}}))
                   .error);
  {
    // Waits until the task is inside the fake, so that Close meets a running stream and not one
    // that has yet to start.
    std::unique_lock lock(fake_->mu);
    ASSERT_TRUE(fake_->cv.wait_for(lock, 10s, [&] { return fake_->frames_ctx.has_value(); }));
  }
  handler_->Close();
  // Read without mu: Close has joined the thread, so nothing else touches the field.
  EXPECT_TRUE(fake_->frames_ctx->Done());
  auto late = Handle(Make("terminal.scroll.frames",
                          Json{{"sessionId", "s"}, {"leaseId", "l"}, {"direction", "up"}}));
  ASSERT_TRUE(late.error);
  // The parameters are valid, so the refusal comes from StartScrollFramesForCall, which returns
  // false once Close has run.
  EXPECT_EQ(late.error->code, "operation_failed");
}

}  // namespace
}  // namespace tiderun::handler
