#include "host/stream/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>

#include "base/log.h"
#include "base/strings.h"
#include "host/stream/stream_testing.h"
#include "host/tmux/input.h"
#include "host/tmux/tmux_testing.h"

namespace tiderun::stream {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using tmux::testing::Eventually;

// Each row pins one rule of the calculation. In the first, the columns are min(100, 80) = 80 and
// the rows min(40, 50) = 40, then lowered to 35 - 1 = 34 by the desktop.
TEST(FittedSizeTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> viewers;
    int dc, dr;
    bool desktop;
    std::pair<int, int> want;
  } cases[] = {
      {"two viewers under a desktop", {{100, 40}, {80, 50}}, 120, 35, true, {80, 34}},
      {"two viewers without desktop", {{100, 40}, {80, 50}}, 0, 0, false, {80, 40}},
      {"too narrow viewer ignored", {{19, 50}, {100, 40}}, 0, 0, false, {100, 40}},
      {"only a too small viewer, desktop", {{19, 50}}, 100, 30, true, {100, 30}},
      {"only a too small viewer, no desktop", {{19, 50}}, 0, 0, false, {80, 24}},
      {"nobody, no desktop", {}, 0, 0, false, {80, 24}},
      {"nobody, tiny desktop raised", {}, 10, 3, true, {20, 5}},
      {"desktop smaller than minimum", {{100, 40}}, 20, 5, true, {20, 5}},
      {"viewer larger than bounds", {{500, 40}}, 0, 0, false, {500, 40}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, which would otherwise show only the two sizes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::FittedSize(c.viewers, c.dc, c.dr, c.desktop), c.want);
  }
}

// Owns the manager under test along with the baselines for the leak checks. The order within SetUp
// and TearDown matters, as the notes there explain.
class ManagerTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    // Writing to a tmux client that has exited would otherwise kill the whole test process with
    // SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Cleared before the manager is built, since that is when the variable is read; a value from
    // the developer's shell must not decide the results.
    unsetenv("TIDERUN_ENABLE_NATIVE_TUI");
    // Taken before the session and the manager exist, so whatever those leave behind shows up in
    // TearDown.
    threads_ = testing::ThreadCount();
    fds_ = testing::FdCount();
    StartSession(kName);
    manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
    // Long enough for a shell to redraw and short enough to keep the tests quick; a log
    // expectation further down depends on this number.
    manager_->settle_wait = 50ms;
    // The sink needs a lock because log lines can come from more than one thread, for instance
    // when two threads subscribe at once.
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    // The manager goes first: its shutdown still logs, and the sink refers to this fixture, so the
    // sink is removed only afterwards. Control clients must be gone as soon as the destructor
    // returns.
    manager_.reset();
    SetLogSink({});
    EXPECT_EQ(ControlClients(), 0);
    // Delivery threads end on their own right after their subscriber closes.
    EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() <= threads_; }))
        << testing::ThreadCount() << " threads, " << threads_ << " before";
    // File descriptors are polled like the threads, because a thread that is still ending may hold
    // some.
    EXPECT_TRUE(Eventually([&] { return testing::FdCount() <= fds_; }));
    PrivateServerTest::TearDown();
  }

  // Returns a copy, so the caller can search it without the lock while more lines arrive.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Counts clients in control mode, the kind the streams attach with, for one session or for all.
  // A failing command counts as 0, which is also the answer when no server is left.
  int ControlClients(const std::string& session = "") {
    auto out = client_.Run(Context::Background(),
                           {"list-clients", "-F", "#{client_control_mode} #{session_name}"});
    if (!out) return 0;
    int n = 0;
    for (const auto& line : SplitLines(*out)) {
      // The whole line is compared, so a session whose name merely begins with the wanted one is
      // not counted.
      if (StartsWith(line, "1 ") && (session.empty() || line == "1 " + session)) ++n;
    }
    return n;
  }
  // The leading "=" makes tmux match the session name exactly instead of accepting a prefix.
  std::string WindowSize(const std::string& name = kName) {
    return Display("=" + name + ":", "#{window_width}x#{window_height}");
  }
  // Tells who controls the window: "manual" after the manager has set a size, "largest" once the
  // desktop has it back. A failed query gives an empty string.
  std::string SizingOption(const std::string& name = kName) {
    auto out = client_.Run(Context::Background(),
                           {"show-options", "-w", "-v", "-t", "=" + name + ":", "window-size"});
    return out ? std::string(TrimSpace(*out)) : "";
  }
  void Type(const std::string& text, const std::string& name = kName) {
    // Text and Enter are sent separately, because -l makes tmux take its argument literally and
    // would type the word "Enter".
    ASSERT_TRUE(client_.Run(Context::Background(), {"send-keys", "-t", "=" + name + ":", "-l", text})
                    .has_value());
    ASSERT_TRUE(
        client_.Run(Context::Background(), {"send-keys", "-t", "=" + name + ":", "Enter"})
            .has_value());
  }

  // Subscribes to the fixture's session as "session-1". With the defaults it asks for the raw
  // transport through an empty name and replaces nothing.
  Result<SubscribeResult> Sub(const std::shared_ptr<EventRecorder>& rec, const std::string& device,
                              int cols, int rows, const std::string& transport = "",
                              const std::string& nonce = "", const std::string& replace = "") {
    return manager_->SubscribeReplacing(Context::Background(), "session-1", kName, device,
                                        rec->Publisher(), cols, rows, transport, nonce, replace);
  }

  static constexpr char kName[] = "tr_stream_test";
  std::unique_ptr<Manager> manager_;
  std::mutex log_mu_;
  std::string log_;
  int threads_ = 0;
  int fds_ = 0;
};

