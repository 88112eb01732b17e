// The session service's terminal operations for phones on a real private
// tmux server: the input limit, leases guarding every change, plain and
// sealed output, scroll frames and resizing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/files.h"
#include "base/strings.h"
#include "host/session/service.h"
#include "host/session/session_testing.h"
#include "host/stream/stream_testing.h"
#include "host/tmux/input.h"
#include "host/tmux/tmux_testing.h"
#include "proto/e2ee.h"
#include "testing/wait.h"

namespace tiderun::session {
namespace {

using namespace std::chrono_literals;
using stream::testing::EventRecorder;
using tiderun::testing::WaitFor;

// SetUp writes a pairing key for the first device alone, so events for the second one arrive
// unsealed.
constexpr char kKeyed[] = "phone-keyed";
constexpr char kPlain[] = "phone-plain";

class TerminalOpsTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    env_.Unset("DISPLAY");
    env_.Set("SHELL", "/bin/sh");
    ASSERT_NO_FATAL_FAILURE(
        tiderun::testing::OpenState(state_.path(), paths_, store_, client_.Socket));
    // One paired device with end-to-end keys.
    root_key_ = std::string(32, '\x2a');
    ASSERT_TRUE(WriteFileAtomic(
        paths_.PairingKeys,
        std::string("{\n  \"") + kKeyed + "\": \"" + e2ee::EncodeKey(root_key_) + "\"\n}\n"));
    service_ = std::make_unique<Service>(ServiceOptions{
        .version = model::kProductVersion,
        .paths = paths_,
        .store = store_,
        .tmux = tmux::Runtime{client_.Path, "tmux 3.3a", "system"},
        .desktop = terminal::PlatformDesktop(),
        .home = home_.path(),
    });
    service_->Streams()->settle_wait = 50ms;
  }
  void TearDown() override {
    if (service_) service_->Close();
    service_.reset();
    PrivateServerTest::TearDown();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // test goes on with an empty record and fails at its next step.
  model::TerminalSession Live() {
    auto created = service_->CreateRemote(ctx_);
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->Session : model::TerminalSession{};
  }
  // Asks without takeover, so a test that moves control from one device to another releases the
  // first lease before it calls this again.
  std::string Lease(const std::string& session_id, const std::string& device) {
    auto grant = service_->AcquireControl(session_id, device, false);
    EXPECT_TRUE(grant) << grant.error().text();
    return grant ? grant->leaseId : "";
  }
  // A failed capture reads as an empty screen, so a polling Eventually() simply tries again.
  std::string Screen(const std::string& name) {
    auto text = client_.CaptureVisiblePane(ctx_, name);
    return text ? *text : "";
  }
  // Derives the device's terminal key apart from the service, so opening an event with it checks
  // the service's key as well as its sealing.
  std::string KeyOf(const std::string& device) {
    auto key = e2ee::TerminalKey(root_key_, device);
    EXPECT_TRUE(key);
    return key ? *key : "";
  }

  Context ctx_ = Context::Background();
  TempDir state_;
  config::Paths paths_;
  std::shared_ptr<store::Store> store_;
  std::string root_key_;
  std::unique_ptr<Service> service_;
};

TEST_F(TerminalOpsTest, InputLimitComesFirstAndExactLimitReachesThePane) {
  // The session's shell copies every byte it is given to a file.
  auto recorder = InputRecorder("ready\\n");
  env_.Set("SHELL", recorder.script);
  auto s = Live();
  ASSERT_TRUE(WaitFor([&] { return Screen(s.TmuxSessionName).find("ready") != std::string::npos; }));
  std::string lease = Lease(s.SessionID, kPlain);

  std::string limit(kMaxTerminalInput, 'a');
  for (size_t i = 99; i < limit.size(); i += 100) limit[i] = '\n';
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, limit));
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(recorder.output).size() >= limit.size(); }));
  EXPECT_EQ(ReadOutput(recorder.output), limit);

  struct Case {
    const char* name;
    std::string session_id;
  };
  auto ended = store_->CreateStarting("com.apple.Terminal");
  ASSERT_TRUE(ended);
  auto ended_record = *ended;
  ended_record.LifecycleState = model::kLifecycleEnded;
  ASSERT_TRUE(store_->Update(ended_record));
  for (const Case& c : {Case{"live", s.SessionID}, Case{"ended", ended->SessionID},
                        Case{"unknown", "no-such-session"}}) {
    auto st = service_->TerminalInput(ctx_, c.session_id, kPlain, lease,
                                      std::string(kMaxTerminalInput + 1, 'b'));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), "terminal input exceeds size limit") << c.name;
  }
  // Below the limit an ended session answers with its own error.
  auto st = service_->TerminalInput(ctx_, ended->SessionID, kPlain, lease, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kSessionEnded);
  EXPECT_EQ(ReadOutput(recorder.output), limit);
}

