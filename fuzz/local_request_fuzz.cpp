// The local API's request reader and method table: the bytes a client writes
// on the daemon's socket, served over a socket pair to a service whose every
// call fails, so only the reading, decoding and answering are exercised.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "host/api/server.h"
#include "host/core/log.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = [] {
    SetLogSink([](std::string_view) {});
    return new Server(std::make_shared<RefusingService>(),
                      ServerOptions{.shutdown = [] {},
                                    .request_deadline = std::chrono::seconds(5),
                                    .approval_deadline = std::chrono::seconds(5)});
  }();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The client: writes the input, then reads answers until the server closes.
  std::thread client([fd = fds[0], data, size] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  });
  server->ServeStream(Context::Background(), fds[1]);
  client.join();
  return 0;
}
