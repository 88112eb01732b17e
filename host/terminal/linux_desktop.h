// The desktop stand-in for systems without the macOS terminal applications.
//
// It serves the same three records as macOS (same identifiers, names,
// adapters and order). The Terminal.app slot is always installed: with an X
// display (DISPLAY set) and `xterm` on the search path, Launch opens a real
// xterm window running the attach command through /bin/sh; without one it
// starts a headless attach, a /bin/sh running the attach command as the leader
// of a new session on a pseudo-terminal of its own (80x24), so the tmux client
// really attaches and tmux lists that terminal as the client's tty. Ghostty is
// installed when a `ghostty` executable is on the search path and is driven
// the same way (`ghostty -e /bin/sh -c <command>`); iTerm2 never is.
//
// The stand-in remembers the windows it opened: the process, and the terminal
// device of the tmux client inside (the pseudo-terminal's slave for a
// headless attach; for an X window, standard input of the first descendant of
// the window's process that sits on a pseudo-terminal, read from /proc).
//  - Focus activates the X window with xdotool (raising and focusing it
//    directly when no window manager supports activation) or, headless, makes
//    the window the most recently focused one. An X window it does not know,
//    such as one opened before the daemon restarted, is found by the
//    terminal: the nearest ancestor of a process reading that terminal that
//    owns an X window and belongs to this user.
//  - CloseWindowWithTTY ends the window's process group with SIGHUP (an X
//    terminal also gets SIGTERM: xterm ignores a hangup while its program
//    runs), then SIGKILL if it is still there after two seconds, and returns
//    once the process is reaped.
//  - FrontmostTerminal asks X for the active (or, without a window manager,
//    the focused) window's process and matches it to a known window; headless,
//    the window most recently launched or focused that is still alive.
// Every program runs by absolute path (looked up on the search path) with an
// argument list.
//
// Threads: each window has one watcher thread that keeps reading what the
// window writes (the headless terminal's output, the X terminal's standard
// error) so the programs never block, and notices when the window's process
// ends (the session was killed, the user closed the window): it reaps the
// process and forgets the window. All public calls may come from any thread;
// they block on the programs they run (Launch for at most 10 seconds while
// the window appears, Focus for at most 10 seconds, Close for the two-second
// grace plus the reaping).
//
// Destruction stops the watcher threads but does not close the windows: on a
// desktop they outlive the daemon. A headless attach does end then, because
// its terminal's master side closes with us.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/terminal/desktop.h"

namespace tiderun::terminal {

class LinuxDesktop : public Desktop {
 public:
  LinuxDesktop();
  ~LinuxDesktop() override;
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  std::vector<App> Discover() override;
  Status Launch(const Context& ctx, const App& app, const std::string& attach_command) override;
  Result<bool> Focus(const Context& ctx, const App& app, const std::string& tty) override;
  Status CloseWindowWithTTY(const Context& ctx, const std::string& bundle_id,
                            const std::string& tty) override;
  Result<Frontmost> FrontmostTerminal(const Context& ctx, std::string* bundle_id_out) override;

  // What the stand-in knows of one open window.
  struct WindowInfo {
    std::string bundle_id;
    std::string tty;      // the tmux client's terminal, "/dev/pts/N"
    pid_t pid = -1;       // the window's process (xterm, or the headless shell)
    std::string display;  // the X display; empty for a headless attach
  };
  // The windows still open, oldest first. For tests and diagnostics.
  std::vector<WindowInfo> Windows() const;

 private:
  struct Window;

  void Watch(std::shared_ptr<Window> window);
  void JoinEnded();
  std::shared_ptr<Window> FindLocked(std::string_view bundle_id, std::string_view tty) const
      REQUIRES(mu_);
  [[nodiscard]] Status Register(std::shared_ptr<Window> window);

  mutable Mutex mu_;
  CondVar exited_;  // a window's process was reaped
  std::map<uint64_t, std::shared_ptr<Window>> windows_ GUARDED_BY(mu_);
  // Reaped; their watchers still to join.
  std::vector<std::shared_ptr<Window>> ended_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // Orders launches and focus for the headless front window.
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  int stop_read_ = -1;     // readable once destruction begins; never read
  int stop_write_ = -1;
};

}  // namespace tiderun::terminal