// The tmux commands started from the service's tmux binary so far, one
// line each, recorded by a wrapper in front of the real tmux.
class LoggedTmuxTest : public TerminalOpsTest {
 protected:
  void SetUp() override {
    TerminalOpsTest::SetUp();
    log_ = state_.Join("tmux.log");
    wrapper_ = state_.Join("tmux-logged");
    // The wrapper writes its arguments as one line and then replaces itself with the real tmux.
    // "$*" joins them for the log, while "$@" hands them on with their boundaries intact, so
    // arguments with spaces survive.
    tmux::testing::WriteExecutable(wrapper_, "#!/bin/sh\necho \"$*\" >> '" + log_ +
                                                 "'\nexec '" + client_.Path + "' \"$@\"\n");
    // The first service is closed before a second one opens on the same store and paths. Just the
    // new service uses the wrapper: client_ keeps the real tmux path, so the test's own queries
    // stay out of the log.
    service_->Close();
    service_ = std::make_unique<Service>(ServiceOptions{
        .version = model::kProductVersion,
        .paths = paths_,
        .store = store_,
        .tmux = tmux::Runtime{wrapper_, "tmux 3.3a", "system"},
        .desktop = terminal::PlatformDesktop(),
        .home = home_.path(),
    });
    service_->Streams()->settle_wait = 50ms;
  }
  // How many logged commands since `from` lines contain `part`.
  size_t Started(size_t from, const std::string& part) {
    size_t n = 0, line = 0;
    for (const auto& l : SplitLines(ReadOutput(log_))) {
      // The counter advances on each line, including the skipped ones, because it stands on the
      // left of the &&. With from = 5 the first five lines are passed over and the sixth is the
      // first that can match.
      if (line++ >= from && l.find(part) != std::string_view::npos) ++n;
    }
    return n;
  }
  // Taken before a step and given to Started() as `from`, it limits the count to the commands
  // which that step caused.
  size_t LogLines() { return SplitLines(ReadOutput(log_)).size(); }

  std::string log_;
  std::string wrapper_;
};

TEST_F(LoggedTmuxTest, InputThroughAStreamStartsNoTmuxProcess) {
  auto recorder = InputRecorder("ready\\n");
  env_.Set("SHELL", recorder.script);
  auto s = Live();
  ASSERT_TRUE(WaitFor([&] { return Screen(s.TmuxSessionName).find("ready") != std::string::npos; }));
  std::string lease = Lease(s.SessionID, kPlain);
  auto events = std::make_shared<EventRecorder>();
  auto sub = service_->TerminalSubscribe(ctx_, s.SessionID, kPlain, events->Publisher(), 80, 24);
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_NE(service_->Streams()->FindStream(s.TmuxSessionName), nullptr);

  const size_t before = LogLines();
  std::string limit(kMaxTerminalInput, 'a');
  for (size_t i = 0; i < limit.size(); ++i) limit[i] = static_cast<char>(1 + i % 127);
  const std::string utf8 = "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\x89";
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, limit));
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, utf8));
  ASSERT_TRUE(service_->TerminalKey(ctx_, s.SessionID, kPlain, lease, "enter"));
  const std::string want = limit + utf8 + "\r";
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(recorder.output).size() >= want.size(); }));
  EXPECT_EQ(ReadOutput(recorder.output), want);

  // The same refusals as without a stream, in the same order.
  auto too_large = service_->TerminalInput(ctx_, s.SessionID, kPlain, lease,
                                           std::string(kMaxTerminalInput + 1, 'b'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "terminal input exceeds size limit");
  auto unknown = service_->TerminalKey(ctx_, s.SessionID, kPlain, lease, "f13");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unsupported terminal key");
  auto foreign = service_->TerminalInput(ctx_, s.SessionID, kKeyed, lease, "x");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), remote::kLeaseNotOwned);
  EXPECT_EQ(Started(before, ""), 0u) << ReadOutput(log_);

  // Without a stream the input goes through tmux processes again.
  service_->UnsubscribeTerminal(kPlain, sub->SubscriptionID);
  ASSERT_TRUE(WaitFor([&] { return !service_->Streams()->FindStream(s.TmuxSessionName); }));
  const size_t after = LogLines();
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, "z"));
  ASSERT_TRUE(service_->TerminalKey(ctx_, s.SessionID, kPlain, lease, "tab"));
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(recorder.output).size() >= want.size() + 2; }));
  EXPECT_EQ(ReadOutput(recorder.output), want + "z\t");
  EXPECT_EQ(Started(after, "has-session"), 2u);
  EXPECT_EQ(Started(after, "send-keys"), 3u);  // the bytes, the cancel, the key

  // A session whose tmux session is gone says so, stream or not.
  ASSERT_TRUE(client_.KillSession(ctx_, s.TmuxSessionName));
  auto gone = service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), kTmuxSessionGone);
}

