/*
 * Counts attaches and changes under one mutex and lets each side wait, up to kWaitLimit, for the
 * other's count to reach zero.
 */
#include "host/tmux/gate.h"

namespace tiderun::tmux {

void ControlGate::BeginAttach() {
  MutexLock lock(mu_);
  cv_.WaitFor(lock, kWaitLimit, [&]() REQUIRES(mu_) { return changing_ == 0; });
  // Counted after a timeout too, so the matching EndAttach stays balanced.
  ++attaching_;
}

void ControlGate::EndAttach() {
  {
    MutexLock lock(mu_);
    --attaching_;
  }
  cv_.NotifyAll();
}

void ControlGate::BeginChange() {
  MutexLock lock(mu_);
  cv_.WaitFor(lock, kWaitLimit, [&]() REQUIRES(mu_) { return attaching_ == 0; });
  ++changing_;
}

void ControlGate::EndChange() {
  {
    MutexLock lock(mu_);
    --changing_;
  }
  cv_.NotifyAll();
}

ControlGate& ControlGate::Shared() {
  static ControlGate* gate = new ControlGate;
  return *gate;
}

}  // namespace tiderun::tmux
