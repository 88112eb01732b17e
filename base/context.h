// Cancellation and deadlines for blocking calls.
//
// A Context is a cheap handle (copies share one state). Every blocking call of
// the daemon (child processes, socket reads, waits) takes one. Contexts form a
// tree: cancelling a context cancels every context derived from it, and a
// derived deadline is never later than its parent's. The daemon's stop context
// is the root of everything that should end when the daemon stops.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tiderun {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled on its own with Cancel().
  Context WithCancel() const;
  // A child that also ends when the time runs out.
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why Done() is true: "context canceled" or "context deadline exceeded".
  // Only meaningful when Done().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, or `fallback` without one. Never negative.
  Clock::duration Remaining(Clock::duration fallback) const;

  // Sleeps for `duration` unless the context ends first. Returns false when it
  // ended (so callers write `if (!ctx.SleepFor(...)) return ctx.Err();`).
  bool SleepFor(Clock::duration duration) const;

  // Runs `callback` once when this context is cancelled (at once, on this
  // thread, if it already is). Deadlines do not fire callbacks: they are seen
  // by Done() and the waits. The returned handle unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<Context::State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> callback) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The stop context of the daemon: cancelled when the process receives SIGINT or
// SIGTERM. Stop() ends the subscription; later signals get their default
// handling. Only one may exist at a time.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  const Context& context() const { return context_; }
  void Stop();

 private:
  Context context_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiderun
