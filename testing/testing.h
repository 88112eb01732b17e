// Helpers for tests that drive the real daemon binary over its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

namespace tiderun::testing {

using namespace std::chrono_literals;

// The daemon binary under test (set by the build).
std::string HostBinary();

// A connected Unix-domain stream socket. Closes on destruction.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
  }
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data);
  // The next line without its line feed; nothing on close or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5000ms);
  // True when the peer closed the connection (reads give end of file) within
  // the time.
  bool WaitClosed(std::chrono::milliseconds timeout = 5000ms);
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

Result<Conn> Connect(const std::string& socket_path);

// Sends one request line and reads one response, each on a new connection.
Result<Json> Call(const std::string& socket_path, const Json& request);
Result<Json> CallMethod(const std::string& socket_path, const std::string& method,
                        std::optional<Json> params = std::nullopt);

// A daemon started in a private state root and home directory; stopped with
// SIGTERM (then SIGKILL) when destroyed.
class Daemon {
 public:
  struct Options {
    std::string root;  // state root; a fresh directory under the home when empty
    std::vector<EnvEdit> env;
    std::vector<std::string> args;
  };
  explicit Daemon(Options options);
  ~Daemon();

  // Starts the binary and waits until its socket answers (or it exits).
  [[nodiscard]] Status Start();
  // Sends SIGTERM and waits for the exit status.
  RunResult Stop();
  // Waits for the process to exit by itself.
  std::optional<RunResult> WaitExit(std::chrono::milliseconds timeout);

  pid_t pid() const { return child_.pid(); }
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_.path(); }
  std::string socket() const { return JoinPath(root_, "tiderun.sock"); }
  // Everything the daemon wrote to standard error so far.
  std::string Log();

 private:
  TempDir home_;
  TempDir log_dir_;
  std::string root_;
  Options options_;
  Child child_;
  std::string log_path_;
};

// Runs the daemon binary to completion with `args` under a private home.
RunResult RunHost(const std::vector<std::string>& args, const std::vector<EnvEdit>& env,
                  const std::string& dir = "");

// Open descriptors of a process, read from /proc.
int CountOpenFds(pid_t pid);
// Threads of a process, read from /proc.
int CountThreads(pid_t pid);

}  // namespace tiderun::testing