TEST_F(TerminalOpsTest, AnotherDevicesLeaseChangesNothing) {
  auto s = Live();
  std::string lease = Lease(s.SessionID, kKeyed);
  const std::string intruder = "phone-other";
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  std::vector<Case> cases = {
      {"input", [&] { return service_->TerminalInput(ctx_, s.SessionID, intruder, lease,
                                                    "echo intruder-typed\r"); }},
      {"key", [&] { return service_->TerminalKey(ctx_, s.SessionID, intruder, lease, "c-l"); }},
      {"resize",
       [&] { return service_->TerminalResize(ctx_, s.SessionID, intruder, lease, 100, 30); }},
      {"scroll",
       [&]() -> Status {
         auto r = service_->TerminalScroll(ctx_, s.SessionID, intruder, lease, "up", 3);
         if (!r) return Fail(r.error());
         return {};
       }},
      {"frames", [&] {
         return service_->StreamScrollFrames(ctx_, s.SessionID, intruder, lease, "up", 3, 50ms,
                                             [](const model::Event&) -> Status { return {}; });
       }},
  };
  for (const Case& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), remote::kLeaseNotOwned) << c.name;
    EXPECT_TRUE(st.error().Is(remote::kLeaseNotOwnedKind)) << c.name;
  }
  // A lease id that was never granted is invalid, also for its would-be owner.
  auto st = service_->TerminalInput(ctx_, s.SessionID, kKeyed, "made-up", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), remote::kLeaseInvalid);

  // Nothing reached tmux: the pane shows no typed text and keeps its mode.
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kKeyed, lease, "echo own-typed\r"));
  ASSERT_TRUE(WaitFor([&] { return Screen(s.TmuxSessionName).find("own-typed\n") != std::string::npos; }));
  EXPECT_EQ(Screen(s.TmuxSessionName).find("intruder-typed"), std::string::npos);
  EXPECT_EQ(Display("=" + s.TmuxSessionName + ":", "#{pane_in_mode}"), "0");
}

TEST_F(TerminalOpsTest, DeviceWithoutKeyGetsRawPlainOutput) {
  auto s = Live();
  auto events = std::make_shared<EventRecorder>();
  auto sub = service_->TerminalSubscribeWithTransport(ctx_, s.SessionID, kPlain,
                                                      events->Publisher(), 80, 24,
                                                      stream::kTransportNative,
                                                      std::string(32, 'a'));
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->Transport, "raw-v1");
  EXPECT_FALSE(sub->SubscriptionID.empty());

  std::string lease = Lease(s.SessionID, kPlain);
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, "echo plain-$((6*7))\r"));
  ASSERT_TRUE(
      WaitFor([&] { return events->Output().find("plain-42") != std::string::npos; }));
  for (const auto& e : events->Events()) {
    EXPECT_EQ(e.type, "terminal.output");
    EXPECT_EQ(e.enc, "");
    EXPECT_EQ(e.device_id, kPlain);
    EXPECT_EQ(e.session_id, s.SessionID);
  }
  service_->UnsubscribeTerminal(kPlain, sub->SubscriptionID);
  EXPECT_FALSE(service_->Streams()->ResizeForDevice(s.SessionID, kPlain, 90, 30));
}