// Follows one raw subscription from start to end: the snapshot holds what was on the screen, later
// output arrives as numbered events, and the log tells the same story.
TEST_F(ManagerTest, SubscribeReturnsSnapshotAndNumberedOutputFollows) {
  // The shell prints "hello-2"; the typed command line never shows it.
  Type("echo hello-$((1+1))");
  // Waits for the text to be on the screen first; otherwise it might arrive as live output and be
  // missing from the snapshot.
  ASSERT_TRUE(Eventually([&] {
    auto cap = client_.CaptureVisiblePane(Context::Background(), kName);
    return cap && cap->find("hello-2") != std::string::npos;
  }));
  auto rec = std::make_shared<EventRecorder>();
  auto result = Sub(rec, "device-aaaaaaaaaa", 100, 30);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The identifier is 16 random bytes written as hexadecimal, hence 32 characters.
  EXPECT_EQ(result->SubscriptionID.size(), 32u);
  EXPECT_NE(result->Snapshot.find("hello-2"), std::string::npos);
  EXPECT_EQ(result->Columns, 100);
  EXPECT_EQ(result->Rows, 30);
  EXPECT_FALSE(result->Alternate);
  EXPECT_EQ(result->Transport, "raw-v1");
  EXPECT_TRUE(result->CanReplace);
  EXPECT_EQ(WindowSize(), "100x30");
  // Setting an explicit window size switches this window to manual sizing.
  EXPECT_EQ(SizingOption(), "manual");
  EXPECT_EQ(ControlClients(kName), 1);

  Type("echo after-$((2+1))");
  ASSERT_TRUE(Eventually([&] { return rec->Output().find("after-3") != std::string::npos; }));
  auto events = rec->Events();
  // Starting from 0 also demands that the first event be number 1, not merely that the numbers
  // have no gaps.
  uint64_t prev = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.type, "terminal.output");
    EXPECT_EQ(e.session_id, "session-1");
    EXPECT_EQ(e.device_id, "device-aaaaaaaaaa");
    EXPECT_EQ(e.subscription_id, result->SubscriptionID);
    EXPECT_EQ(e.sequence, prev + 1);  // no holes
    prev = e.sequence;
  }
  std::string log = Log();
  // The device is logged by its first eight characters, so "device-aaaaaaaaaa" appears as
  // "device-a".
  EXPECT_NE(log.find("[termdiag] subscribe session=tr_stream_test device=device-a requested=100x30 "
                     "desktop=0x0 hasDesktop=false target=100x30"),
            std::string::npos)
      << log;
  // The line is there only because the window really changed size on the way to 100x30.
  EXPECT_NE(log.find("[termdiag] resize.settle session=tr_stream_test wait=50ms"), std::string::npos);
  EXPECT_NE(log.find("[termdiag] subscribe.result session=tr_stream_test device=device-a "
                     "actual=100x30 snapshotSeq="),
            std::string::npos);
  EXPECT_NE(log.find("alternate=false transport=raw-v1 setupUs="), std::string::npos);
  EXPECT_NE(log.find("checkpoint=cursor-margins-v1 restored=true grid=100x30"), std::string::npos);
}

