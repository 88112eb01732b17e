/*
 * Two counters under one mutex hold attaches and changes apart: a Begin waits for the other count
 * to reach zero, at most kWaitLimit, then counts itself in; an End counts out and wakes waiters.
 */
#include "host/tmux/gate.h"

namespace tiderun::tmux {

void ControlGate::BeginAttach() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWaitLimit, [&] { return changing_ == 0; });
  ++attaching_;
}

void ControlGate::EndAttach() {
  {
    std::lock_guard lock(mu_);
    --attaching_;
  }
  cv_.notify_all();
}

void ControlGate::BeginChange() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWaitLimit, [&] { return attaching_ == 0; });
  ++changing_;
}

void ControlGate::EndChange() {
  {
    std::lock_guard lock(mu_);
    --changing_;
  }
  cv_.notify_all();
}

ControlGate& ControlGate::Shared() {
  static ControlGate* gate = new ControlGate;
  return *gate;
}

}  // namespace tiderun::tmux
