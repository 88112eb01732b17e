#include "host/terminal/linux_desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "host/terminal/apps.h"
#include "base/pty.h"

namespace tiderun::terminal {

using namespace std::chrono_literals;

namespace {

// How long a new window may take to show its terminal, and a focus request
// may take; the same bound the AppleScript layer gives the applications.
constexpr auto kWindowTimeout = 10s;
// How long a window gets to end on SIGHUP before it is killed.
constexpr auto kHangupGrace = 2s;
constexpr PtySize kHeadlessSize{80, 24};
// The terminal type a headless attach claims; tmux needs one it knows.
constexpr char kHeadlessTerm[] = "xterm-256color";

std::string Display() {
  const char* display = getenv("DISPLAY");
  return display ? display : "";
}

// The program that shows windows of `bundle_id` on an X display.
std::optional<std::string> WindowProgram(std::string_view bundle_id) {
  if (bundle_id == kTerminalBundleID) return LookPath("xterm");
  if (bundle_id == kGhosttyBundleID) return LookPath("ghostty");
  return std::nullopt;
}

bool Installed(std::string_view bundle_id) {
  if (bundle_id == kTerminalBundleID) return true;
  if (bundle_id == kGhosttyBundleID) return LookPath("ghostty").has_value();
  return false;
}

// The parent of each process, from /proc/<pid>/stat ("pid (comm) state ppid").
std::vector<std::pair<pid_t, pid_t>> ProcessParents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = ReadFile(Sprintf("/proc/%ld/stat", pid));
    if (!stat) continue;
    // The command name may hold spaces and parentheses; it ends at the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    long ppid = strtol(stat->c_str() + close + 4, nullptr, 10);
    out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  closedir(dir);
  return out;
}

// The pseudo-terminal that `pid` reads, or empty.
std::string InputTerminal(pid_t pid) {
  char target[256];
  ssize_t n =
      readlink(Sprintf("/proc/%d/fd/0", static_cast<int>(pid)).c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string path(target, static_cast<size_t>(n));
  return StartsWith(path, "/dev/pts/") ? path : "";
}

// The terminal of the program a window runs: the nearest descendant of the
// window's process whose standard input is a pseudo-terminal. The window
// process itself does not count (its own input is /dev/null).
std::string DescendantTerminal(pid_t root) {
  auto parents = ProcessParents();
  std::deque<pid_t> queue = {root};
  while (!queue.empty()) {
    pid_t current = queue.front();
    queue.pop_front();
    for (const auto& [pid, ppid] : parents) {
      if (ppid != current) continue;
      std::string tty = InputTerminal(pid);
      if (!tty.empty()) return tty;
      queue.push_back(pid);
    }
  }
  return "";
}

std::vector<EnvEdit> DisplayEnv(const std::string& display) { return {{"DISPLAY", display}}; }

// Runs xdotool with `args` on `display`. Nothing when xdotool is missing.
std::optional<Result<RunResult>> Xdotool(const Context& ctx, const std::string& display,
                                         std::vector<std::string> args) {
  auto path = LookPath("xdotool");
  if (!path) return std::nullopt;
  Command command{.path = *path, .args = std::move(args), .env = DisplayEnv(display)};
  command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWindowTimeout);
  return Run(ctx, command);
}

bool Ok(const std::optional<Result<RunResult>>& run) { return run && *run && (*run)->Success(); }

std::string RunText(const Result<RunResult>& run) {
  if (!run) return run.error().text();
  std::string_view said = TrimSpace(run->out);
  if (!said.empty()) return std::string(said);
  said = TrimSpace(run->err);
  if (!said.empty()) return std::string(said);
  return run->Describe();
}

// The X windows that `pid` owns (by _NET_WM_PID), first line first.
std::vector<std::string> XWindowsOf(const Context& ctx, const std::string& display, pid_t pid) {
  auto run = Xdotool(ctx, display, {"search", "--pid", std::to_string(pid)});
  if (!Ok(run)) return {};
  std::vector<std::string> ids;
  for (const auto& line : SplitLines((*run)->out)) {
    if (!TrimSpace(line).empty()) ids.emplace_back(TrimSpace(line));
  }
  return ids;
}

// The process of an X window on `display` that shows the terminal `tty` but
// is not one we know, such as a window an earlier run of the daemon opened:
// the nearest ancestor of a process reading `tty` that owns an X window and
// belongs to this user.
std::optional<pid_t> UnknownWindowProcess(const Context& ctx, const std::string& display,
                                          const std::string& tty) {
  auto parents = ProcessParents();
  std::map<pid_t, pid_t> parent_of(parents.begin(), parents.end());
  const uid_t me = geteuid();
  for (const auto& [pid, ppid] : parents) {
    if (!SameTTY(InputTerminal(pid), tty)) continue;
    for (pid_t up = ppid; up > 1; up = parent_of.count(up) ? parent_of[up] : 0) {
      struct stat st;
      if (stat(Sprintf("/proc/%d", static_cast<int>(up)).c_str(), &st) != 0 || st.st_uid != me) {
        break;
      }
      if (!XWindowsOf(ctx, display, up).empty()) return up;
    }
  }
  return std::nullopt;
}

}  // namespace

