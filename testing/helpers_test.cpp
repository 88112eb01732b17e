// The shared test helpers themselves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "testing/env.h"
#include "testing/wait.h"

namespace tiderun::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaitFor, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> done{false};
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 10s));
  // The thread writes to done, so it must end before done goes out of scope. The check above is an
  // EXPECT, which lets the test reach this join even when it fails.
  later.join();
}

TEST(WaitFor, GivesUpWhenTheTimeRunsOut) {
  int tries = 0;
  auto start = std::chrono::steady_clock::now();
  // The condition never holds, and its counter records how often it was tried.
  EXPECT_FALSE(WaitFor([&] { return ++tries < 0; }, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // One pass of the loop and the last try after the deadline already make 2.
  EXPECT_GT(tries, 1);
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
  setenv("TIDERUN_TEST_KEPT", "before", 1);
  unsetenv("TIDERUN_TEST_NEW");
  {
    ScopedEnv env{{"TIDERUN_TEST_KEPT", nullptr}, {"TIDERUN_TEST_NEW", "new"}};
    EXPECT_EQ(getenv("TIDERUN_TEST_KEPT"), nullptr);
    EXPECT_STREQ(getenv("TIDERUN_TEST_NEW"), "new");
    env.Set("TIDERUN_TEST_KEPT", std::string("twice"));
    env.Set("TIDERUN_TEST_KEPT", "three times");
    // The guard has now saved "before", unset and "twice" for this name; undoing them newest first
    // ends on "before".
    EXPECT_STREQ(getenv("TIDERUN_TEST_KEPT"), "three times");
  }
  EXPECT_STREQ(getenv("TIDERUN_TEST_KEPT"), "before");
  EXPECT_EQ(getenv("TIDERUN_TEST_NEW"), nullptr);
  unsetenv("TIDERUN_TEST_KEPT");
}

TEST(ScopedEnv, RestoreCanComeEarlyAndTheGuardServesAgain) {
  unsetenv("TIDERUN_TEST_VAR");
  ScopedEnv env;
  env.Set("TIDERUN_TEST_VAR", "one");
  env.Restore();
  EXPECT_EQ(getenv("TIDERUN_TEST_VAR"), nullptr);
  // Restore emptied the saved list, so this change records the unset state afresh.
  env.Set("TIDERUN_TEST_VAR", "two");
  EXPECT_STREQ(getenv("TIDERUN_TEST_VAR"), "two");
  env.Restore();
  EXPECT_EQ(getenv("TIDERUN_TEST_VAR"), nullptr);
}

}  // namespace
}  // namespace tiderun::testing
