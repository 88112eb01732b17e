// Child processes, always by absolute path with an argument list: nothing the
// daemon runs ever passes through a shell.
//
// Run() starts a command, feeds it optional input, captures its output
// (separately or combined) and waits, killing it when its time-out passes or
// its context ends. Spawn() starts a long-lived child whose descriptors the
// caller reads and writes itself (control-mode clients, attaches on a
// pseudo-terminal).
//
// Children start in their own process group, with the signal dispositions the
// daemon changed (SIGPIPE, SIGINT, SIGTERM) reset to default and no descriptor
// but their three standard ones.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tiderun {

// One change to the environment the child inherits from the daemon.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;  // nullopt removes the variable
};

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe the caller reads or writes (Spawn only; Run always pipes)
  kInherit,  // the daemon's own descriptor
  kFd,       // the descriptor given in the matching *_fd member
};

struct Command {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // arguments after argv[0]
  std::vector<EnvEdit> env;       // applied on top of the daemon's environment
  std::string dir;                // working directory; empty keeps the daemon's

  // Run: text written to standard input, then closed. Without it the child
  // reads /dev/null.
  std::optional<std::string> input;
  // Run: standard error goes into `out` too, interleaved as written.
  bool combine_output = false;
  // Run: the child is killed (its whole process group) after this long; zero
  // means only the context limits it.
  std::chrono::milliseconds timeout{0};

  // Spawn: where the three standard descriptors come from.
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Spawn: start a new session (setsid) instead of only a process group.
  bool new_session = false;
  // Spawn: a terminal device the child opens, in a new session, as its three
  // standard descriptors, which makes it the session's controlling terminal
  // (the Stdio modes are then ignored).
  std::string controlling_tty;
};

struct RunResult {
  int exit_code = -1;    // the exit status, or -1 when a signal ended the child
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;  // killed because the time-out passed or the context ended
  std::string out;
  std::string err;

  bool Success() const { return exit_code == 0 && !timed_out; }
  // "exit status 1", "signal: killed".
  std::string Describe() const;
};

// Starts `command`, waits for it and returns what it did. Fails only when it
// cannot be started ("start /path: cause"); a non-zero exit, a signal or a
// time-out are reported in the result.
[[nodiscard]] Result<RunResult> Run(const Context& ctx, const Command& command);

// Runs commands. Abstract so callers that drive desktop tools can be tested
// with a fake that records commands and answers them.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual Result<RunResult> Run(const Context& ctx, const Command& command) = 0;
};

// The real runner.
class SystemRunner : public CommandRunner {
 public:
  Result<RunResult> Run(const Context& ctx, const Command& command) override;
};

// A started child. Owns its pipe descriptors and closes them on destruction; a
// child still running at destruction is killed (SIGKILL to its group) and
// reaped, so none outlives its owner by accident.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();

  // Sends `signo` to the child's process group.
  void Signal(int signo) const;
  // Waits for the child to end and returns its status. Blocks.
  RunResult Wait();
  // Reaps the child if it has ended; returns its status then.
  std::optional<RunResult> TryWait();
  bool running() const { return pid_ > 0 && !reaped_; }
  // Forgets the child without signalling it (its pipes are still closed), for
  // a process that is meant to outlive its owner.
  void Release();

 private:
  friend Result<Child> Spawn(const Command& command);
  void Reset();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

[[nodiscard]] Result<Child> Spawn(const Command& command);

// Looks `name` up on the search path (PATH, or `path_env` when given). Returns
// the absolute path of the first executable regular file, or nothing.
std::optional<std::string> LookPath(const std::string& name,
                                    std::optional<std::string> path_env = std::nullopt);

}  // namespace tiderun