// Two viewers share the window, first under a desktop client and then without one, followed by
// resize requests that must change nothing.
TEST_F(ManagerTest, SizingWithAndWithoutDesktopClient) {
  auto a = std::make_shared<EventRecorder>();
  auto b = std::make_shared<EventRecorder>();
  {
    tmux::testing::PtyClient desktop(client_, kName, 120, 36);
    // The desktop client attaches on its own time; subscribing before tmux lists it would fit the
    // window to the viewers alone.
    ASSERT_TRUE(Eventually([&] { return tmux::DesktopWindowSize(client_, Context::Background(),
                                                                kName).Found; }));
    ASSERT_TRUE(Sub(a, "device-a", 100, 40).has_value());
    auto second = Sub(b, "device-b", 80, 50);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    // A 36-row terminal leaves 35 rows above the status line, and viewers stay one row below that,
    // so their 40 rows become 34. The columns come from the narrower viewer.
    EXPECT_EQ(WindowSize(), "80x34");
    EXPECT_EQ(second->Columns, 80);
    EXPECT_EQ(second->Rows, 34);
  }
  // Without the desktop client the viewers alone decide.
  ASSERT_TRUE(Eventually([&] {
    return !tmux::DesktopWindowSize(client_, Context::Background(), kName).Found;
  }));
  // The size asked for is the one the device already has, yet the call still fits the window
  // again, and that picks up the missing desktop: the rows are now min(40, 50).
  EXPECT_TRUE(manager_->ResizeForDevice("session-1", "device-b", 80, 50));
  EXPECT_EQ(WindowSize(), "80x40");
  // Three refusals with three causes: too few columns, an unknown device, and a session the device
  // is not subscribed to. The window must stay as it is.
  EXPECT_FALSE(manager_->ResizeForDevice("session-1", "device-b", 19, 50));
  EXPECT_FALSE(manager_->ResizeForDevice("session-1", "device-zzz", 90, 50));
  EXPECT_FALSE(manager_->ResizeForDevice("session-other", "device-b", 90, 50));
  EXPECT_EQ(WindowSize(), "80x40");
}

// A viewer below the minimum may watch but has no say in the size, neither beside a larger viewer
// nor alone.
TEST_F(ManagerTest, TooSmallViewersDoNotCount) {
  auto small = std::make_shared<EventRecorder>();
  auto big = std::make_shared<EventRecorder>();
  auto s = Sub(small, "device-small", 19, 50);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto b = Sub(big, "device-big", 100, 40);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(WindowSize(), "100x40");
  // The small one is the only viewer left: the window takes the size the
  // desktop would give it, which without a desktop client is 80x24.
  manager_->Unsubscribe("device-big", b->SubscriptionID);
  EXPECT_EQ(WindowSize(), "80x24");
  {
    tmux::testing::PtyClient desktop(client_, kName, 100, 31);
    ASSERT_TRUE(Eventually([&] {
      return tmux::DesktopWindowSize(client_, Context::Background(), kName).Found;
    }));
    // Being the only viewer does not help: a resize to 19 columns is refused too.
    EXPECT_TRUE(manager_->ResizeForDevice("session-1", "device-small", 19, 60) == false);
    auto small_again = Sub(small, "device-small", 19, 40);
    ASSERT_TRUE(small_again.has_value());
    // A subscription with too small a size hands the window to the desktop, so tmux sizes it by
    // itself: a 31-row terminal less the status line gives 30.
    EXPECT_EQ(SizingOption(), "largest");
    EXPECT_EQ(WindowSize(), "100x30");
  }
  EXPECT_NE(manager_->FindStream(kName), nullptr);
}

