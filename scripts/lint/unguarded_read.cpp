// Reads a member guarded by a mutex without holding it. scripts/lint.sh
// expects the thread-safety analysis to reject this file; if it ever passes,
// the analysis is not running and the lint step fails.
#include "base/mutex.h"

namespace tiderun {

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++value_;
  }
  int Peek() const { return value_; }

 private:
  mutable Mutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};

int Use() {
  Counter c;
  c.Add();
  return c.Peek();
}

}  // namespace tiderun
