// Test helpers of the streaming module: a recording publisher and counters of
// the process's threads and descriptors.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/model/event.h"

namespace tiderun::stream::testing {

// Collects the events published to it. Shared with the delivery threads,
// which may outlive a test's stack frame by a moment.
class EventRecorder : public std::enable_shared_from_this<EventRecorder> {
 public:
  // `gate`, when set, is called before recording and may block or fail.
  std::function<Status(const model::Event&)> gate;

  model::Publisher Publisher() {
    return [self = shared_from_this()](const model::Event& e) -> Status {
      if (self->gate) {
        if (auto st = self->gate(e); !st) return st;
      }
      {
        std::lock_guard lock(self->mu_);
        self->events_.push_back(e);
      }
      self->cv_.notify_all();
      return {};
    };
  }

  std::vector<model::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `done` holds for the events (true) or the limit passes.
  bool WaitFor(const std::function<bool(const std::vector<model::Event>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // All output bytes in order.
  std::string Output() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) {
      if (e.type == "terminal.output") out += e.data;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Event> events_;
};

inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
// Open descriptors (the directory listing's own one included, consistently).
inline int FdCount() { return CountEntries("/proc/self/fd"); }

}  // namespace tiderun::stream::testing
