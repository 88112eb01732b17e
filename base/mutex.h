// A mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis understands. Members guarded by a mutex are declared
// `GUARDED_BY(mu_)`; functions that expect the caller to hold it are
// `REQUIRES(mu_)`, and functions that take it themselves are `EXCLUDES(mu_)`.
// The thread-safety build (clang with -Wthread-safety -Werror) checks every
// access; other compilers see plain std::mutex code.
//
//   class Queue {
//    public:
//     void Push(int v) EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       items_.push_back(v);
//       ready_.NotifyOne();
//     }
//     int Pop() EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       ready_.Wait(lock, [&]() REQUIRES(mu_) { return !items_.empty(); });
//       ...
//     }
//    private:
//     Mutex mu_;
//     CondVar ready_;
//     std::deque<int> items_ GUARDED_BY(mu_);
//   };
//
// Lambdas are checked as functions of their own: one that reads guarded
// members while its caller holds the lock says so with `REQUIRES(mu_)`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TIDERUN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TIDERUN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TIDERUN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TIDERUN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TIDERUN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TIDERUN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TIDERUN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TIDERUN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TIDERUN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TIDERUN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TIDERUN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TIDERUN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TIDERUN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TIDERUN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TIDERUN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TIDERUN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tiderun {

class CondVar;
class MutexLock;

// std::mutex with the analysis' annotations. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock where it cannot see it
  // (a callback that the lock holder runs).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock() and Lock() let go
// of it and take it again within the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock held. The predicates run
// with the lock held; annotate them `REQUIRES(mu_)`.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, ready);
  }
  // False when the time ran out first (for the predicate forms: with the
  // predicate still false).
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Predicate ready)
      NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, ready);
  }
  template <typename Rep, typename Period>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready)
      NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, ready);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace tiderun
