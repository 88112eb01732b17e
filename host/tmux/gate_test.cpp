#include "host/tmux/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tiderun::tmux {
namespace {

using namespace std::chrono_literals;

// Each side in turn holds the gate; the other side's begin must wait for
// the end, and may go once it comes.
TEST(ControlGate, KeepsAttachesAndChangesApart) {
  struct Case {
    const char* name;
    void (ControlGate::*hold)();
    void (ControlGate::*release)();
    void (ControlGate::*wait)();
    void (ControlGate::*done)();
  } cases[] = {
      {"a change waits for an attach", &ControlGate::BeginAttach, &ControlGate::EndAttach,
       &ControlGate::BeginChange, &ControlGate::EndChange},
      {"an attach waits for a change", &ControlGate::BeginChange, &ControlGate::EndChange,
       &ControlGate::BeginAttach, &ControlGate::EndAttach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlGate gate;
    (gate.*c.hold)();
    std::atomic<bool> through{false};
    std::thread other([&] {
      (gate.*c.wait)();
      through = true;
      (gate.*c.done)();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(through.load());
    (gate.*c.release)();
    other.join();
    EXPECT_TRUE(through.load());
  }
}

TEST(ControlGate, SameSidesDoNotWaitForEachOther) {
  ControlGate gate;
  const auto start = std::chrono::steady_clock::now();
  gate.BeginAttach();
  gate.BeginAttach();
  gate.EndAttach();
  gate.EndAttach();
  gate.BeginChange();
  gate.BeginChange();
  gate.EndChange();
  gate.EndChange();
  // Had any of them waited, it would have waited for the full limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, ControlGate::kWaitLimit);
}

}  // namespace
}  // namespace tiderun::tmux
