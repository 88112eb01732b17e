/*
 * Starts the daemon binary in a private environment, talks to it over its Unix socket in lines of
 * JSON, and gathers its log and exit status. Daemon::Start returns once the socket accepts a
 * connection and the log says it is listening; from then on Call can open a connection for each
 * request. Conn keeps bytes received beyond the current line for the next read. RunHost serves
 * runs that end by themselves, and the counters read /proc, so they need Linux.
 */
#include "testing/testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/strings.h"

namespace tiderun::testing {

using Clock = std::chrono::steady_clock;

std::string HostBinary() {
  // A variable that is set but empty counts as unset and leaves the path fixed at build time.
  if (const char* env = getenv("TIDERUN_HOST_BINARY"); env && *env) return env;
  return TIDERUN_HOST_BINARY_PATH;
}

// Closes its own descriptor before taking the other's, and sets the source to -1 so that just one
// object closes it. Without the self-assignment test, Close would drop the descriptor being moved.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Conn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error and a false return; otherwise
    // SIGPIPE would end the test process.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stream socket may take only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> Conn::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is read, so a line already received is returned even
    // with a zero timeout. If one recv brings "a\nb\n", this call returns "a" and leaves "b\n" for
    // the next.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Measured against a fixed deadline, so a peer that sends a few bytes at a time cannot stretch
    // the wait. Less than a millisecond left rounds down to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset also means that the peer is gone; other errors do not count as a close.
    if (n < 0) return errno == ECONNRESET;
    // Data that arrives before the close is kept, so ReadLine can still return its complete lines
    // afterwards.
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Result<Conn> Connect(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing a length equal to the array size leaves room for the terminating zero, which the copy
  // below includes.
  if (socket_path.size() >= sizeof addr.sun_path) return Fail("socket path too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  // Takes ownership before connecting, so the failure return below closes the descriptor.
  Conn conn(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(ErrnoError("connect " + socket_path, errno));
  }
  return conn;
}

Result<Json> Call(const std::string& socket_path, const Json& request) {
  auto conn = Connect(socket_path);
  if (!conn) return Fail(conn.error());
  if (!conn->Send(DumpJson(request) + "\n")) return Fail("send request");
  auto line = conn->ReadLine(10s);
  if (!line) return Fail("no response");
  return ParseJson(*line);
}

Result<Json> CallMethod(const std::string& socket_path, const std::string& method,
                        std::optional<Json> params) {
  Json request = {{"version", 1}, {"id", "t-" + method}, {"method", method}};
  if (params) request["params"] = *params;
  return Call(socket_path, request);
}

Daemon::Daemon(Options options) : options_(std::move(options)) {
  // A root given by the test is used as it is, which lets one Daemon take up the state another has
  // left.
  root_ = options_.root.empty() ? JoinPath(home_.path(), "state") : options_.root;
  log_path_ = JoinPath(log_dir_.path(), "daemon.log");
}

// Runs before the member directories are destroyed, so the tmux socket can still be reached under
// a root inside home_. The result of kill-server is dropped, because a test may have started no
// tmux server.
Daemon::~Daemon() {
  if (child_.running()) Stop();
  // The daemon's private tmux server outlives it by design; the test's must not.
  if (auto tmux = LookPath("tmux")) {
    (void)Run(Context::Background(),
              {.path = *tmux,
               .args = {"-S", JoinPath(root_, "tmux/tiderun.sock"), "kill-server"},
               .env = {{"TMUX", std::nullopt}},
               .timeout = std::chrono::milliseconds(5000)});
  }
}

std::string Daemon::Log() {
  // The daemon writes its standard error to a file, never to a pipe: a pipe
  // nobody drains would block the daemon's next log line once it is full.
  std::string text;
  int fd = open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

Status Daemon::Start() {
  Command cmd{.path = HostBinary(), .args = options_.args};
  // Windows are headless attaches unless a test gives the daemon a display.
  cmd.env = {{"HOME", home_.path()},
             {"TIDERUN_STATE_ROOT", root_},
             {"XDG_STATE_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"SHELL", "/bin/sh"}};
  cmd.env.insert(cmd.env.end(), options_.env.begin(), options_.env.end());
  cmd.stdout_mode = Stdio::kNull;
  cmd.stderr_mode = Stdio::kFd;
  // A restarted daemon goes on in the same file, as one log.
  cmd.stderr_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (cmd.stderr_fd < 0) return Fail("open daemon log: " + std::string(strerror(errno)));
  auto child = Spawn(cmd);
  // The child writes through its own copy; this one is closed whether or not the spawn worked.
  close(cmd.stderr_fd);
  if (!child) return Fail(child.error());
  child_ = std::move(*child);
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    // Looked at first in each pass, so a daemon that dies at start is reported at once with its
    // log, not after the full 15 seconds.
    if (auto exited = child_.TryWait()) {
      return Fail("daemon exited early (" + exited->Describe() + "): " + Log());
    }
    if (auto conn = Connect(socket()); conn) {
      // After a restart the log can already hold this line from the earlier run; then the
      // connection alone decides.
      if (Log().find("listening on") != std::string::npos) return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail("daemon did not start listening: " + Log());
}

RunResult Daemon::Stop() {
  // With no process running the result is a default one, so a status already taken by WaitExit is
  // not given again.
  if (!child_.running()) return {};
  kill(child_.pid(), SIGTERM);
  if (auto r = WaitExit(10s)) return *r;
  child_.Signal(SIGKILL);
  return child_.Wait();
}

// On a timeout the process is left running. A zero timeout returns nothing without looking at the
// process.
std::optional<RunResult> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (auto r = child_.TryWait()) return r;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

RunResult RunHost(const std::vector<std::string>& args, const std::vector<EnvEdit>& env,
                  const std::string& dir) {
  TempDir home;
  Command cmd{.path = HostBinary(), .args = args, .dir = dir};
  cmd.env = {{"HOME", home.path()}, {"XDG_STATE_HOME", std::nullopt}};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.timeout = std::chrono::milliseconds(30000);
  auto r = Run(Context::Background(), cmd);
  // A run that could not be carried out comes back as exit code -1 with the reason in err, so
  // callers have a single type to check.
  if (!r) return RunResult{.exit_code = -1, .err = r.error().text()};
  return *r;
}

static int CountDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // Tells a directory that cannot be opened, as when the process has gone, from an empty one,
  // which gives 0.
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// For the calling process itself the count includes the descriptor that opendir holds during the
// reading.
int CountOpenFds(pid_t pid) { return CountDir(Sprintf("/proc/%d/fd", pid)); }
int CountThreads(pid_t pid) { return CountDir(Sprintf("/proc/%d/task", pid)); }

}  // namespace tiderun::testing
