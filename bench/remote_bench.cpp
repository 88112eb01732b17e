// tiderun-remote's figures through the real daemon and the real relay, each
// beside a baseline measured in the same run on the same tmux server:
//  - keystroke to echo over 1,000 keystrokes (p50, p99): a paired device's
//    sealed input until its sealed echo is opened, against a control-mode
//    client's send-keys until the %output echo;
//  - output throughput delivered decrypted to the device, against a bare
//    "tmux -C attach" client reading the same flood.
// With --native the flood runs on the pane's alternate screen and the device
// watches it through a native view (the output of a tmux client attached to
// the session, in native packets), still against the bare control client.
//
// Usage: remote_bench [--native] [keystrokes] [flood megabytes]
//        (defaults: 1000, 10; 0 keystrokes skips the keystroke figures)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/measure.h"
#include "device/client.h"
#include "e2e/rig.h"
#include "device/watch.h"
#include "base/process.h"

namespace {

using namespace tiderun;
using namespace tiderun::device;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon's log, printed when the benchmark fails.
std::function<std::string()> daemon_log;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "remote_bench: %s\n", what.c_str());
  if (daemon_log) {
    std::string log = daemon_log();
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    std::fprintf(stderr, "the daemon's log ends:\n%s\n", log.c_str());
  }
  std::exit(1);
}

// Remembers whether a byte or a marker has been written since the last look.
class WatchDisplay : public Display {
 public:
  void Reset(int, int) override {}
  void Write(std::string_view bytes) override {
    total += bytes.size();
    tail.append(bytes);
    if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
  }
  std::string tail;
  size_t total = 0;
};

