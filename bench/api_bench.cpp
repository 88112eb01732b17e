// Local API round trips against the real daemon: state.get and an unknown
// method, with 1 and 8 concurrent clients, one request per connection as the
// app sends them. Beside each figure, the same clients against a bare Unix
// socket echo server in this process: the floor that connect, write, read and
// close cost on this machine. Also the daemon's resident memory at idle and
// after the run.
//
//   build/bench/api_bench [requests-per-client-count]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace tiderun {
namespace {

using Clock = std::chrono::steady_clock;

long RssKiB(pid_t pid) {
  std::ifstream status(Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Figures {
  double per_second;
  double p50_ms;
  double p99_ms;
};

// `clients` threads each make `each` round trips of `line` on new connections.
Figures Measure(const std::string& socket, const std::string& line, int clients, int each) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(each);
      for (int i = 0; i < each; ++i) {
        auto t0 = Clock::now();
        auto conn = testing::Connect(socket);
        if (!conn || !conn->Send(line) || !conn->ReadLine()) {
          failures++;
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures.load());
  if (all.empty()) return {0, 0, 0};
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2],
          all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// Reads a line and writes one back, one connection at a time per thread.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    (void)!bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)!listen(fd_, 128);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          ssize_t n = read(c, buf, sizeof buf);
          if (n > 0) (void)!write(c, "{\"version\":1}\n", 14);
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

int Main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  testing::Daemon daemon({});
  if (auto st = daemon.Start(); !st) {
    std::fprintf(stderr, "start daemon: %s\n", st.error().text().c_str());
    return 1;
  }
  TempDir dir;
  EchoServer echo(dir.Join("echo.sock"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = RssKiB(daemon.pid());

  const std::string state = R"({"version":1,"id":"b","method":"state.get"})" "\n";
  const std::string unknown = R"({"version":1,"id":"b","method":"no.such"})" "\n";
  std::printf("%-10s %7s %12s %9s %9s %14s %9s %9s\n", "method", "clients", "req/s", "p50 ms",
              "p99 ms", "floor req/s", "p50 x", "p99 x");
  for (const auto& [name, line] : {std::pair{"state.get", state}, std::pair{"unknown", unknown}}) {
    for (int clients : {1, 8}) {
      Figures host = Measure(daemon.socket(), line, clients, total / clients);
      Figures floor = Measure(dir.Join("echo.sock"), line, clients, total / clients);
      std::printf("%-10s %7d %12.0f %9.3f %9.3f %14.0f %9.2f %9.2f\n", name, clients,
                  host.per_second, host.p50_ms, host.p99_ms, floor.per_second,
                  host.p50_ms / floor.p50_ms, host.p99_ms / floor.p99_ms);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = RssKiB(daemon.pid());
  std::printf("daemon resident memory: idle %ld KiB, after %d requests %ld KiB\n", idle, total * 4,
              after);
  daemon.Stop();
  return 0;
}

}  // namespace
}  // namespace tiderun

int main(int argc, char** argv) { return tiderun::Main(argc, argv); }