struct LinuxDesktop::Window {
  uint64_t id = 0;
  std::string bundle_id;
  std::string tty;
  std::string display;
  pid_t pid = -1;
  uint64_t seq = 0;  // launch or last focus
  // Exactly one of the two holds the process.
  std::unique_ptr<Child> x_process;
  PtyChild pty;
  int output_fd = -1;   // what the watcher drains: the pty master or xterm's stderr
  bool exited = false;  // reaped; guarded by mu_
  std::thread watcher;

  void Signal(int signo) const {
    if (x_process) {
      x_process->Signal(signo);
    } else {
      pty.Signal(signo);
    }
  }
};

LinuxDesktop::LinuxDesktop() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    stop_read_ = fds[0];
    stop_write_ = fds[1];
  }
}

LinuxDesktop::~LinuxDesktop() {
  if (stop_write_ >= 0) (void)!write(stop_write_, "x", 1);
  std::vector<std::shared_ptr<Window>> all;
  {
    MutexLock lock(mu_);
    for (auto& [id, window] : windows_) all.push_back(window);
    for (auto& window : ended_) all.push_back(window);
    windows_.clear();
    ended_.clear();
  }
  for (auto& window : all) {
    if (window->watcher.joinable()) window->watcher.join();
    // The windows stay open: give up their processes instead of letting the
    // handles kill them.
    if (window->x_process && window->x_process->running()) window->x_process->Release();
    if (window->pty.running()) window->pty.Release();
  }
  if (stop_read_ >= 0) close(stop_read_);
  if (stop_write_ >= 0) close(stop_write_);
}

std::vector<App> LinuxDesktop::Discover() {
  std::vector<App> apps;
  for (const auto& bundle_id : SupportedBundleIDs()) {
    std::string path;
    if (bundle_id == kTerminalBundleID) {
      auto xterm = LookPath("xterm");
      path = !Display().empty() && xterm ? *xterm : "/bin/sh";
    } else if (bundle_id == kGhosttyBundleID) {
      path = LookPath("ghostty").value_or("");
    }
    apps.push_back(MakeApp(bundle_id, path));
  }
  return apps;
}

Status LinuxDesktop::Launch(const Context& ctx, const App& app, const std::string& attach_command) {
  const std::string& bundle_id = app.terminal.BundleID;
  const std::string name = AppName(bundle_id).empty() ? bundle_id : AppName(bundle_id);
  if (!app.terminal.Installed || !Installed(bundle_id)) {
    return Fail(Sprintf("%s 未安装", name.c_str()));
  }
  if (attach_command.empty()) return Fail("attach command is empty");
  JoinEnded();
  auto failed = [&](const std::string& why) {
    return Fail(Sprintf("启动 %s 失败: %s", name.c_str(), why.c_str()));
  };

  auto window = std::make_shared<Window>();
  window->bundle_id = bundle_id;
  std::string display = Display();
  auto program = WindowProgram(bundle_id);
  if (display.empty() || !program) {
    auto child = PtyChild::Start({.path = "/bin/sh",
                                  .args = {"-c", attach_command},
                                  .env = {{"TERM", kHeadlessTerm}},
                                  .size = kHeadlessSize});
    if (!child) return failed(child.error().text());
    window->pid = child->pid();
    window->tty = child->tty();
    window->output_fd = child->master_fd();
    window->pty = std::move(*child);
    return Register(std::move(window));
  }

  Command command{.path = *program, .env = DisplayEnv(display)};
  if (bundle_id == kTerminalBundleID) command.args.push_back("-maximized");
  for (const char* arg : {"-e", "/bin/sh", "-c"}) command.args.push_back(arg);
  command.args.push_back(attach_command);
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kNull;
  command.stderr_mode = Stdio::kPipe;
  auto spawned = Spawn(command);
  if (!spawned) return failed(spawned.error().text());
  auto child = std::make_unique<Child>(std::move(*spawned));
  fcntl(child->stderr_fd(), F_SETFL, fcntl(child->stderr_fd(), F_GETFL) | O_NONBLOCK);

  // The window is open once the attach runs on its terminal and, when
  // xdotool can tell, X knows the window, so Focus right after Launch finds it.
  Context waiting = ctx.WithTimeout(kWindowTimeout);
  std::string said;
  for (;;) {
    char buf[4096];
    ssize_t got;
    while ((got = read(child->stderr_fd(), buf, sizeof buf)) > 0) {
      said.append(buf, static_cast<size_t>(got));
    }
    if (auto ended = child->TryWait()) {
      std::string_view text = TrimSpace(said);
      return failed(text.empty() ? ended->Describe() : std::string(text));
    }
    if (window->tty.empty()) window->tty = DescendantTerminal(child->pid());
    if (!window->tty.empty() &&
        (!LookPath("xdotool") || !XWindowsOf(waiting, display, child->pid()).empty())) {
      break;
    }
    if (!waiting.SleepFor(50ms)) {
      return failed("no terminal window appeared");  // the handle kills the program
    }
  }
  window->pid = child->pid();
  window->display = display;
  window->output_fd = child->stderr_fd();
  window->x_process = std::move(child);
  return Register(std::move(window));
}