TEST_F(ManagerTest, InvalidSizeUsesDesktopAndStillSnapshots) {
  // Leaves the window under manual sizing, so that "largest" afterwards can only come from the
  // subscription.
  ASSERT_TRUE(tmux::ResizeWindow(client_, Context::Background(), kName, 90, 30).has_value());
  auto rec = std::make_shared<EventRecorder>();
  auto result = Sub(rec, "device-tiny-123", 10, 3);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(SizingOption(), "largest");
  EXPECT_FALSE(result->Snapshot.empty());
  EXPECT_NE(Log().find("[termdiag] subscribe.invalid-size session=tr_stream_test device=device-t "
                       "requested=10x3; using desktop"),
            std::string::npos);
  // The route for invalid sizes never marks the window as changed, so there is nothing to settle.
  EXPECT_EQ(Log().find("resize.settle"), std::string::npos);
}

// FittedSize sets no upper bound, so 500 columns go through to the resize, which refuses them
// after the viewer has already joined. The failure path has to take the viewer out again.
TEST_F(ManagerTest, OversizedTargetFailsAndLeavesNoSubscriber) {
  auto rec = std::make_shared<EventRecorder>();
  auto result = Sub(rec, "device-wide", 500, 40);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "terminal size is outside supported bounds");
  auto stream = manager_->FindStream(kName);
  // The stream started for the request stays listed; only its subscriber is gone.
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->SubscriberCount(), 0u);
}

// Covers the requests that are turned down before any stream starts, first for bad arguments and
// then for bad session names.
TEST_F(ManagerTest, RequestErrors) {
  auto rec = std::make_shared<EventRecorder>();
  struct Case {
    const char* name;
    std::string transport, nonce;
    bool publisher;
    std::string error;
  } cases[] = {
      {"unknown transport", "raw-v2", "", true, "unsupported terminal transport"},
      {"short nonce", "tmux-native-v1", "abcd", true, "invalid native subscription nonce"},
      {"non-hex nonce", "tmux-native-v1", std::string(32, 'g'), true,
       "invalid native subscription nonce"},
      {"no publisher", "raw-v1", "", false, "terminal stream publisher is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = manager_->SubscribeReplacing(Context::Background(), "session-1", kName, "dev",
                                               c.publisher ? rec->Publisher() : nullptr, 80, 24,
                                               c.transport, c.nonce, "");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_EQ(manager_->FindStream(kName), nullptr);  // nothing was started
  // These requests are otherwise complete, so they get past the argument checks and fail on the
  // name alone.
  const std::vector<std::string> names = {"tr_ab", "tr_" + std::string(78, 'a'), "tr_Upper",
                                         "xx_abcdef"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto result = manager_->Subscribe(Context::Background(), "s", name, "d", rec->Publisher(), 80,
                                      24);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "invalid internal tmux session name");
  }
}

TEST_F(ManagerTest, NativeRequestIsServedRawWhenDisabled) {
  // The variable needs to be set only while this second manager is constructed. The fixture's
  // manager, built earlier, stays enabled, which shows that the setting belongs to each manager.
  setenv("TIDERUN_ENABLE_NATIVE_TUI", "0", 1);
  Manager manager(client_.Path, client_.Socket);
  unsetenv("TIDERUN_ENABLE_NATIVE_TUI");
  EXPECT_FALSE(manager.native_enabled());
  EXPECT_TRUE(manager_->native_enabled());
  auto rec = std::make_shared<EventRecorder>();
  // The request is valid, its upper-case nonce included, so raw transport here is a fallback and
  // not an error.
  auto result =
      manager.SubscribeReplacing(Context::Background(), "session-1", kName, "dev", rec->Publisher(),
                                 80, 24, "tmux-native-v1", std::string(32, 'F'), "");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->Transport, "raw-v1");
}

