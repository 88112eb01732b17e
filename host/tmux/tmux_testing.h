// Test helpers of the tmux layer: a recording fake runner, a private tmux
// server per test, terminal clients on pseudo-terminals, small scripts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "host/tmux/client.h"
#include "testing/env.h"
#include "testing/wait.h"

namespace tiderun::tmux::testing {

// Records every command and answers with `answer` (exit 0, no output unless
// set). Proves that a refused call ran nothing.
class FakeRunner : public CommandRunner {
 public:
  std::function<RunResult(const Command&)> answer = [](const Command&) {
    RunResult r;
    r.exit_code = 0;
    return r;
  };
  std::vector<Command> commands;

  Result<RunResult> Run(const Context&, const Command& command) override {
    std::lock_guard lock(mu_);
    commands.push_back(command);
    return answer(command);
  }

 private:
  std::mutex mu_;
};

inline void WriteExecutable(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteFileAtomic(path, text, 0755).has_value()) << path;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The old name of tiderun::testing::WaitFor, still used by the stream tests.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return tiderun::testing::WaitFor(done, limit);
}

inline std::string SystemTmux() {
  auto found = LookPath("tmux", "/usr/bin:/bin:/usr/local/bin");
  return found ? *found : "/usr/bin/tmux";
}

// A private tmux server for one test: its socket lives in a fresh temporary
// directory, HOME points at another, and the server is killed afterwards.
class PrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    client_ = Client{SystemTmux(), dir_.Join("tmux/tiderun.sock")};
  }
  void TearDown() override {
    (void)client_.Run(Context::Background(), {"kill-server"});
    env_.Restore();
  }

  // A session named `name` running `program` (given "-l" as its argument).
  void StartSession(const std::string& name, const std::string& program = "/bin/sh") {
    auto created = client_.NewDetachedAt(Context::Background(), name, program, dir_.path());
    ASSERT_TRUE(created.has_value()) << created.error().text();
  }

  struct Recorder {
    std::string script;  // the program to run in the session
    std::string output;  // where it copies its input
  };
  // A script that prints `setup` (printf syntax), puts the terminal into raw
  // mode and copies every input byte to a file.
  Recorder InputRecorder(const std::string& setup) {
    std::string out = dir_.Join("input-" + std::to_string(++scripts_));
    std::string script = dir_.Join("recorder-" + std::to_string(scripts_) + ".sh");
    WriteExecutable(
        script, "#!/bin/sh\nprintf '" + setup + "'\nstty raw -echo\nexec cat > '" + out + "'\n");
    return {script, out};
  }

  std::string ReadOutput(const std::string& path) {
    auto data = ReadFile(path);
    return data ? *data : "";
  }

  std::string Display(const std::string& target, const std::string& format) {
    auto out = client_.Run(Context::Background(), {"display-message", "-p", "-t", target, format});
    EXPECT_TRUE(out.has_value()) << out.error().text();
    return out ? std::string(out->substr(0, out->find_last_not_of('\n') + 1)) : "";
  }

  TempDir dir_;
  TempDir home_;
  Client client_;
  // HOME, and whatever else a test changes through it, until TearDown.
  tiderun::testing::ScopedEnv env_;
  int scripts_ = 0;
};

// An ordinary tmux client attached to a session on its own pseudo-terminal of
// the given size, as a terminal window would hold one. Detaches (is killed)
// on destruction.
class PtyClient {
 public:
  PtyClient(const Client& client, const std::string& name, int cols, int rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    tty_ = ptsname(master_);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
    int slave = open(tty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Command command{
        .path = client.Path,
        .args = {"-u", "-S", client.Socket, "-f", "/dev/null", "attach-session", "-t", "=" + name},
        .env = {{"TMUX", std::nullopt}, {"TERM", "xterm"}}};
    command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::kFd;
    command.stdin_fd = command.stdout_fd = command.stderr_fd = slave;
    command.new_session = true;
    auto child = Spawn(command);
    close(slave);
    if (child) child_ = std::move(*child);
    // The client draws the screen; keep reading so it never blocks on a full
    // terminal buffer.
    drain_ = std::thread([fd = master_] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~PtyClient() {
    // Once the client is gone nothing holds the terminal open, so the reader
    // sees the end and returns.
    child_.Signal(SIGKILL);
    child_.Wait();
    drain_.join();
    close(master_);
  }
  const std::string& tty() const { return tty_; }

 private:
  int master_ = -1;
  std::string tty_;
  Child child_;
  std::thread drain_;
};

// A control-mode client of the session (as the streaming subsystem holds),
// kept attached until destruction.
class ControlClient {
 public:
  ControlClient(const Client& client, const std::string& name) {
    Command command{.path = client.Path,
                    .args = {"-u", "-S", client.Socket, "-f", "/dev/null", "-C", "attach-session",
                             "-t", "=" + name},
                    .env = {{"TMUX", std::nullopt}}};
    command.stdin_mode = Stdio::kPipe;
    command.stdout_mode = Stdio::kPipe;
    command.stderr_mode = Stdio::kNull;
    auto child = Spawn(command);
    if (child) child_ = std::move(*child);
    drain_ = std::thread([fd = child_.stdout_fd()] {
      char buf[4096];
      while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~ControlClient() {
    child_.Signal(SIGKILL);
    child_.Wait();
    drain_.join();
  }

 private:
  Child child_;
  std::thread drain_;
};

}  // namespace tiderun::tmux::testing