Status LinuxDesktop::Register(std::shared_ptr<Window> window) {
  MutexLock lock(mu_);
  window->id = next_id_++;
  window->seq = next_seq_++;
  windows_[window->id] = window;
  window->watcher = std::thread([this, window] { Watch(window); });
  return {};
}

void LinuxDesktop::Watch(std::shared_ptr<Window> window) {
  // A process descriptor turns readable when the process ends, so the
  // watcher sleeps until something happens. Kernels before 5.3 lack it.
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, window->pid, 0));
#endif
  int output = window->output_fd;
  char buf[16384];
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {stop_read_, POLLIN, 0};
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int output_index = -1;
    if (output >= 0) {
      output_index = static_cast<int>(n);
      fds[n++] = {output, POLLIN, 0};
    }
    // Without a process descriptor the exit is only seen by looking again.
    int ready = poll(fds, n, pidfd >= 0 ? -1 : 200);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // the desktop is being destroyed
    if (output_index >= 0 && fds[output_index].revents != 0) {
      ssize_t got = read(output, buf, sizeof buf);
      // The end (EIO once every holder of the terminal closed it) stops the
      // draining; the process may still be on its way out.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) output = -1;
    }
    // Look without reaping: until the process is reaped under the lock, its
    // id cannot be reused, so Close may still signal it safely.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(window->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_pid != window->pid) continue;
    MutexLock lock(mu_);
    if (window->x_process) {
      window->x_process->Wait();
    } else {
      window->pty.Wait();
      window->pty.CloseMaster();
    }
    window->exited = true;
    windows_.erase(window->id);
    ended_.push_back(window);
    exited_.NotifyAll();
    break;
  }
  if (pidfd >= 0) close(pidfd);
}

void LinuxDesktop::JoinEnded() {
  std::vector<std::shared_ptr<Window>> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
  }
  for (auto& window : ended) {
    if (window->watcher.joinable()) window->watcher.join();
  }
}

std::shared_ptr<LinuxDesktop::Window> LinuxDesktop::FindLocked(std::string_view bundle_id,
                                                               std::string_view tty) const {
  for (const auto& [id, window] : windows_) {
    if (!window->exited && window->bundle_id == bundle_id && SameTTY(window->tty, tty)) {
      return window;
    }
  }
  return nullptr;
}

