#include "host/tmux/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/strings.h"
#include "host/tmux/gate.h"
#include "host/tmux/text.h"
#include "proto/state_root.h"

namespace tiderun::tmux {
namespace {

using namespace std::chrono_literals;

// What one tmux run did, kept apart so callers can recognise tmux's own
// messages before the error is composed.
struct Exec {
  std::string out;
  std::string err;               // tmux's standard error, trimmed
  std::optional<Error> failure;  // the process-level error; nothing on success
  bool exited_nonzero = false;   // tmux ran and exited with a non-zero status
  std::string command;           // tmux command name, for the error text

  Error ToError() const {
    if (!err.empty()) return failure->Wrap("tmux " + command + " failed: " + err);
    return failure->Wrap("tmux " + command + " failed");
  }
};

Exec Execute(const Client& client, const Context& ctx, std::vector<std::string> args) {
  Exec exec;
  exec.command = args.empty() ? "" : args.front();
  if (ctx.Done()) {
    exec.failure = ctx.Err();
    return exec;
  }
  std::vector<std::string> full = proto::TmuxServerArgs(client.Socket);
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  Command command{.path = client.Path, .args = std::move(full), .env = {{"TMUX", ""}}};
  SystemRunner system_runner;
  CommandRunner& runner = client.Runner ? *client.Runner : system_runner;
  auto run = runner.Run(ctx, command);
  if (!run) {
    exec.failure = run.error();
    return exec;
  }
  exec.out = std::move(run->out);
  exec.err = std::string(TrimSpace(run->err));
  if (!run->Success()) {
    exec.failure = run->timed_out && ctx.Done() ? ctx.Err() : Error(run->Describe());
    exec.exited_nonzero = !run->timed_out && run->exit_code > 0;
  }
  return exec;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// tmux's ways of saying that no server listens on the socket. tmux 3.3a says
// "no server running" only when the socket file exists but nobody answers;
// when the file does not exist (the server never ran, or exited and removed
// it) it says "error connecting to <socket> (No such file or directory)";
// a command that reaches a server busy exiting after its last session ended
// gets "server exited unexpectedly". All mean the same to us: there are no
// sessions.
bool NoServer(const Exec& exec) {
  return exec.exited_nonzero && (Contains(exec.err, "no server running") ||
                                 Contains(exec.err, "server exited unexpectedly") ||
                                 (Contains(exec.err, "error connecting to") &&
                                  Contains(exec.err, "(No such file or directory)")));
}

// Without its socket file no server can be running, and asking tmux would
// only cost a process to hear so. Snapshots list sessions on every call, so
// this keeps them cheap on a machine with no managed session. Only for the
// real runner: a test's fake answers for servers that do not exist.
bool SocketMissing(const Client& client) {
  struct stat st;
  return client.Runner == nullptr && lstat(client.Socket.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<std::string> NonEmptyLines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& line : SplitLines(TrimSpace(out))) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// Splits at tabs into at most `limit` fields; the last keeps any further tabs.
std::vector<std::string_view> SplitTabs(std::string_view line, size_t limit) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < limit) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

Result<int> ParseDecimal(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail("invalid syntax");
  }
  return value;
}

Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto made = MkdirAll(parent); !made) return made;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(ErrnoError("mkdir " + dir, errno));
  return {};
}

}  // namespace