TEST_F(TerminalOpsTest, KeyedDeviceGetsSealedOutputAndPlainGaps) {
  auto s = Live();
  // The first output chunk holds the delivery until the queue overflows.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocking = true;
  auto events = std::make_shared<EventRecorder>();
  events->gate = [&](const model::Event& e) -> Status {
    if (e.type != "terminal.output") return {};
    std::unique_lock lock(mu);
    if (blocking) cv.wait_for(lock, 20s, [&] { return release; });
    return {};
  };
  auto sub = service_->TerminalSubscribe(ctx_, s.SessionID, kKeyed, events->Publisher(), 80, 24);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->Transport, "raw-v1");
  // The snapshot comes back unsealed; sealing it for the reply is the
  // handler's task.
  auto snap = service_->TerminalSnapshot(ctx_, s.SessionID);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_FALSE(snap->payload.empty());

  std::string lease = Lease(s.SessionID, kKeyed);
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kKeyed, lease, "seq 1 50000\r"));
  ASSERT_TRUE(events->WaitFor([](const std::vector<model::Event>& list) {
    for (const auto& e : list) {
      if (e.type == "terminal.gap") return true;
    }
    return false;
  }, 20s));
  {
    std::lock_guard lock(mu);
    release = true;
    blocking = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : events->Events()) {
      if (e.type == "terminal.output") return true;
    }
    return false;
  }));

  std::string key = KeyOf(kKeyed);
  int outputs = 0, gaps = 0;
  for (const auto& e : events->Events()) {
    if (e.type == "terminal.gap") {
      ++gaps;
      EXPECT_EQ(e.enc, "");
      EXPECT_EQ(e.subscription_id, sub->SubscriptionID);
      continue;
    }
    ASSERT_EQ(e.type, "terminal.output");
    ++outputs;
    EXPECT_EQ(e.enc, "v1");
    auto plain =
        e2ee::Open(key, e.data, e2ee::AssociatedData(e.type, e.session_id, e.sequence));
    ASSERT_TRUE(plain) << "chunk " << e.sequence;
    EXPECT_NE(*plain, e.data);
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_GE(outputs, 1);
}

TEST(ScrollFramePlan, StepsFollowTheWholeFrameCount) {
  struct Case {
    int lines;
    int duration_ms;
    int want_duration_ms;
    int want_lines;
    double want_step;
  };
  // The tick is 16 ms here: 33 ms hold 2 frames, so 3 lines give a step of 1.5, and 1000 ms hold
  // 62. 10 ms hold none and are raised to one frame. The first two cases take both defaults.
  for (const Case& c : {Case{0, 0, 200, 8, 8.0 / 12}, Case{-4, -10, 200, 8, 8.0 / 12},
                        Case{40, 320, 320, 40, 2.0}, Case{5, 10, 10, 5, 5.0},
                        Case{3, 33, 33, 3, 1.5}, Case{1, 1000, 1000, 1, 1.0 / 62}}) {
    auto plan = PlanScrollFrames(c.lines, std::chrono::milliseconds(c.duration_ms));
    EXPECT_EQ(plan.duration.count(), c.want_duration_ms) << c.lines << "/" << c.duration_ms;
    EXPECT_EQ(plan.lines, c.want_lines) << c.lines << "/" << c.duration_ms;
    EXPECT_DOUBLE_EQ(plan.step, c.want_step) << c.lines << "/" << c.duration_ms;
  }

  // 8 lines over 12 frames: every frame scrolls 0 or 1 line.
  double remainder = 0;
  int total = 0;
  std::vector<int> taken;
  for (int i = 0; i < 12; ++i) {
    // The remainder runs 0.67, then 1.33 which yields a line and leaves 0.33, then just under 1
    // which yields none, then 1.67 which yields one and leaves 0.67.
    int whole = TakeWholeLines(remainder, 8.0 / 12);
    taken.push_back(whole);
    total += whole;
  }
  // (The third frame's remainder is a hair below 1 in floating point.)
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0}));
  EXPECT_EQ(total, 7) << "the last line waits in the remainder";
  EXPECT_NEAR(remainder, 1.0, 1e-9);
  // 40 lines over 20 frames: exactly 2 per frame.
  remainder = 0;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(TakeWholeLines(remainder, 2.0), 2);
  // 2.0 has an exact binary form, so nothing is left over and a strict comparison is possible.
  EXPECT_EQ(remainder, 0.0);
}

