#include "host/stream/control_client.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "host/tmux/gate.h"
#include "proto/state_root.h"

namespace tiderun::stream {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReapLimit = 3s;

bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status ControlClient::Start(const std::string& binary, const std::string& socket,
                            const std::string& name) {
  std::vector<std::string> args = proto::TmuxServerArgs(socket);
  args.insert(args.end(), {"-C", "attach-session", "-t", "=" + name});
  Command command{.path = binary, .args = std::move(args), .env = {{"TMUX", ""}}};
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  // Held until tmux answers the attach (EndAttach) or the client leaves first.
  tmux::ControlGate::Shared().BeginAttach();
  auto child = Spawn(command);
  if (!child) {
    tmux::ControlGate::Shared().EndAttach();
    return FailWrap("start tmux control mode", child.error());
  }
  {
    MutexLock lock(gate_mu_);
    attach_open_ = true;
  }
  child_ = std::move(*child);
  MutexLock lock(write_mu_);
  command_fd_ = child_.stdin_fd();
  return {};
}

void ControlClient::StartForTesting(int command_fd) {
  {
    MutexLock lock(write_mu_);
    command_fd_ = command_fd;  // closing the empty child closes nothing
  }
  MutexLock lock(gate_mu_);
  reaped_ = true;
}

bool ControlClient::Write(std::string_view line, int* err) {
  MutexLock lock(write_mu_);
  if (stdin_closed_ || command_fd_ < 0) {
    *err = EPIPE;
    return false;
  }
  return WriteAll(command_fd_, line, *err);
}

void ControlClient::EndAttach() {
  {
    MutexLock lock(gate_mu_);
    if (!attach_open_) return;
    attach_open_ = false;
  }
  tmux::ControlGate::Shared().EndAttach();
}

void ControlClient::Leave() {
  // tmux tells every control client that this one left: not while another
  // is attaching. The change is over once the reader has reaped tmux.
  EndAttach();
  tmux::ControlGate::Shared().BeginChange();
  bool reaped;
  {
    MutexLock lock(gate_mu_);
    reaped = reaped_;
    change_open_ = !reaped;
  }
  if (reaped) tmux::ControlGate::Shared().EndChange();
  Stop();
}

void ControlClient::Reap() {
  // Leave has killed the client (Stop). Its output is drained until tmux
  // has let go of it too (the server holds the other copy of the pipe and
  // closes it as it drops the client), so it can never stall on a full pipe
  // and its input is closed only once nothing reads it.
  const int out_fd = child_.stdout_fd();
  // A server that never lets go is given up on after the limit.
  auto until = Clock::now() + kReapLimit;
  bool out_open = out_fd >= 0;
  char sink[4096];
  for (;;) {
    bool running;
    {
      MutexLock lock(child_mu_);
      if (child_.running()) (void)child_.TryWait();
      running = child_.running();
    }
    if (!running && (!out_open || Clock::now() >= until)) break;
    pollfd fd{out_fd, POLLIN, 0};
    if (out_open && poll(&fd, 1, 20) > 0) {
      if (read(out_fd, sink, sizeof sink) <= 0) out_open = false;
    } else if (!out_open) {
      usleep(5000);
    }
  }
  CloseCommandInput();
  // tmux has handled the leaving by now; a viewer starting a fresh stream
  // meanwhile no longer waits.
  bool change_open;
  {
    MutexLock lock(gate_mu_);
    reaped_ = true;
    change_open = std::exchange(change_open_, false);
  }
  if (change_open) tmux::ControlGate::Shared().EndChange();
}

void ControlClient::ReleaseGate() {
  bool attach_open, change_open;
  {
    MutexLock lock(gate_mu_);
    attach_open = std::exchange(attach_open_, false);
    change_open = std::exchange(change_open_, false);
  }
  if (attach_open) tmux::ControlGate::Shared().EndAttach();
  if (change_open) tmux::ControlGate::Shared().EndChange();
}

void ControlClient::Stop() {
  // A control client whose input ends is left to finish by tmux 3.3a, which
  // then drops the pane output it has not yet queued but keeps what it has:
  // when both happen in one turn of its loop, the server gives up on the
  // queued output it can no longer find ("not enough data") and exits,
  // ending every session. A client that is killed is dropped at once with
  // all its output, so that is how a stream lets go of tmux; Reap closes
  // its input afterwards.
  {
    MutexLock lock(child_mu_);
    if (child_.running()) {
      child_.Signal(SIGKILL);
      return;
    }
  }
  CloseCommandInput();
}

void ControlClient::CloseCommandInput() {
  MutexLock lock(write_mu_);
  if (stdin_closed_) return;
  stdin_closed_ = true;
  child_.CloseStdin();
}

}  // namespace tiderun::stream