bool ValidSessionName(std::string_view name) {
  if (name.size() < 6 || name.size() > 80 || !StartsWith(name, "tr_")) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

Status CheckSessionName(std::string_view name) {
  if (!ValidSessionName(name)) return Fail(kInvalidNameText);
  return {};
}

std::string SessionTarget(std::string_view name) { return "=" + std::string(name); }
std::string CurrentWindowTarget(std::string_view name) { return SessionTarget(name) + ":"; }
std::string Window0Target(std::string_view name) { return SessionTarget(name) + ":0"; }
std::string FirstPaneTarget(std::string_view name) { return SessionTarget(name) + ":0.0"; }

Result<std::string> Client::Run(const Context& ctx, std::vector<std::string> args) const {
  Exec exec = Execute(*this, ctx, std::move(args));
  if (exec.failure) return Fail(exec.ToError());
  return std::move(exec.out);
}

Status Client::EnsureSocketDirectory() const {
  std::string dir = DirName(Socket);
  if (auto made = MkdirAll(dir); !made)
    return FailWrap("create tmux socket directory", made.error());
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    return Fail(ErrnoError("inspect tmux socket directory", errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail("tmux socket directory is not a real directory");
  }
  if (chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoError("secure tmux socket directory", errno));
  return {};
}

Status Client::NewDetachedAt(const Context& ctx, std::string_view name, std::string_view shell,
                             std::string_view dir) const {
  if (auto ensured = EnsureSocketDirectory(); !ensured) return ensured;
  if (auto checked = CheckSessionName(name); !checked) return checked;
  if (shell.empty() || shell[0] != '/') return Fail("shell path must be absolute");
  if (!dir.empty() && dir[0] != '/') return Fail("working directory must be absolute");
  std::vector<std::string> args = {"new-session", "-d", "-s", std::string(name)};
  if (!dir.empty()) {
    args.push_back("-c");
    args.emplace_back(dir);
  }
  args.push_back("--");
  args.emplace_back(shell);
  args.push_back("-l");
  {
    ScopedControlChange change;  // tmux tells control clients of a new session
    if (auto created = Run(ctx, std::move(args)); !created) return Fail(created.error());
  }
  // Phones scroll with wheel events; the server-wide option is harmless to
  // set again for every session, and a failure only costs mouse scrolling.
  (void)Run(ctx, {"set-option", "-g", "mouse", "on"});
  return {};
}

Result<bool> Client::HasSession(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  if (SocketMissing(*this)) return false;
  Exec exec = Execute(*this, ctx, {"has-session", "-t", SessionTarget(name)});
  if (!exec.failure) return true;
  // A server whose last session just ended has no session left to find the
  // target in, and says "no current target" until it exits.
  if (exec.exited_nonzero &&
      (Contains(exec.err, "can't find session") || Contains(exec.err, "no current target"))) {
    return false;
  }
  if (NoServer(exec)) return false;
  return Fail(exec.ToError());
}

Status Client::KillSession(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return checked;
  ScopedControlChange change;  // tmux tells control clients of a closed session
  if (auto killed = Run(ctx, {"kill-session", "-t", SessionTarget(name)}); !killed) {
    return Fail(killed.error());
  }
  return {};
}

Result<std::set<std::string>> Client::ListSessionNames(const Context& ctx) const {
  if (SocketMissing(*this)) return std::set<std::string>{};
  Exec exec = Execute(*this, ctx, {"list-sessions", "-F", "#{session_name}"});
  if (exec.failure) {
    if (NoServer(exec)) return std::set<std::string>{};
    return Fail(exec.ToError());
  }
  std::set<std::string> names;
  for (auto& line : NonEmptyLines(exec.out)) names.insert(std::move(line));
  return names;
}

Result<std::set<std::string>> Client::ListClientSessions(const Context& ctx) const {
  if (SocketMissing(*this)) return std::set<std::string>{};
  Exec exec =
      Execute(*this, ctx, {"list-clients", "-F", "#{client_session}\t#{client_control_mode}"});
  if (exec.failure) {
    if (NoServer(exec)) return std::set<std::string>{};
    return Fail(exec.ToError());
  }
  std::set<std::string> names;
  for (const auto& line : NonEmptyLines(exec.out)) {
    auto fields = SplitTabs(line, 2);
    bool control = fields.size() == 2 && fields[1] == "1";
    if (!fields[0].empty() && !control) names.emplace(fields[0]);
  }
  return names;
}

Result<std::string> Client::ClientTTY(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  if (SocketMissing(*this)) return std::string();
  Exec exec =
      Execute(*this, ctx,
              {"list-clients", "-F", "#{client_session}\t#{client_control_mode}\t#{client_tty}"});
  if (exec.failure) {
    if (NoServer(exec)) return std::string();
    return Fail(exec.ToError());
  }
  for (const auto& line : NonEmptyLines(exec.out)) {
    auto fields = SplitTabs(line, 3);
    if (fields.size() != 3 || fields[0] != name || fields[1] == "1") continue;
    if (TrimSpace(fields[2]).empty()) continue;
    return std::string(fields[2]);
  }
  return std::string();
}

bool Client::WaitForAttached(const Context& ctx, std::string_view name,
                             std::chrono::milliseconds timeout) const {
  if (timeout <= 0ms) return false;
  auto end = Context::Clock::now() + timeout;
  for (;;) {
    if (auto sessions = ListClientSessions(ctx);
        sessions && sessions->contains(std::string(name))) {
      return true;
    }
    if (Context::Clock::now() > end || ctx.Done()) return false;
    if (!ctx.SleepFor(150ms)) return false;
  }
}

Result<std::string> Client::AttachCommand(std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  if (Path.empty() || Path[0] != '/' || Socket.empty() || Socket[0] != '/') {
    return Fail("tmux executable and socket must use absolute paths");
  }
  return "exec /usr/bin/env -u TMUX " + ShellQuote(Path) + " -u -S " + ShellQuote(Socket) +
         " -f /dev/null attach-session -t " + ShellQuote(SessionTarget(name));
}

Result<std::string> Client::PaneCurrentPath(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  auto out =
      Run(ctx, {"display-message", "-p", "-t", CurrentWindowTarget(name), "#{pane_current_path}"});
  if (!out) return out;
  return std::string(TrimSpace(*out));
}

Result<std::string> Client::PaneCommand(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  auto out =
      Run(ctx, {"display-message", "-p", "-t", FirstPaneTarget(name), "#{pane_current_command}"});
  if (!out) return out;
  return std::string(TrimSpace(*out));
}

Result<PaneDimensions> Client::PaneSize(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  auto out =
      Run(ctx, {"list-panes", "-t", SessionTarget(name), "-F", "#{pane_width},#{pane_height}"});
  if (!out) return Fail(out.error());
  std::string_view text = TrimSpace(*out);
  size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
    return Fail("decode tmux pane size " + QuoteText(*out));
  }
  std::string_view cols_text = text.substr(0, comma);
  std::string_view rows_text = text.substr(comma + 1);
  auto cols = ParseDecimal(cols_text);
  if (!cols) {
    return FailWrap("decode tmux pane columns " + QuoteText(cols_text), cols.error());
  }
  auto rows = ParseDecimal(rows_text);
  if (!rows) return FailWrap("decode tmux pane rows " + QuoteText(rows_text), rows.error());
  if (*cols <= 0 || *rows <= 0) return Fail("tmux returned an invalid pane size");
  return PaneDimensions{*cols, *rows};
}

Result<std::string> Client::CaptureVisiblePane(const Context& ctx, std::string_view name) const {
  if (auto checked = CheckSessionName(name); !checked) return Fail(checked.error());
  return Run(ctx, {"capture-pane", "-p", "-e", "-J", "-t", CurrentWindowTarget(name)});
}

Status Client::SetWindowTitle(const Context& ctx, std::string_view name,
                              std::string_view title) const {
  if (auto checked = CheckSessionName(name); !checked) return checked;
  if (title.empty()) return Fail("window title must not be empty");
  const std::vector<std::vector<std::string>> steps = {
      {"set-option", "-t", Window0Target(name), "automatic-rename", "off"},
      {"rename-window", "-t", Window0Target(name), "--", std::string(title)},
      {"set-option", "-t", CurrentWindowTarget(name), "status-left-length", "48"},
      {"set-option", "-t", CurrentWindowTarget(name), "status-left", "[#{window_name}] "},
  };
  for (const auto& step : steps) {
    if (auto done = Run(ctx, step); !done) return Fail(done.error());
  }
  return {};
}

}  // namespace tiderun::tmux