// A replacement swaps a device's own subscription without ending the stream; another device's
// subscription cannot be taken over this way.
TEST_F(ManagerTest, ReplacingSubscriptions) {
  auto first = std::make_shared<EventRecorder>();
  auto a = Sub(first, "device-one", 80, 24);
  ASSERT_TRUE(a.has_value());
  auto other = std::make_shared<EventRecorder>();
  auto refused = Sub(other, "device-two", 80, 24, "raw-v1", "", a->SubscriptionID);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "replacement subscription belongs to another viewer");
  auto stream = manager_->FindStream(kName);
  ASSERT_NE(stream, nullptr);
  // The refused attempt must leave the first subscription in place.
  EXPECT_TRUE(stream->HoldsSubscription(a->SubscriptionID, "device-one"));

  auto second = std::make_shared<EventRecorder>();
  auto b = Sub(second, "device-one", 80, 24, "raw-v1", "", a->SubscriptionID);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_FALSE(stream->HoldsSubscription(a->SubscriptionID, "device-one"));
  EXPECT_TRUE(stream->HoldsSubscription(b->SubscriptionID, "device-one"));
  // Comparing the pointers proves that the stream was never restarted; had its last viewer left in
  // between, a new object would be listed.
  EXPECT_EQ(manager_->FindStream(kName), stream);  // never without a subscriber in between
  // A replacement the stream does not hold is no error.
  auto c = Sub(second, "device-one", 80, 24, "", "", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(c.has_value());
}

// When the last viewer leaves, the stream ends and the desktop gets the window; the next
// subscription gets a new stream that counts from the beginning.
TEST_F(ManagerTest, LastUnsubscribeEndsStreamAndRestartsNumbering) {
  auto rec = std::make_shared<EventRecorder>();
  auto a = Sub(rec, "device-one", 90, 30);
  ASSERT_TRUE(a.has_value());
  Type("echo one-$((0+1))");
  ASSERT_TRUE(Eventually([&] { return rec->Output().find("one-1") != std::string::npos; }));
  // Someone else's subscription identifier is left alone.
  manager_->Unsubscribe("device-two", a->SubscriptionID);
  EXPECT_NE(manager_->FindStream(kName), nullptr);
  manager_->Unsubscribe("device-one", a->SubscriptionID);
  // Checked without polling, since the stream must be off the list by the time Unsubscribe
  // returns. The control client may take longer to disappear, so that one is polled.
  EXPECT_EQ(manager_->FindStream(kName), nullptr);
  EXPECT_EQ(SizingOption(), "largest");
  EXPECT_TRUE(Eventually([&] { return ControlClients() == 0; }));

  auto again = std::make_shared<EventRecorder>();
  auto b = Sub(again, "device-one", 90, 30);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // Nothing had been output on the fresh stream when its snapshot was taken, so the first chunk
  // after it is number 1.
  EXPECT_EQ(b->Sequence, 0u);
  Type("echo two");
  ASSERT_TRUE(again->WaitFor([](auto& e) { return !e.empty(); }));
  EXPECT_EQ(again->Events().front().sequence, 1u);
}