Result<bool> LinuxDesktop::Focus(const Context& ctx, const App& app, const std::string& tty) {
  if (!app.terminal.Installed || !Installed(app.terminal.BundleID)) return false;
  if (tty.size() < 5 || !StartsWith(tty, "/dev/")) return Fail("invalid tty " + QuoteText(tty));
  // Activation goes through the window manager; without one that supports
  // it, raise the window and give it the input focus directly.
  auto activate = [&](const std::string& display, pid_t pid) -> Result<bool> {
    auto ids = XWindowsOf(ctx, display, pid);
    if (ids.empty()) return false;
    auto activated = Xdotool(ctx, display, {"windowactivate", ids.front()});
    if (!Ok(activated)) {
      auto focused = Xdotool(ctx, display, {"windowraise", ids.front(), "windowfocus", ids.front()});
      if (!focused)
        return Fail(Sprintf("聚焦 %s 失败: xdotool not found", app.terminal.Name.c_str()));
      if (!Ok(focused)) {
        return Fail(
            Sprintf("聚焦 %s 失败: %s", app.terminal.Name.c_str(), RunText(*focused).c_str()));
      }
    }
    return true;
  };
  std::shared_ptr<Window> window;
  {
    MutexLock lock(mu_);
    window = FindLocked(app.terminal.BundleID, tty);
  }
  if (!window) {
    // A window opened before the daemon restarted is still on the desktop;
    // the terminal its tmux client sits on finds it.
    std::string display = Display();
    if (display.empty() || !WindowProgram(app.terminal.BundleID) || !LookPath("xdotool")) {
      return false;
    }
    auto pid = UnknownWindowProcess(ctx, display, DevicePath(tty));
    if (!pid) return false;
    return activate(display, *pid);
  }
  if (!window->display.empty() && LookPath("xdotool")) {
    auto shown = activate(window->display, window->pid);
    if (!shown || !*shown) return shown;
  }
  MutexLock lock(mu_);
  if (window->exited) return false;
  window->seq = next_seq_++;
  return true;
}

Status LinuxDesktop::CloseWindowWithTTY(const Context& ctx, const std::string& bundle_id,
                                        const std::string& tty) {
  std::string device = DevicePath(tty);
  if (device.empty() || AppName(bundle_id).empty()) return {};
  MutexLock lock(mu_);
  auto window = FindLocked(bundle_id, device);
  if (!window) return {};
  // Waits in short slices so an ending context is noticed; the watcher
  // announces the reaping.
  auto wait_exit = [&](std::optional<Context::Clock::duration> limit) REQUIRES(mu_) {
    auto end = Context::Clock::now() + limit.value_or(Context::Clock::duration::max() / 2);
    while (!window->exited && !ctx.Done() && Context::Clock::now() < end) {
      exited_.WaitFor(lock, 50ms);
    }
    return window->exited;
  };
  window->Signal(SIGHUP);
  // xterm does not end on a hangup while its program runs; it ends (and
  // hangs up its own terminal) on SIGTERM, as when its window is closed.
  if (window->x_process) window->Signal(SIGTERM);
  if (!wait_exit(kHangupGrace) && !ctx.Done()) {
    window->Signal(SIGKILL);
    wait_exit(std::nullopt);
  }
  if (!window->exited) return Fail(Sprintf("关闭终端窗口失败: %s", ctx.Err().text().c_str()));
  return {};
}

Result<Frontmost> LinuxDesktop::FrontmostTerminal(const Context& ctx, std::string* bundle_id_out) {
  std::string display = Display();
  if (!display.empty() && LookPath("xdotool")) {
    // The active window as the window manager knows it; without a window
    // manager, the window holding the input focus.
    auto run = Xdotool(ctx, display, {"getactivewindow", "getwindowpid"});
    if (!Ok(run)) run = Xdotool(ctx, display, {"getwindowfocus", "getwindowpid"});
    if (!run) return Fail("query frontmost window: xdotool not found");
    if (!Ok(run)) return Fail("query frontmost window: " + RunText(*run));
    long pid = strtol(std::string(TrimSpace((*run)->out)).c_str(), nullptr, 10);
    MutexLock lock(mu_);
    for (const auto& [id, window] : windows_) {
      if (window->exited || window->display.empty() || window->pid != pid) continue;
      if (bundle_id_out) *bundle_id_out = window->bundle_id;
      return Frontmost{window->bundle_id, window->tty};
    }
    return Fail("frontmost app is not a supported terminal");
  }
  MutexLock lock(mu_);
  std::shared_ptr<Window> front;
  for (const auto& [id, window] : windows_) {
    if (window->exited) continue;
    if (!front || window->seq > front->seq) front = window;
  }
  if (!front) return Fail("no terminal window is open");
  if (bundle_id_out) *bundle_id_out = front->bundle_id;
  return Frontmost{front->bundle_id, front->tty};
}

std::vector<LinuxDesktop::WindowInfo> LinuxDesktop::Windows() const {
  MutexLock lock(mu_);
  std::vector<WindowInfo> out;
  for (const auto& [id, window] : windows_) {
    if (!window->exited)
      out.push_back({window->bundle_id, window->tty, window->pid, window->display});
  }
  return out;
}

}  // namespace tiderun::terminal
