// The tmux command client: one tmux process per call against the daemon's
// private tmux server (the socket at Paths.TmuxSocket), never the user's own.
//
// Used by the session service (create, reattach, stop, rename, reconcile), the
// streaming subsystem (pane sizes, captures) and agent reports (client ttys).
// Input, scrolling and window sizing live in host/tmux/input.h and run through
// the same client.
//
// A Client is a plain value of the tmux executable and the socket path;
// callers build one where they need it. It holds no other state, so any number
// of threads may use clients at once; tmux serialises commands on its server.
//
// Safety rules every operation keeps:
//  - A session name must pass the managed-name rule ("tr_" prefix, 6 to 80
//    bytes of 0-9, a-z and "_") before anything runs; anything else fails
//    with "invalid internal tmux session name". Such a name cannot start like
//    an option, cannot hold tmux target syntax (":", ".", "=", "$", "@"), and
//    cannot address a session the daemon did not create.
//  - Targets always use tmux's exact-match prefix "=" ("=tr_x", "=tr_x:"),
//    because a bare name matches any session it is a prefix of.
//  - Every tmux run carries "-u", "-S" <socket>, "-f" "/dev/null" (a server
//    started by us reads no user configuration) and an emptied TMUX variable
//    (tmux must never think it is nested in a user's session). Arguments go
//    to tmux as an argument list; no shell is involved.
//
// Blocking: every operation that runs tmux blocks until it exits; ending the
// context kills it. Failures come back as
//   "tmux <command> failed: <tmux's stderr>: <exit status>"
// (or without the middle part when tmux printed nothing). Nothing is retried.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tiderun::tmux {

inline constexpr char kInvalidNameText[] = "invalid internal tmux session name";

// The managed-session name rule.
bool ValidSessionName(std::string_view name);
// Fails with kInvalidNameText unless ValidSessionName(name).
[[nodiscard]] Status CheckSessionName(std::string_view name);

// Target texts: "=name", "=name:" (current window / its active pane),
// "=name:0" (window 0), "=name:0.0" (pane 0 of window 0). Callers check the
// name first.
std::string SessionTarget(std::string_view name);
std::string CurrentWindowTarget(std::string_view name);
std::string Window0Target(std::string_view name);
std::string FirstPaneTarget(std::string_view name);

struct PaneDimensions {
  int Columns = 0;
  int Rows = 0;
};

struct Client {
  std::string Path;    // the tmux executable (Runtime::Path), absolute
  std::string Socket;  // the private server's socket path, absolute
  // Runs the tmux processes; nullptr means the system runner. Tests inject a
  // recording fake. Not owned.
  CommandRunner* Runner = nullptr;

  // Runs one tmux command (arguments after the common prefix) and returns its
  // standard output. The building block of every operation here and in
  // input.h; also for streaming code that needs a command of its own.
  [[nodiscard]] Result<std::string> Run(const Context& ctx, std::vector<std::string> args) const;

  // Creates the socket's directory (with parents) and makes sure it is a real
  // directory of mode 0700. Errors: "create tmux socket directory: ...",
  // "inspect tmux socket directory: ...", "tmux socket directory is not a real
  // directory", "secure tmux socket directory: ...".
  [[nodiscard]] Status EnsureSocketDirectory() const;

  // Starts a detached session running `shell` as a login shell ("-l"), in
  // `dir` when not empty, then turns mouse support on for the server (its
  // failure is ignored). `shell` and a non-empty `dir` must be absolute:
  // "shell path must be absolute", "working directory must be absolute".
  [[nodiscard]] Status NewDetachedAt(const Context& ctx, std::string_view name,
                                     std::string_view shell, std::string_view dir) const;

  // Whether the session exists. A server that is not running (or has never
  // run: no socket yet) means no, not an error.
  [[nodiscard]] Result<bool> HasSession(const Context& ctx, std::string_view name) const;
  [[nodiscard]] Status KillSession(const Context& ctx, std::string_view name) const;

  // Names of all sessions on the server; empty when no server runs.
  [[nodiscard]] Result<std::set<std::string>> ListSessionNames(const Context& ctx) const;
  // Sessions with at least one ordinary (not control-mode) client attached;
  // empty when no server runs.
  [[nodiscard]] Result<std::set<std::string>> ListClientSessions(const Context& ctx) const;
  // The terminal device of an ordinary client of the session, as tmux prints
  // it; empty when there is none or no server runs.
  [[nodiscard]] Result<std::string> ClientTTY(const Context& ctx, std::string_view name) const;

  // Polls the attached clients every 150 ms until an ordinary client of the
  // session shows up (true), the time-out passes or the context ends (false).
  // Listing failures only mean "not yet". Blocks up to `timeout`.
  bool WaitForAttached(const Context& ctx, std::string_view name,
                       std::chrono::milliseconds timeout) const;

  // The shell line a terminal window runs to attach to the session:
  //   exec /usr/bin/env -u TMUX '<tmux>' -u -S '<socket>' -f /dev/null
  //   attach-session -t '=<name>'
  // Every variable part is single-quoted. Runs nothing. Needs absolute Path
  // and Socket: "tmux executable and socket must use absolute paths".
  [[nodiscard]] Result<std::string> AttachCommand(std::string_view name) const;

  // The working directory of the current window's active pane, trimmed.
  [[nodiscard]] Result<std::string> PaneCurrentPath(const Context& ctx,
                                                    std::string_view name) const;
  // The command running in pane 0 of window 0, trimmed.
  [[nodiscard]] Result<std::string> PaneCommand(const Context& ctx, std::string_view name) const;
  // Size of the session's single pane. A window with more than one pane fails
  // ("decode tmux pane size \"...\""), as does a zero size ("tmux returned an
  // invalid pane size").
  [[nodiscard]] Result<PaneDimensions> PaneSize(const Context& ctx, std::string_view name) const;
  // The visible screen of the current pane with colours (-e) and wrapped lines
  // joined (-J), raw bytes.
  [[nodiscard]] Result<std::string> CaptureVisiblePane(const Context& ctx,
                                                       std::string_view name) const;
  // Names window 0, stops tmux renaming it, and shows "[<title>] " at the left
  // of the status line. Four commands; a failure stops there and the earlier
  // ones stay applied. Error: "window title must not be empty".
  [[nodiscard]] Status SetWindowTitle(const Context& ctx, std::string_view name,
                                      std::string_view title) const;
};

}  // namespace tiderun::tmux