TEST_F(ManagerTest, ASubscribeWhileTheLastViewerLeavesGetsAFreshStream) {
  // Two phones come and go at once: a stream whose last viewer has just
  // left is still winding down when the other phone subscribes.
  std::atomic<int> failures{0};
  // Only the first error text is kept, under the mutex, because both phones may fail at the same
  // moment.
  std::string first_failure;
  std::mutex mu;
  auto phone = [&](const std::string& device) {
    for (int i = 0; i < 15; ++i) {
      auto rec = std::make_shared<EventRecorder>();
      auto sub = Sub(rec, device, 90, 30);
      if (!sub) {
        std::lock_guard lock(mu);
        if (failures++ == 0) first_failure = sub.error().text();
        continue;
      }
      manager_->Unsubscribe(device, sub->SubscriptionID);
    }
  };
  // One phone gets a thread and the other runs on the test's own, so their 15 rounds overlap and
  // often meet a stream that is just closing.
  std::thread other(phone, "device-two");
  phone("device-one");
  other.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

TEST_F(ManagerTest, ALeavingViewerDoesNotUndoTheSizeOfAFreshStream) {
  // The last viewer leaves; before its stream gives the window back to the
  // desktop, another phone starts a fresh stream and sizes the window.
  auto leaving = std::make_shared<EventRecorder>();
  auto arriving = std::make_shared<EventRecorder>();
  auto a = Sub(leaving, "device-one", 90, 30);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // Starts out as an error, so if the hook never ran, the assertion below fails instead of reading
  // an empty result.
  Result<SubscribeResult> b = Fail("not subscribed");
  bool arrived = false;
  // The hook runs inside Unsubscribe on this same thread. Subscribing from it works only because
  // the manager holds no lock at that point.
  manager_->before_desktop_restore = [&](const std::string&) {
    // The second Unsubscribe at the end runs the hook again, and this keeps it from subscribing a
    // third time.
    if (std::exchange(arrived, true)) return;
    b = Sub(arriving, "device-two", 100, 40);
  };
  manager_->Unsubscribe("device-one", a->SubscriptionID);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // The restore after the hook did set the window to desktop sizing; these values show that the
  // fresh stream's size was applied again after it.
  EXPECT_EQ(SizingOption(), "manual");
  EXPECT_EQ(WindowSize(), "100x40");
  // Once that phone leaves too, the desktop has the window again.
  manager_->Unsubscribe("device-two", b->SubscriptionID);
  EXPECT_EQ(SizingOption(), "largest");
}

TEST_F(ManagerTest, ASlowViewerCanSubscribeDuringAFlood) {
  // The only viewer's delivery is stuck while it subscribes and the pane
  // floods: what arrives before its snapshot must not cut it off. The flood
  // runs while the subscription waits for the pane to settle, until far more
  // chunks than a queue holds have arrived, and stops before the snapshot,
  // so that no more than a queue's worth can come after it whatever the
  // machine's speed.
  Type("while :; do seq 1 3000; done");
  manager_->settle_wait = 1s;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto publisher = [release](const model::Event& e) -> Status {
    while (e.type == "terminal.output" && !*release) std::this_thread::sleep_for(1ms);
    return {};
  };
  std::thread stopper([&] {
    bool flooded = Eventually([&] {
      auto stream = Log().find("resize.settle") != std::string::npos ? manager_->FindStream(kName) : nullptr;
      return stream && stream->last_sequence() > 2 * kQueueCapacity;
    });
    (void)client_.Run(Context::Background(), {"send-keys", "-t", "=" + std::string(kName) + ":", "C-c"});
    EXPECT_TRUE(flooded);
  });
  auto sub = manager_->SubscribeReplacing(Context::Background(), "session-1", kName, "device-slow",
                                          publisher, 100, 28, "", "", "");
  stopper.join();
  *release = true;
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  EXPECT_GT(sub->Sequence, 2 * kQueueCapacity);
  manager_->Unsubscribe("device-slow", sub->SubscriptionID);
}

// A stream that ends while its pane floods must not take tmux down with it:
// a control client ended through its input while tmux still held output
// queued for it made tmux 3.3a exit ("not enough data"), ending every
// session on the server.
TEST_F(ManagerTest, StreamsEndingDuringAFloodLeaveTmuxRunning) {
  Type("while :; do seq 1 3000; done");
  manager_->settle_wait = 0ms;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto rec = std::make_shared<EventRecorder>();
    auto sub = Sub(rec, "device-one", 90 + round % 2, 30);
    if (sub) {
      ASSERT_TRUE(rec->WaitFor([](auto& e) { return e.size() >= 20; }));
      manager_->Unsubscribe("device-one", sub->SubscriptionID);
    } else {
      // A machine too busy to deliver the flood may refuse the viewer; its
      // stream still ends.
      EXPECT_EQ(sub.error().text(), "terminal output outran the subscription");
    }
    auto alive = client_.Run(Context::Background(), {"has-session", "-t", "=" + std::string(kName)});
    ASSERT_TRUE(alive) << alive.error().text();
  }
  ASSERT_TRUE(client_.Run(Context::Background(), {"send-keys", "-t", "=" + std::string(kName) + ":", "C-c"}));
}