// A control-mode client on the same session, read line by line.
class ControlClient {
 public:
  ControlClient(const std::string& socket, const std::string& name) {
    Command command{.path = "/usr/bin/tmux",
                    .args = {"-u", "-S", socket, "-f", "/dev/null", "-C", "attach-session", "-t", "=" + name},
                    .env = {{"TMUX", ""}}};
    command.stdin_mode = Stdio::kPipe;
    command.stderr_mode = Stdio::kNull;
    auto child = Spawn(command);
    if (!child) Die(child.error().text());
    child_ = std::move(*child);
  }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    if (::write(child_.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("write");
  }
  // Reads until `needle` shows up in what arrives.
  bool ReadUntil(const std::string& needle) {
    char buf[65536];
    for (;;) {
      size_t pos = pending_.find(needle);
      if (pos != std::string::npos) {
        pending_.erase(0, pos + needle.size());
        return true;
      }
      if (pending_.size() > 1 << 20) pending_.erase(0, pending_.size() - needle.size());
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    child_.CloseStdin();
    child_.Wait();
  }

 private:
  Child child_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  bool native = argc > 1 && std::string(argv[1]) == "--native";
  if (native) {
    --argc;
    ++argv;
  }
  int keystrokes = argc > 1 ? std::atoi(argv[1]) : 1000;
  int megabytes = argc > 2 ? std::atoi(argv[2]) : 10;
  signal(SIGPIPE, SIG_IGN);
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  device::testing::Rig rig(TIDERUN_RELAY_BINARY, "");
  if (auto s = rig.Start({{"SHELL", "/bin/sh"}}); !s) Die(s.error().text());
  daemon_log = [&rig] { return rig.daemon().Log(); };
  auto config = rig.Pair("bench", {"viewer", "controller"});
  if (!config) Die(config.error().text());
  auto session = rig.CreateSession();
  if (!session) Die(session.error().text());
  auto [id, name] = *session;
  auto client = DeviceClient::Open(*config);
  if (!client) Die(client.error().text());
  DeviceClient& c = **client;
  WatchDisplay display;
  Watcher watcher(c, id, display);
  if (auto s = watcher.Start(100, 30); !s) Die(s.error().text());
  auto grant = c.Acquire(id, false);
  if (!grant) Die(grant.error().text());
  // `cat` echoes every key through the pane's terminal.
  if (auto s = c.Input(id, grant->lease_id, "stty -icanon -echo; cat\r"); !s) Die(s.error().text());
  std::this_thread::sleep_for(500ms);
  ControlClient control(rig.tmux_socket(), name);

  auto device_key = [&](int) {
    display.tail.clear();
    if (!c.PostInput(id, grant->lease_id, "k")) return false;
    auto deadline = Clock::now() + 5s;
    while (display.tail.find('k') == std::string::npos) {
      if (Clock::now() > deadline) return false;
      auto m = watcher.Step(5ms);
      if (!m) Die(m.error().text());
    }
    return true;
  };
  auto control_key = [&](int) {
    control.Send("send-keys -t =" + name + ": -l j");
    return control.ReadUntil("j\n");
  };
  // A request's round trip through the relay (one the host answers without
  // tmux), for scale.
  auto round_trip = [&](int) { return c.Call("terminal.unsubscribe", Json{{"subscriptionId", "none"}})
                                   .has_value(); };
  // The input request alone, until the host has handed the key to tmux.
  auto input_answered = [&](int) {
    display.tail.clear();
    if (!c.Input(id, grant->lease_id, "i")) return false;
    while (display.tail.find('i') == std::string::npos) {
      auto m = watcher.Step(5ms);
      if (!m) return false;
    }
    return true;
  };
  if (keystrokes > 0) {
    auto figures = bench::MeasureInterleaved(keystrokes, {device_key, control_key, round_trip, input_answered});
    if (auto r = c.Renew(id, grant->lease_id); r) *grant = *r;
    std::printf("keystroke to echo, %d keystrokes:\n", keystrokes);
    std::printf("  tiderun-remote (sealed, through the relay): p50 %.2f ms  p99 %.2f ms\n",
                figures[0].median_us / 1000, figures[0].p99_us / 1000);
    std::printf("  control-mode send-keys -> %%output:         p50 %.2f ms  p99 %.2f ms\n",
                figures[1].median_us / 1000, figures[1].p99_us / 1000);
    std::printf("  (a request's round trip through the relay:  p50 %.2f ms  p99 %.2f ms)\n",
                figures[2].median_us / 1000, figures[2].p99_us / 1000);
    std::printf("  (terminal.input answered, then its echo:    p50 %.2f ms  p99 %.2f ms)\n",
                figures[3].median_us / 1000, figures[3].p99_us / 1000);
    std::printf("  ratio p50 %.1fx  p99 %.1fx\n", figures[0].median_us / figures[1].median_us,
                figures[0].p99_us / figures[1].p99_us);
  }

  control.Close();

  // Throughput: end cat, then flood the pane.
  if (auto s = c.Input(id, grant->lease_id, "\x03stty icanon echo; clear\r"); !s) Die(s.error().text());
  std::this_thread::sleep_for(500ms);
  while (true) {
    auto m = watcher.Step(50ms);
    if (!m) Die(m.error().text());
    if (m->is_null()) break;
  }
  std::string flood = "yes " + std::string(99, 'a') + " | head -c " + std::to_string(megabytes * 1000000) +
                      "; echo FLOOD-$((1+1))-END";
  const std::string marker = "FLOOD-2-END";
  double device_s = 0, raw_s = 0;
  size_t delivered = 0;
  int redraws_before = watcher.redraws();
  int gaps_before = watcher.gaps();
  constexpr int kRounds = 3;
  // Native: the flood waits on the alternate screen for a key, so that the
  // device's view is native before it starts, and goes back after a key.
  std::string native_flood = "printf '\\033[?1049h'; read x; " + flood + "; read y; printf '\\033[?1049l'";
  watcher.UseNative(native);
  auto drain = [&] {
    while (true) {
      auto m = watcher.Step(50ms);
      if (!m) Die(m.error().text());
      if (m->is_null()) break;
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    if (native) {
      if (auto s = c.Input(id, grant->lease_id, native_flood + "\r"); !s) Die(s.error().text());
      for (int i = 0;; ++i) {
        auto alt = rig.Tmux({"display-message", "-p", "-t", "=" + name + ":", "#{alternate_on}"});
        if (alt && alt->rfind("1", 0) == 0) break;
        if (i > 500) Die("the pane did not reach the alternate screen");
        std::this_thread::sleep_for(10ms);
      }
      if (auto s = watcher.Redraw(); !s) Die(s.error().text());
      if (!watcher.native()) Die("no native view: " + watcher.fallback());
      drain();
    }
    display.tail.clear();
    size_t start_total = display.total;
    auto start = Clock::now();
    if (auto s = c.Input(id, grant->lease_id, native ? std::string("\r") : flood + "\r"); !s) {
      Die(s.error().text());
    }
    while (display.tail.find(marker) == std::string::npos) {
      auto m = watcher.Step(20ms);
      if (!m) Die(m.error().text());
      if (Clock::now() - start > 120s) Die("the flood did not reach the device");
    }
    device_s += std::chrono::duration<double>(Clock::now() - start).count();
    delivered += display.total - start_total;
    if (native) {
      if (!watcher.native()) Die("the native view was lost during the flood: " + watcher.fallback());
      if (auto s = c.Input(id, grant->lease_id, "\r"); !s) Die(s.error().text());
      for (int i = 0; watcher.native(); ++i) {
        if (i > 500) Die("the native view did not end with the alternate screen");
        auto m = watcher.Step(20ms);
        if (!m) Die(m.error().text());
      }
    }
    if (auto r = c.Renew(id, grant->lease_id); r) *grant = *r;
    std::this_thread::sleep_for(300ms);

    // The device steps aside while a bare control client reads the flood.
    if (auto s = watcher.Stop(); !s) Die(s.error().text());
    ControlClient raw(rig.tmux_socket(), name);
    std::this_thread::sleep_for(200ms);
    start = Clock::now();
    raw.Send("send-keys -t =" + name + ": -l '" + flood + "'");
    raw.Send("send-keys -t =" + name + ": Enter");
    if (!raw.ReadUntil(marker)) Die("control client ended");
    raw_s += std::chrono::duration<double>(Clock::now() - start).count();
    raw.Close();
    std::this_thread::sleep_for(300ms);
    if (auto s = watcher.Start(100, 30); !s) Die(s.error().text());
    while (true) {
      auto m = watcher.Step(50ms);
      if (!m) Die(m.error().text());
      if (m->is_null()) break;
    }
  }
  double mb = static_cast<double>(megabytes) * kRounds;
  std::printf("output throughput, %d MB flood x %d rounds%s:\n", megabytes, kRounds,
              native ? " (native view on the alternate screen)" : "");
  std::printf("  tiderun-remote (decrypted at the device): %.1f MB/s (%.1f MB delivered, %d redraws, %d gaps)\n",
              mb / device_s, static_cast<double>(delivered) / 1e6, watcher.redraws() - redraws_before,
              watcher.gaps() - gaps_before);
  std::printf("  bare tmux -C client:                      %.1f MB/s\n", mb / raw_s);
  std::printf("  ratio %.2f\n", raw_s / device_s);
  (void)c.Release(id, grant->lease_id);
  return 0;
}
