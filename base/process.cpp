#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <map>

#include "base/strings.h"

extern char** environ;

namespace tiderun {
namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

RunResult StatusToResult(int status) {
  RunResult r;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  return r;
}

std::vector<std::string> BuildEnvironment(const std::vector<EnvEdit>& edits) {
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& e : edits) changes[e.name] = e.value;
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    size_t eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (changes.contains(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// A descriptor pair made close-on-exec, so no other child inherits it.
bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

std::string RunResult::Describe() const {
  if (timed_out) return "signal: killed";
  if (term_signal != 0) {
    const char* name = strsignal(term_signal);
    std::string text = name ? name : Sprintf("signal %d", term_signal);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return Sprintf("exit status %d", exit_code);
}

Result<Child> Spawn(const Command& command) {
  if (command.path.empty() || command.path[0] != '/') {
    return Fail(Sprintf("start %s: executable path is not absolute", command.path.c_str()));
  }
  Child child;
  int parent_ends[3] = {-1, -1, -1};
  int child_ends[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      CloseFd(parent_ends[i]);
      CloseFd(child_ends[i]);
    }
  };
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  const int given[3] = {command.stdin_fd, command.stdout_fd, command.stderr_fd};
  for (int i = 0; i < 3 && command.controlling_tty.empty(); ++i) {
    if (modes[i] != Stdio::kPipe) continue;
    int fds[2];
    if (!MakePipe(fds)) {
      int err = errno;
      cleanup();
      return Fail(ErrnoError("start " + command.path, err));
    }
    parent_ends[i] = i == 0 ? fds[1] : fds[0];
    child_ends[i] = i == 0 ? fds[0] : fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool tty = !command.controlling_tty.empty();
  if (tty) {
    // Opened after setsid and without O_NOCTTY, so the terminal becomes the
    // new session's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, command.controlling_tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  for (int i = 0; i < 3 && !tty; ++i) {
    switch (modes[i]) {
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kPipe:
        posix_spawn_file_actions_adddup2(&actions, child_ends[i], i);
        break;
      case Stdio::kInherit:
        break;
      case Stdio::kFd:
        posix_spawn_file_actions_adddup2(&actions, given[i], i);
        break;
    }
  }
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGWINCH);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_session || tty) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = BuildEnvironment(command.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(command.path);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int i = 0; i < 3; ++i) CloseFd(child_ends[i]);
  if (rc != 0) {
    cleanup();
    return Fail(ErrnoError("start " + command.path, rc));
  }
  child.pid_ = pid;
  child.stdin_fd_ = parent_ends[0];
  child.stdout_fd_ = parent_ends[1];
  child.stderr_fd_ = parent_ends[2];
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    stdin_fd_ = other.stdin_fd_;
    stdout_fd_ = other.stdout_fd_;
    stderr_fd_ = other.stderr_fd_;
    other.pid_ = -1;
    other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
  }
  return *this;
}

Child::~Child() { Reset(); }

void Child::Reset() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  if (running()) {
    Signal(SIGKILL);
    Wait();
  }
  pid_ = -1;
  reaped_ = false;
}

void Child::CloseStdin() { CloseFd(stdin_fd_); }

void Child::Release() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  pid_ = -1;
  reaped_ = false;
}

void Child::Signal(int signo) const {
  if (!running()) return;
  // The child leads its own process group (or session), so this reaches the
  // helpers it started too; fall back to the child alone if the group is gone.
  if (kill(-pid_, signo) != 0) kill(pid_, signo);
}

RunResult Child::Wait() {
  if (!running()) return {};
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return StatusToResult(status);
}

std::optional<RunResult> Child::TryWait() {
  if (!running()) return std::nullopt;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  return StatusToResult(status);
}

Result<RunResult> Run(const Context& ctx, const Command& command) {
  Command spawn = command;
  spawn.stdin_mode = command.input ? Stdio::kPipe : Stdio::kNull;
  spawn.stdout_mode = Stdio::kPipe;
  spawn.stderr_mode = command.combine_output ? Stdio::kFd : Stdio::kPipe;
  // With combined output both descriptors must be one pipe: open it here and
  // hand its write end to the child as stdout and stderr.
  int combined[2] = {-1, -1};
  if (command.combine_output) {
    if (!MakePipe(combined)) return Fail(ErrnoError("start " + command.path, errno));
    spawn.stdout_mode = Stdio::kFd;
    spawn.stdout_fd = combined[1];
    spawn.stderr_fd = combined[1];
  }
  auto started = Spawn(spawn);
  if (combined[1] >= 0) close(combined[1]);
  if (!started) {
    if (combined[0] >= 0) close(combined[0]);
    return Fail(started.error());
  }
  Child child = std::move(*started);

  int out_fd = command.combine_output ? combined[0] : child.stdout_fd();
  int err_fd = command.combine_output ? -1 : child.stderr_fd();
  int in_fd = child.stdin_fd();
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  std::string_view pending = command.input ? std::string_view(*command.input) : std::string_view();
  if (in_fd >= 0 && pending.empty()) {
    child.CloseStdin();
    in_fd = -1;
  }

  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (command.timeout.count() > 0) {
    auto t = Clock::now() + command.timeout;
    if (!deadline || t < *deadline) deadline = t;
  }

  RunResult result;
  bool killed = false;
  std::optional<RunResult> exited;
  std::optional<Clock::time_point> exit_grace;
  char buf[16384];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    if (!killed && (ctx.Done() || (deadline && Clock::now() >= *deadline))) {
      child.Signal(SIGKILL);
      killed = true;
      if (in_fd >= 0) {
        child.CloseStdin();
        in_fd = -1;
      }
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_fd >= 0) idx_out = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) idx_err = n, fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) idx_in = n, fds[n++] = {in_fd, POLLOUT, 0};
    // Wake up regularly to notice the context, the deadline, and a child that
    // ended while a helper it started still holds its output open.
    int wait_ms = 50;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() < wait_ms) wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      auto drain = [&](int idx, int& fd, std::string& into) {
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (&fd == &out_fd && command.combine_output) {
            close(fd);
          }
          fd = -1;
        }
      };
      drain(idx_out, out_fd, result.out);
      drain(idx_err, err_fd, result.err);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        ssize_t wrote = write(in_fd, pending.data(), pending.size());
        if (wrote > 0) pending.remove_prefix(static_cast<size_t>(wrote));
        if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
          child.CloseStdin();
          in_fd = -1;
        }
      }
    }
    if (!exited) {
      exited = child.TryWait();
      if (exited) exit_grace = Clock::now() + std::chrono::milliseconds(200);
    } else if (Clock::now() >= *exit_grace) {
      break;  // the child is gone; whatever still holds its pipes is not ours to wait for
    }
  }
  if (out_fd >= 0 && command.combine_output) close(out_fd);
  if (!exited) exited = child.Wait();
  result.exit_code = exited->exit_code;
  result.term_signal = exited->term_signal;
  result.timed_out = killed;
  return result;
}

Result<RunResult> SystemRunner::Run(const Context& ctx, const Command& command) {
  return tiderun::Run(ctx, command);
}

std::optional<std::string> LookPath(const std::string& name, std::optional<std::string> path_env) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/' && executable(name)) return name;
    return std::nullopt;
  }
  std::string path;
  if (path_env) {
    path = *path_env;
  } else if (const char* env = getenv("PATH")) {
    path = env;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries never name a trusted program
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tiderun
