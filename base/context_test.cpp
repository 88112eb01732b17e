#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tiderun {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsAndCallbacks) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  int fired = 0;
  auto reg = grandchild.OnCancel([&] { ++fired; });
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_EQ(fired, 1);
  root.Cancel();  // idempotent
  EXPECT_EQ(fired, 1);
  // A context derived from a cancelled one starts cancelled, and so does a
  // callback registered on it.
  Context late = root.WithCancel();
  EXPECT_TRUE(late.Done());
  bool late_fired = false;
  auto late_reg = late.OnCancel([&] { late_fired = true; });
  EXPECT_TRUE(late_fired);
}

TEST(Context, DeadlineIsNeverLaterThanTheParents) {
  Context parent = Context::Background().WithTimeout(50ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.SleepFor(1h));  // ends at the inherited deadline
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  canceller.join();
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  Context ctx = Context::Background().WithCancel();
  bool fired = false;
  { auto reg = ctx.OnCancel([&] { fired = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(fired);
}

TEST(SignalStop, SigtermCancelsThenDefaultHandlingReturns) {
  SignalStop stop;
  EXPECT_FALSE(stop.context().Done());
  kill(getpid(), SIGTERM);
  EXPECT_FALSE(stop.context().SleepFor(10s));
  stop.Stop();
  struct sigaction current;
  sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tiderun

namespace tiderun {
namespace {

// Regression: Serve's wake-up callback wrote to a pipe that Serve had already
// closed, because dropping a registration did not wait for a callback that
// Cancel was running on another thread.
TEST(ContextRegistrationTest, DroppingWaitsForARunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  reg = Context::Registration();
  EXPECT_TRUE(finished) << "the registration was dropped while its callback still ran";
  canceller.join();
}

TEST(ContextRegistrationTest, DroppedBeforeItsTurnNeverRuns) {
  Context ctx = Context::Background().WithCancel();
  Context::Registration second;
  bool second_ran = false;
  auto first = ctx.OnCancel([&] { second = Context::Registration(); });
  second = ctx.OnCancel([&] { second_ran = true; });
  // A callback may also drop its own registration without waiting for itself.
  Context::Registration self;
  self = ctx.OnCancel([&] { self = Context::Registration(); });
  ctx.Cancel();
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace tiderun