TEST_F(ManagerTest, DisconnectDeviceEndsItsSubscriptions) {
  auto a = std::make_shared<EventRecorder>();
  auto b = std::make_shared<EventRecorder>();
  ASSERT_TRUE(Sub(a, "device-one", 90, 30).has_value());
  // A second subscription of the same device with no replacement named, so both exist until the
  // single disconnect removes them together.
  ASSERT_TRUE(Sub(a, "device-one", 90, 30).has_value());
  ASSERT_TRUE(Sub(b, "device-two", 90, 30).has_value());
  manager_->DisconnectDevice("device-one");
  auto stream = manager_->FindStream(kName);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->SubscriberCount(), 1u);
  manager_->DisconnectDevice("device-two");
  EXPECT_EQ(manager_->FindStream(kName), nullptr);
  EXPECT_EQ(SizingOption(), "largest");
}

TEST_F(ManagerTest, SnapshotAloneKeepsItsStream) {
  // After C++ unescaping, the shell gets two backslashes and printf prints one. The typed line
  // never contains the finished text, so the wait below sees only real output.
  Type("printf 'x\\\\y%s\\n' -z");
  ASSERT_TRUE(Eventually([&] {
    auto cap = client_.CaptureVisiblePane(Context::Background(), kName);
    return cap && cap->find("x\\y-z") != std::string::npos;
  }));
  auto snap = manager_->Snapshot(Context::Background(), kName);
  ASSERT_TRUE(snap.has_value()) << snap.error().text();
  // Reply text reaches the payload byte for byte: the backslash stays.
  EXPECT_NE(snap->payload.find("x\\y-z\r\n"), std::string::npos) << snap->payload;
  auto again = manager_->SnapshotForDevice(Context::Background(), kName, "device-one");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Both snapshots come from one stream, whose numbering never goes back; equal numbers mean
  // nothing was output in between.
  EXPECT_GE(again->sequence, snap->sequence);
  EXPECT_NE(manager_->FindStream(kName), nullptr);
  // A single control client shows that the second snapshot reused the stream, which stays although
  // it never had a viewer.
  EXPECT_EQ(ControlClients(kName), 1);
}

// Once closed, a name is refused for subscriptions and snapshots alike, even though its tmux
// session still exists here.
TEST_F(ManagerTest, CloseSessionRetiresTheName) {
  auto rec = std::make_shared<EventRecorder>();
  ASSERT_TRUE(Sub(rec, "device-one", 90, 30).has_value());
  ASSERT_TRUE(manager_->CloseSession(Context::Background(), kName).has_value());
  EXPECT_EQ(manager_->FindStream(kName), nullptr);
  EXPECT_TRUE(Eventually([&] { return ControlClients() == 0; }));
  auto sub = Sub(rec, "device-one", 90, 30);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().text(), "terminal session is closing");
  auto snap = manager_->Snapshot(Context::Background(), kName);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().text(), "terminal session is closing");
}

TEST_F(ManagerTest, CloseEndsEveryStream) {
  StartSession("tr_stream_second");
  auto rec = std::make_shared<EventRecorder>();
  ASSERT_TRUE(Sub(rec, "device-one", 90, 30).has_value());
  // A stream without viewers, so that Close has one of each kind to end.
  ASSERT_TRUE(manager_->Snapshot(Context::Background(), "tr_stream_second").has_value());
  EXPECT_EQ(ControlClients(), 2);
  manager_->Close();
  // The second call has to return without doing anything, as the destructor will call it once more
  // in TearDown.
  manager_->Close();
  EXPECT_EQ(ControlClients(), 0);
  auto snap = manager_->Snapshot(Context::Background(), kName);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().text(), "terminal session is closing");
}

TEST_F(ManagerTest, SessionKilledFromOutsideEndsOnlyItsStream) {
  StartSession("tr_stream_second");
  auto a = std::make_shared<EventRecorder>();
  auto b = std::make_shared<EventRecorder>();
  ASSERT_TRUE(Sub(a, "device-one", 90, 30).has_value());
  auto other = manager_->SubscribeReplacing(Context::Background(), "session-2", "tr_stream_second",
                                            "device-one", b->Publisher(), 90, 30, "", "", "");
  ASSERT_TRUE(other.has_value());
  // The pointer is taken before the kill, because afterwards the stream drops off the list and
  // could not be found to wait for.
  auto stream = manager_->FindStream(kName);
  ASSERT_TRUE(client_.KillSession(Context::Background(), kName).has_value());
  stream->WaitEnded();
  // Polled because leaving the list need not coincide with the end that WaitEnded reports.
  EXPECT_TRUE(Eventually([&] { return manager_->FindStream(kName) == nullptr; }));
  EXPECT_NE(Log().find("err=tmux control mode ended: EOF"), std::string::npos);
  EXPECT_NE(manager_->FindStream("tr_stream_second"), nullptr);
  EXPECT_EQ(ControlClients("tr_stream_second"), 1);
  // The next subscription to a live session works.
  StartSession(kName);
  // The name may be used again because only CloseSession retires names; a session that ended by
  // itself does not.
  EXPECT_TRUE(Sub(a, "device-one", 90, 30).has_value());
}

