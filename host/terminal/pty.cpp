/*
 * Runs a program on a new pseudo-terminal and keeps the parent's end of it. Start() gets the
 * terminal from OpenPty(), prepares descriptors, signals and environment, and spawns the program
 * as leader of its own session. The resulting PtyChild owns both the master descriptor and the
 * child's pid, and its destructor kills and reaps a child that is still running. Wait() and
 * TryWait() set reaped_ once they have collected the exit status.
 */
#include "host/terminal/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>

extern char** environ;

namespace tiderun::terminal {
namespace {

// A child ended by SIGKILL gives term_signal 9 and leaves exit_code at its default.
RunResult StatusToResult(int status) {
  RunResult r;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  return r;
}

std::vector<std::string> Environment(const std::vector<EnvEdit>& edits) {
  std::map<std::string, std::optional<std::string>> changes;
  // The last edit of a name wins. One without a value stays in the map too, so the inherited
  // variable is dropped and nothing replaces it.
  for (const auto& e : edits) changes[e.name] = e.value;
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    if (changes.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

Result<PtyPair> OpenPty(PtySize size) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(ErrnoError("open pseudo-terminal", errno));
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    // close() may overwrite errno, so it is saved first.
    int err = errno;
    close(master);
    return Fail(ErrnoError("open pseudo-terminal", err));
  }
  // Sized before any child exists, so a program that asks at startup already sees the right
  // dimensions.
  if (auto resized = ResizePty(master, size); !resized) {
    close(master);
    return Fail(resized.error());
  }
  return PtyPair{master, name};
}

Status ResizePty(int master, PtySize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError("set terminal size", errno));
  return {};
}

Result<PtyChild> PtyChild::Start(const PtyCommand& command) {
  if (command.path.empty() || command.path[0] != '/') {
    return Fail("start " + command.path + ": executable path is not absolute");
  }
  auto pair = OpenPty(command.size);
  if (!pair) return Fail(pair.error().Wrap("start " + command.path));
  PtyChild child;
  // From here the child object owns the descriptor, and a failed spawn closes it through the
  // destructor.
  child.master_ = pair->master;
  child.tty_ = pair->slave_path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child after setsid and without O_NOCTTY, so the slave
  // becomes the new session's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, child.tty_.c_str(), O_RDWR, 0);
  // File actions run in the order they were added: descriptor 0 must be open before it is copied,
  // and the closing of 3 and up comes last.
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so both are reset rather than passed on from
  // this process.
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGWINCH}) {
    sigaddset(&defaults, signo);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = Environment(command.env);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not change or go away before
  // posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {command.path};
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(ErrnoError("start " + command.path, rc));
  child.pid_ = pid;
  return child;
}

// The assignment calls Reset() on this new object first, so the member defaults must describe an
// empty child.
PtyChild::PtyChild(PtyChild&& other) noexcept { *this = std::move(other); }

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    master_ = other.master_;
    tty_ = std::move(other.tty_);
    // Emptied so that the source's destructor neither kills the child nor closes the descriptor.
    other.pid_ = -1;
    other.master_ = -1;
  }
  return *this;
}

PtyChild::~PtyChild() { Reset(); }

void PtyChild::Reset() {
  if (running()) {
    // SIGKILL cannot be caught, so the blocking Wait() that follows does not depend on the child's
    // cooperation.
    Signal(SIGKILL);
    Wait();
  }
  CloseMaster();
  pid_ = -1;
  reaped_ = false;
}

Status PtyChild::Resize(PtySize size) const {
  if (master_ < 0) return Fail("set terminal size: terminal is closed");
  return ResizePty(master_, size);
}

void PtyChild::Signal(int signo) const {
  if (!running()) return;
  // The child leads its session and process group, so this reaches what it
  // started on the terminal too.
  if (kill(-pid_, signo) != 0) kill(pid_, signo);
}

RunResult PtyChild::Wait() {
  if (!running()) return {};
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process and must not be signalled or waited for
  // again.
  reaped_ = true;
  return StatusToResult(status);
}

std::optional<RunResult> PtyChild::TryWait() {
  if (!running()) return std::nullopt;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  reaped_ = true;
  return StatusToResult(status);
}

void PtyChild::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// Gives the child up without signalling or waiting for it; with pid_ cleared, the destructor
// leaves it alone.
void PtyChild::Release() {
  CloseMaster();
  pid_ = -1;
  reaped_ = false;
}

}  // namespace tiderun::terminal
