// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace tiderun::testing {

// Calls `pred` every few milliseconds until it returns true or `timeout`
// passes, then once more; returns whether it held. The limits are generous:
// this waits for work to finish, it never judges how fast it was.
template <typename F>
bool WaitFor(F&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace tiderun::testing
