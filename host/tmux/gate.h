// Keeps tmux from notifying a control client that is still attaching.
//
// tmux 3.3a writes some control-mode notifications (a client detached, a
// session created, closed or renamed) to every control client, including
// one whose attach it has read only in part; that client has no output
// state yet and the server crashes, taking every session with it. The
// window is one turn of the server's loop per attach, so it is hit when a
// control client attaches while another client leaves, say when one phone
// subscribes just as another one's stream ends.
//
// The gate keeps the two apart for what this process does: while one of its
// control clients is attaching, its own notifying changes wait, and an
// attach waits for a notifying change in progress. A change ends once tmux
// has handled it: a control client that leaves ends its change when its
// process has been reaped, since tmux handles the lost connection before it
// reads a later client's attach.
#pragma once

#include <chrono>
#include "base/mutex.h"

namespace tiderun::tmux {

class ControlGate {
 public:
  // Neither side waits longer than this for the other: a tmux that never
  // answers an attach must not stop a session from ending.
  static constexpr std::chrono::seconds kWaitLimit{5};

  void BeginAttach();
  void EndAttach();
  void BeginChange();
  void EndChange();

  // The one gate of this process: tmux servers are few, and keeping changes
  // on one server apart from attaches on another costs next to nothing.
  static ControlGate& Shared();

 private:
  Mutex mu_;
  CondVar cv_;
  int attaching_ GUARDED_BY(mu_) = 0;
  int changing_ GUARDED_BY(mu_) = 0;
};

// A notifying change for the length of a scope: new-session, kill-session.
class ScopedControlChange {
 public:
  ScopedControlChange() { ControlGate::Shared().BeginChange(); }
  ~ScopedControlChange() { ControlGate::Shared().EndChange(); }
  ScopedControlChange(const ScopedControlChange&) = delete;
  ScopedControlChange& operator=(const ScopedControlChange&) = delete;
};

}  // namespace tiderun::tmux
