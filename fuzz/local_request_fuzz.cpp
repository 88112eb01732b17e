// The local API's request reader and method table: the bytes a client writes
// on the daemon's socket, served over a socket pair to a service whose every
// call fails, so only the reading, decoding and answering are exercised.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "fuzz/fuzz_support.h"
#include "host/api/server.h"

namespace {

using namespace tiderun;
using namespace tiderun::api;

Error Refused() { return Error("refused by the fuzz service"); }

class RefusingService : public LocalService {
 public:
  Result<model::Snapshot> Snapshot(const Context&) override { return std::unexpected(Refused()); }
  Result<model::CreateSessionResult> Create(const Context&) override {
    return std::unexpected(Refused());
  }
  Result<model::AttachResult> Reattach(const Context&, const std::string&) override {
    return std::unexpected(Refused());
  }
  Result<model::RenameResult> Rename(const Context&, const std::string&, const std::string&,
                                     uint64_t) override {
    return std::unexpected(Refused());
  }
  Result<model::StopResult> Stop(const Context&, const std::string&, bool) override {
    return std::unexpected(Refused());
  }
  Result<model::TerminalSession> FocusedSession(const Context&) override {
    return std::unexpected(Refused());
  }
  Result<model::StopResult> StopFocused(const Context&) override {
    return std::unexpected(Refused());
  }
  Status SetDefaultTerminal(const Context&, const std::string&) override {
    return std::unexpected(Refused());
  }
  void WatchAppProcess(const Context&, int) override {}
  Status HandleAgentReport(const Context&, const AgentReport&) override {
    return std::unexpected(Refused());
  }
  ApprovalOutcome ApprovalAwait(const Context&, const ApprovalRequest&) override {
    return {.decision = "", .error = Refused()};
  }
  Result<bool> AgentHooksStatus(const Context&) override { return std::unexpected(Refused()); }
  Status EnableAgentHooks(const Context&) override { return std::unexpected(Refused()); }
  Status DisableAgentHooks(const Context&) override { return std::unexpected(Refused()); }
  Result<bool> CodexHooksStatus(const Context&) override { return std::unexpected(Refused()); }
  Status EnableCodexHooks(const Context&) override { return std::unexpected(Refused()); }
  Status DisableCodexHooks(const Context&) override { return std::unexpected(Refused()); }
  Status RevokeControl(const Context&, const std::string&) override {
    return std::unexpected(Refused());
  }
  Result<Json> CreatePairingOffer(const Context&) override { return std::unexpected(Refused()); }
  Result<Json> PairingClaims(const Context&, const std::string&) override {
    return std::unexpected(Refused());
  }
  Status ConfirmPairing(const Context&, const PairingConfirmation&) override {
    return std::unexpected(Refused());
  }
  Result<Json> PairedDevices(const Context&) override { return std::unexpected(Refused()); }
  Status RevokeDevice(const Context&, const std::string&) override {
    return std::unexpected(Refused());
  }
};

// The client's reading end: one thread for the whole run, handed one socket
// per input, reads the answers until the server closes and then closes it.
// Starting a thread per input cost more than serving the input.
class Drain {
 public:
  Drain() : thread_([this] { Loop(); }) { thread_.detach(); }

  // Hands over `fd`.
  void Start(int fd) {
    MutexLock lock(mu_);
    fd_ = fd;
    changed_.NotifyAll();
  }
  // Returns once the socket handed over has been read to the end and closed.
  void Wait() {
    MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return fd_ < 0; });
  }

 private:
  void Loop() {
    char buf[65536];
    for (;;) {
      int fd;
      {
        MutexLock lock(mu_);
        changed_.Wait(lock, [&]() REQUIRES(mu_) { return fd_ >= 0; });
        fd = fd_;
      }
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
      MutexLock lock(mu_);
      fd_ = -1;
      changed_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar changed_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = [] {
    SetLogSink([](std::string_view) {});
    return new Server(std::make_shared<RefusingService>(),
                      ServerOptions{.shutdown = [] {},
                                    .request_deadline = std::chrono::seconds(5),
                                    .approval_deadline = std::chrono::seconds(5)});
  }();
  static Drain* drain = new Drain;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The whole input goes in before serving: an input (at most 64 KiB) fits
  // the socket's buffer. The answers are read while the server writes them.
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(fds[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  shutdown(fds[0], SHUT_WR);
  drain->Start(fds[0]);
  server->ServeStream(Context::Background(), fds[1]);
  drain->Wait();
  return 0;
}