TEST_F(TerminalOpsTest, ScrollFramesAreNumberedAndSealed) {
  auto s = Live();
  std::string lease = Lease(s.SessionID, kKeyed);
  ASSERT_TRUE(service_->TerminalInput(ctx_, s.SessionID, kKeyed, lease, "seq 1 300\r"));
  ASSERT_TRUE(WaitFor([&] { return Screen(s.TmuxSessionName).find("300\n") != std::string::npos; }));

  auto frames = std::make_shared<EventRecorder>();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->StreamScrollFrames(ctx_, s.SessionID, kKeyed, lease, "up", 0, 0ms,
                                           frames->Publisher()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  auto list = frames->Events();
  ASSERT_FALSE(list.empty());
  EXPECT_LE(list.size(), 13u);
  std::string key = KeyOf(kKeyed);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    EXPECT_EQ(e.type, "terminal.frame");
    EXPECT_EQ(e.sequence, i + 1);
    EXPECT_EQ(e.device_id, kKeyed);
    EXPECT_EQ(e.session_id, s.SessionID);
    EXPECT_EQ(e.subscription_id, "");
    EXPECT_EQ(e.enc, "v1");
    auto plain = e2ee::Open(key, e.data, e2ee::AssociatedData(e.type, e.session_id, e.sequence));
    ASSERT_TRUE(plain) << "frame " << e.sequence;
    EXPECT_NE(plain->find("\r\n"), std::string::npos);
    for (size_t at = plain->find('\n'); at != std::string::npos; at = plain->find('\n', at + 1)) {
      ASSERT_GT(at, 0u);
      EXPECT_EQ((*plain)[at - 1], '\r') << "frame " << e.sequence;
    }
  }
  // The pane scrolled back into its history.
  EXPECT_EQ(Display("=" + s.TmuxSessionName + ":", "#{pane_in_mode}"), "1");

  // A device without a key gets plain frames; an ended context ends quietly.
  std::string plain_lease;
  ASSERT_TRUE(service_->ReleaseControl(s.SessionID, kKeyed, lease));
  plain_lease = Lease(s.SessionID, kPlain);
  auto plain_frames = std::make_shared<EventRecorder>();
  ASSERT_TRUE(service_->StreamScrollFrames(ctx_, s.SessionID, kPlain, plain_lease, "down", 40,
                                           320ms, plain_frames->Publisher()));
  ASSERT_FALSE(plain_frames->Events().empty());
  EXPECT_EQ(plain_frames->Events()[0].enc, "");
  EXPECT_NE(plain_frames->Events()[0].data.find("\r\n"), std::string::npos);
  auto ending = ctx_.WithCancel();
  auto cut = std::make_shared<EventRecorder>();
  cut->gate = [&](const model::Event&) -> Status {
    ending.Cancel();
    return {};
  };
  EXPECT_TRUE(service_->StreamScrollFrames(ending, s.SessionID, kPlain, plain_lease, "up", 8,
                                           60000ms, cut->Publisher()));
  EXPECT_EQ(cut->Events().size(), 1u);
}

TEST_F(TerminalOpsTest, ResizeWithoutSubscriptionHandsTheWindowBack) {
  auto s = Live();
  std::string lease = Lease(s.SessionID, kPlain);
  ASSERT_TRUE(tmux::ResizeWindow(client_, ctx_, s.TmuxSessionName, 100, 30));
  ASSERT_EQ(Display("=" + s.TmuxSessionName + ":", "#{window_width}x#{window_height}"), "100x30");
  ASSERT_EQ(Display("=" + s.TmuxSessionName + ":", "#{window-size}"), "manual");

  ASSERT_TRUE(service_->TerminalResize(ctx_, s.SessionID, kPlain, lease, 90, 28));
  EXPECT_NE(Display("=" + s.TmuxSessionName + ":", "#{window-size}"), "manual");

  // With a subscription the device's size is taken.
  auto events = std::make_shared<EventRecorder>();
  auto sub = service_->TerminalSubscribe(ctx_, s.SessionID, kPlain, events->Publisher(), 80, 24);
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(service_->TerminalResize(ctx_, s.SessionID, kPlain, lease, 70, 20));
  EXPECT_TRUE(WaitFor([&] {
    return Display("=" + s.TmuxSessionName + ":", "#{window_width}x#{window_height}") == "70x20";
  }));
}

TEST_F(TerminalOpsTest, DepartingDeviceLosesSubscriptionsAndLeases) {
  auto s = Live();
  std::string lease = Lease(s.SessionID, kPlain);
  auto events = std::make_shared<EventRecorder>();
  ASSERT_TRUE(service_->TerminalSubscribe(ctx_, s.SessionID, kPlain, events->Publisher(), 80, 24));
  // Succeeds while the device is subscribed, so the failure after the disconnect can be put down
  // to the disconnect.
  ASSERT_TRUE(service_->Streams()->ResizeForDevice(s.SessionID, kPlain, 81, 24));

  service_->DisconnectRemoteDevice(kPlain);
  EXPECT_FALSE(service_->Streams()->ResizeForDevice(s.SessionID, kPlain, 82, 24));
  auto st = service_->TerminalInput(ctx_, s.SessionID, kPlain, lease, "x");
  ASSERT_FALSE(st);
  // The answer is the one for an unknown lease and not the one for a lease held by another device,
  // so the lease itself was removed.
  EXPECT_EQ(st.error().text(), remote::kLeaseInvalid);

  // Nothing is pending for the departed device; an answer needs the relay's
  // device list first, and this service has no relay.
  EXPECT_FALSE(service_->PendingApproval(kPlain));
  auto answered = service_->ApprovalRespond(ctx_, kPlain, "apr_1", "allow", "sig");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "relay is not configured");
}

}  // namespace
}  // namespace tiderun::session