// Harsher than losing one session: the whole server goes, and the same manager must work with the
// server that replaces it.
TEST_F(ManagerTest, ServerKilledUnderLiveStream) {
  auto rec = std::make_shared<EventRecorder>();
  ASSERT_TRUE(Sub(rec, "device-one", 90, 30).has_value());
  auto stream = manager_->FindStream(kName);
  ASSERT_TRUE(client_.Run(Context::Background(), {"kill-server"}).has_value());
  stream->WaitEnded();
  EXPECT_TRUE(Eventually([&] { return manager_->FindStream(kName) == nullptr; }));
  // The killed server may still be exiting and take the first new-session
  // with it; a new server answers once it is gone.
  EXPECT_TRUE(Eventually([&] {
    return client_.NewDetachedAt(Context::Background(), kName, "/bin/sh", dir_.path()).has_value();
  }));
  auto again = Sub(rec, "device-one", 90, 30);
  ASSERT_TRUE(again.has_value()) << again.error().text();
}

// One viewer's publisher hangs while the pane keeps printing. That viewer must be cut off with a
// gap event, and the other must receive everything up to the end marker.
TEST_F(ManagerTest, BlockedPublisherDropsOnlyThatViewer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = std::make_shared<EventRecorder>();
  slow->gate = [released](const model::Event& e) -> Status {
    // Only output blocks. The gap event has to pass while an output call is still waiting, or the
    // wait for it below could never end.
    if (e.type == "terminal.output") released.wait();
    return {};
  };
  auto fast = std::make_shared<EventRecorder>();
  auto s = Sub(slow, "device-slow", 90, 30);
  ASSERT_TRUE(s.has_value());
  auto f = Sub(fast, "device-fast", 90, 30);
  ASSERT_TRUE(f.has_value());
  // Line by line, so every line is a chunk of its own and the fast viewer
  // keeps up even on a loaded machine.
  Type("for i in $(seq 1 300); do echo line-$i; sleep 0.002; done; echo flood-$((1+1))-done");
  ASSERT_TRUE(slow->WaitFor([](auto& e) {
    return !e.empty() && e.back().type == "terminal.gap";
  }, 20s));
  // Lets the blocked call return, so the slow viewer's delivery thread can finish before the
  // thread count is checked.
  release.set_value();
  auto stream = manager_->FindStream(kName);
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(stream->HoldsSubscription(s->SubscriptionID, "device-slow"));
  EXPECT_TRUE(stream->HoldsSubscription(f->SubscriptionID, "device-fast"));
  ASSERT_TRUE(fast->WaitFor(
      [](auto& e) {
        // Looks at the last three events only, since a shell prompt may follow the marker. The
        // size test avoids wrap-around: with two events, the unsigned 2 - 3 would be a huge index
        // and the loop would check nothing.
        for (size_t i = e.size() > 3 ? e.size() - 3 : 0; i < e.size(); ++i) {
          if (e[i].data.find("flood-2-done") != std::string::npos) return true;
        }
        return false;
      },
      30s));
  // Checked once more after the flood: keeping up to the end must not have cost the fast viewer
  // its subscription.
  EXPECT_TRUE(stream->HoldsSubscription(f->SubscriptionID, "device-fast"));
  EXPECT_NE(Log().find("[termdiag] output.gap session=tr_stream_test device=device-s sub="),
            std::string::npos);
}

}  // namespace
}  // namespace tiderun::stream
