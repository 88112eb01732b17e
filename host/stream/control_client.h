// The life of one stream's control-mode client: "tmux -C attach-session -t
// =<name>" as a child process, from its spawn to its reaping, and its place
// in the control gate (host/tmux/gate.h).
//
// A StreamSession (stream.h) owns one ControlClient. The stream's reader
// thread reads the client's output and standard error (stdout_fd,
// stderr_fd) and, once reading has stopped, reaps it (Reap); other threads
// write command lines (Write) and end it (Leave).
//
// Ending. A stream lets go of tmux by killing its client, never by closing
// its input: a control client whose input ends is left to finish by tmux
// 3.3a, which then drops the pane output it has not yet queued but keeps
// what it has; when both happen in one turn of its loop, the server gives up
// on the queued output it can no longer find ("not enough data") and exits,
// ending every session. A client that is killed is dropped at once with all
// its output. Reap drains the output until tmux has let go of the client too
// and closes its input only then.
//
// The gate. The spawn holds the gate's attach until tmux has answered it
// (EndAttach) or the client leaves; leaving is a change that notifies every
// control client, held from Leave until the client has been reaped. tmux
// 3.3a crashed when a control client attached while another left.
//
// Locks: write_mu_ guards the writes to and the closing of the command
// input; child_mu_ the signalling and reaping of the child; gate_mu_ the
// attach and change this client holds. Each is taken alone. Write may block
// on a full pipe; Reap blocks until tmux lets go (a few seconds at most);
// the gate calls block while the gate makes them wait (kWaitLimit at most).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"

namespace tiderun::stream {

class ControlClient {
 public:
  ControlClient() = default;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Spawns the client for `name` on the server at `socket` and holds the
  // gate's attach for it. Error: "start tmux control mode: ...". Call once,
  // before the reader starts.
  [[nodiscard]] Status Start(const std::string& binary, const std::string& socket,
                             const std::string& name);
  // No process: commands go to `command_fd` (not owned), and the client
  // counts as reaped. For tests that feed control lines by hand.
  void StartForTesting(int command_fd);

  // The child's output and standard error; set by Start.
  int stdout_fd() const { return child_.stdout_fd(); }
  int stderr_fd() const { return child_.stderr_fd(); }

  // Writes the whole line to the command input; false with `*err` (an errno
  // value, EPIPE once the input is closed) when it cannot. May block.
  bool Write(std::string_view line, int* err);

  // tmux has answered the attach: the gate lets changes through again.
  void EndAttach();
  // The client is leaving: ends the attach, begins the change tmux makes of
  // its leaving (held until Reap; at once when there is nothing to reap)
  // and kills it. Called once, by the stream's Fail.
  void Leave();
  // After reading stopped: drains the output until tmux has let go of the
  // client, closes its input and ends the leaving change. The reader only.
  void Reap();
  // For a stream going away: lets go of whatever the gate still holds for
  // this client (nothing, once the reader has finished).
  void ReleaseGate();

 private:
  // Ends the client: kills it, or closes a test's command pipe.
  void Stop() EXCLUDES(child_mu_, write_mu_);
  void CloseCommandInput() EXCLUDES(write_mu_);

  Mutex write_mu_;  // also held for the whole of each write to command_fd_
  int command_fd_ GUARDED_BY(write_mu_) = -1;  // the child's standard input (or a test's pipe)
  bool stdin_closed_ GUARDED_BY(write_mu_) = false;

  // Set by Start; then signalled and reaped under child_mu_, reaped by the
  // reader only. Its descriptors are read without the lock, and its input
  // is closed under write_mu_.
  Child child_;
  Mutex child_mu_;

  Mutex gate_mu_;
  // The attach holds back tmux changes that notify control clients until
  // tmux has answered it; the leaving is such a change until it is reaped.
  bool attach_open_ GUARDED_BY(gate_mu_) = false;
  bool change_open_ GUARDED_BY(gate_mu_) = false;
  // The child is gone (or there never was one).
  bool reaped_ GUARDED_BY(gate_mu_) = false;
};

}  // namespace tiderun::stream
