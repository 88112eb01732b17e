/*
 * Registers a host with one short run of the relay program, keeps the token it prints, then
 * launches a second, long-running child that serves. Serve learns the port from that child's first
 * output, so url() is usable only after a successful Start. Restart passes the same port back in,
 * which keeps an earlier URL valid.
 */
#include "e2e/relay_process.h"

#include <signal.h>
#include <unistd.h>

#include "base/strings.h"

namespace tiderun::relay::testing {

using namespace std::chrono_literals;

RelayProcess::~RelayProcess() {
  if (child_.pid() > 0) {
    child_.Signal(SIGTERM);
    (void)child_.Wait();
  }
}

std::string RelayProcess::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/host"; }

Status RelayProcess::Start() {
  std::string data = dir_.Join("data");
  auto added = Run(Context::Background(),
                   Command{.path = binary_, .args = {"host", "add", host_name_, "--data-dir", data}, .timeout = 20s});
  if (!added) return Fail(added.error());
  if (!added->Success()) return Fail("host add: " + added->Describe() + ": " + added->err);
  for (const auto& line : SplitLines(added->out)) {
    // Cuts at the first '=', so a token that itself contains '=' stays whole.
    if (StartsWith(line, "TIDERUN_RELAY_HOST_TOKEN=")) token_ = line.substr(line.find('=') + 1);
  }
  if (token_.empty()) return Fail("host add printed no token: " + added->out);
  // Port 0 lets the system pick a free port.
  return Serve("127.0.0.1:0");
}

void RelayProcess::Stop(int signo) {
  if (child_.pid() > 0) {
    child_.Signal(signo);
    (void)child_.Wait();
  }
}

Status RelayProcess::Restart() {
  Stop();
  return Serve("127.0.0.1:" + std::to_string(port_));
}

Status RelayProcess::Serve(const std::string& listen) {
  std::string data = dir_.Join("data");
  // The relay's log goes nowhere: a pipe nobody reads would stall it.
  auto child = Spawn(Command{.path = binary_,
                             .args = {"serve", "--listen", listen, "--data-dir", data},
                             .stderr_mode = Stdio::kNull});
  if (!child) return Fail(child.error());
  // Stored before the port is known, so the destructor still stops a child whose output is
  // rejected below.
  child_ = std::move(*child);
  std::string out;
  char buf[256];
  // One read may bring only part of the line.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return Fail("relay printed no port: " + out);
    out.append(buf, static_cast<size_t>(n));
  }
  if (!StartsWith(out, "listening on port ")) return Fail("unexpected relay output: " + out);
  // The prefix is 18 characters: "listening on port 4321" gives 4321, and stoi stops at the
  // newline.
  port_ = std::stoi(out.substr(18));
  return {};
}

}  // namespace tiderun::relay::testing
