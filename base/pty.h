// Pseudo-terminals: open a pair of a given window size, and start a child as
// the leader of a new session whose controlling terminal is the slave side,
// as a terminal window starts its shell.
//
// Used by the desktop stand-in for its headless windows, and meant for any
// code that must hold a program (a tmux client) on a terminal of its own.
// Self-contained: it depends only on the core error and process records.
//
// The child is started with posix_spawn: a new session (setsid), then the
// slave opened by path as standard input (a session leader opening a terminal
// without O_NOCTTY takes it as its controlling terminal, so resizes reach the
// program as SIGWINCH and closing the master hangs it up), duplicated to
// standard output and error. Signal dispositions the daemon changed are reset,
// the signal mask is emptied and no other descriptor is inherited.
//
// Whoever owns a PtyChild must keep reading its master descriptor (or close
// it): a program writing to a terminal nobody reads blocks once the buffer
// fills. Nothing here starts threads. A PtyChild is not thread-safe; its owner
// serialises calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tiderun::terminal {

struct PtySize {
  unsigned short cols = 80;
  unsigned short rows = 24;
};

// An opened pseudo-terminal: the master descriptor (close-on-exec) and the
// path of the slave, which stays closed until someone opens it.
struct PtyPair {
  int master = -1;
  std::string slave_path;  // "/dev/pts/N"
};

// Opens a pair and sets its window size. The caller owns `master`.
// Errors: "open pseudo-terminal: ...", "set terminal size: ...".
[[nodiscard]] Result<PtyPair> OpenPty(PtySize size);

// Sets the window size of the terminal behind `master`; the foreground
// programs on it receive SIGWINCH.
[[nodiscard]] Status ResizePty(int master, PtySize size);

struct PtyCommand {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // arguments after argv[0]
  std::vector<EnvEdit> env;       // applied on top of the daemon's environment
  std::string dir;                // working directory; empty keeps the daemon's
  PtySize size;
};

// A child running on a pseudo-terminal of its own. Owns the master
// descriptor. A child still running at destruction is killed (SIGKILL to its
// process group) and reaped, unless Release() gave it up.
class PtyChild {
 public:
  // Error: "start <path>: cause".
  [[nodiscard]] static Result<PtyChild> Start(const PtyCommand& command);

  PtyChild() = default;
  PtyChild(PtyChild&& other) noexcept;
  PtyChild& operator=(PtyChild&& other) noexcept;
  ~PtyChild();

  pid_t pid() const { return child_.pid(); }
  int master_fd() const { return master_; }
  const std::string& tty() const { return tty_; }  // the slave path
  bool running() const { return child_.running(); }

  [[nodiscard]] Status Resize(PtySize size) const;
  // Sends `signo` to the child's process group (the group of its session).
  void Signal(int signo) const { child_.Signal(signo); }
  // Waits for the child to end and reaps it. Blocks.
  RunResult Wait() { return child_.Wait(); }
  // Reaps the child if it has ended.
  std::optional<RunResult> TryWait() { return child_.TryWait(); }
  // Closes the master: the terminal hangs up.
  void CloseMaster();
  // Forgets the child without killing it (the master is still closed).
  void Release();

 private:
  void Reset();
  Child child_;
  int master_ = -1;
  std::string tty_;
};

}  // namespace tiderun::terminal
