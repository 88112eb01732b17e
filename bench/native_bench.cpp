// Native transport figures, each beside a baseline measured in the same run
// on the same private tmux server:
//  - how fast a flood written by a full-screen program (on the alternate
//    screen) reaches a natively served viewer, against a bare "tmux -C
//    attach" client reading the same flood: megabytes of pane output per
//    second until the viewer has the end marker, and the bytes the native
//    client actually forwarded (tmux redraws the screen rather than
//    replaying every byte);
//  - the set-up time of a native subscription against a raw one;
//  - how soon a view ends once its program leaves the alternate screen.
//
// Usage: native_bench [flood megabytes]   (default: 10)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/process.h"
#include "host/stream/manager.h"
#include "host/tmux/client.h"
#include "proto/native.h"

namespace {

using namespace tiderun;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kName[] = "tr_bench";
constexpr char kTarget[] = "=tr_bench:";
constexpr char kMarker[] = "FLOOD-2-END";
const std::string kNonce(32, 'a');

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Keys(const tmux::Client& client, std::vector<std::string> keys) {
  keys.insert(keys.begin(), {"send-keys", "-t", kTarget});
  (void)client.Run(Context::Background(), keys);
}

std::string Display(const tmux::Client& client, const std::string& format) {
  auto out = client.Run(Context::Background(), {"display-message", "-p", "-t", kTarget, format});
  return out ? std::string(TrimSpace(*out)) : "";
}

// Starts the flood program: it takes the alternate screen and waits for a
// line; then it writes the flood and the end marker and waits for another
// line before it leaves the alternate screen.
void StartProgram(const tmux::Client& client, const std::string& script) {
  Keys(client, {"-l", "clear; " + script});
  Keys(client, {"Enter"});
  auto until = Clock::now() + 10s;
  while (Display(client, "#{alternate_on}") != "1") {
    if (Clock::now() > until) {
      std::fprintf(stderr, "the flood program did not take the alternate screen\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
}

// Answers the program's waits until it has left the alternate screen.
void EndProgram(const tmux::Client& client) {
  auto until = Clock::now() + 120s;
  while (Display(client, "#{alternate_on}") != "0" && Clock::now() < until) {
    Keys(client, {"Enter"});
    std::this_thread::sleep_for(500ms);
  }
}

// A bare control client: seconds from the trigger until it has read the
// marker.
double RawSeconds(const tmux::Client& client, const std::string& script) {
  StartProgram(client, script);
  Command command{.path = client.Path,
                  .args = {"-u", "-S", client.Socket, "-f", "/dev/null", "-C", "attach-session",
                           "-t", std::string("=") + kName},
                  .env = {{"TMUX", ""}}};
  command.stdin_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kNull;
  auto child = Spawn(command);
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(200ms);
  std::vector<char> buf(65536);
  std::string tail;
  auto start = Clock::now();
  Keys(client, {"Enter"});
  for (;;) {
    ssize_t n = read(child->stdout_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    tail.append(buf.data(), static_cast<size_t>(n));
    if (tail.find(kMarker) != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  double s = Seconds(Clock::now() - start);
  child->CloseStdin();
  child->Wait();
  EndProgram(client);
  return s;
}

struct NativeCounter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool gap = false;
  bool bad = false;
  uint64_t last = 0;
  size_t bytes = 0;
  std::string tail;
};

// A natively served viewer: seconds from the trigger until its packets carry
// the marker; `forwarded` receives the bytes the packets carried.
double NativeSeconds(stream::Manager& manager, const tmux::Client& client,
                     const std::string& script, size_t* forwarded) {
  StartProgram(client, script);
  auto counter = std::make_shared<NativeCounter>();
  auto result = manager.SubscribeReplacing(
      Context::Background(), "session", kName, "device",
      [counter](const model::Event& e) -> Status {
        std::lock_guard lock(counter->mu);
        if (e.type == "terminal.gap") {
          counter->gap = true;
          counter->cv.notify_all();
          return {};
        }
        auto packet = proto::ParseNativePacket(e.data);
        if (!packet || e.sequence != counter->last + 1) {
          counter->bad = true;
          counter->cv.notify_all();
          return {};
        }
        counter->last = e.sequence;
        counter->bytes += packet->data.size();
        counter->tail += packet->data;
        if (counter->tail.find(kMarker) != std::string::npos) {
          counter->done = true;
          counter->cv.notify_all();
        } else if (counter->tail.size() > 64) {
          counter->tail.erase(0, counter->tail.size() - 64);
        }
        return {};
      },
      80, 24, stream::kTransportNative, kNonce, "");
  if (!result || result->Transport != stream::kTransportNative) {
    std::fprintf(stderr, "native subscribe: %s\n",
                 result ? "served raw" : result.error().text().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(counter->mu);
    counter->bytes = 0;  // the first screen is not part of the flood
  }
  auto start = Clock::now();
  Keys(client, {"Enter"});
  double s;
  {
    std::unique_lock lock(counter->mu);
    if (!counter->cv.wait_for(lock, 120s,
                              [&] { return counter->done || counter->gap || counter->bad; })) {
      std::fprintf(stderr, "the flood did not reach the native viewer\n");
      std::exit(1);
    }
    if (!counter->done) {
      std::fprintf(stderr, "the native viewer was cut off (%s)\n",
                   counter->gap ? "gap" : "bad packet");
      std::exit(1);
    }
    s = Seconds(Clock::now() - start);
    *forwarded = counter->bytes;
  }
  manager.Unsubscribe("device", result->SubscriptionID);
  EndProgram(client);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 10;
  if (megabytes < 1) megabytes = 1;
  signal(SIGPIPE, SIG_IGN);
  SetLogSink([](std::string_view line) {
    if (line.find("native.invalidated") != std::string_view::npos ||
        line.find("native.cleanup") != std::string_view::npos) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  unsetenv("TIDERUN_ENABLE_NATIVE_TUI");
  TempDir dir;
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  auto tmux_path = LookPath("tmux");
  if (!tmux_path) {
    std::fprintf(stderr, "tmux not found on PATH\n");
    return 1;
  }
  tmux::Client client{*tmux_path, dir.Join("tmux/tiderun.sock")};
  if (auto created = client.NewDetachedAt(Context::Background(), kName, "/bin/sh", dir.path());
      !created) {
    std::fprintf(stderr, "create session: %s\n", created.error().text().c_str());
    return 1;
  }
  std::string script = dir.Join("flood.sh");
  if (auto written = WriteFileAtomic(
          script,
          "#!/bin/sh\n"
          "printf '\\033[?1049h\\033[H\\033[2Jready\\n'\n"
          "read x\n"
          "yes " + std::string(99, 'a') + " | head -c " + std::to_string(megabytes * 1000000) +
              "\n"
              "echo FLOOD-$((1+1))-END\n"
              "read y\n"
              "printf '\\033[?1049l'\n",
          0755);
      !written) {
    std::fprintf(stderr, "write script: %s\n", written.error().text().c_str());
    return 1;
  }
  // Takes the alternate screen and leaves it on the next line.
  std::string hold = dir.Join("hold.sh");
  if (auto written = WriteFileAtomic(
          hold, "#!/bin/sh\nprintf '\\033[?1049hholding'\nread x\nprintf '\\033[?1049l'\n", 0755);
      !written) {
    std::fprintf(stderr, "write script: %s\n", written.error().text().c_str());
    return 1;
  }
  stream::Manager manager(client.Path, client.Socket);
  manager.settle_wait = 0ms;

  constexpr int kRounds = 3;
  std::vector<double> raw, native;
  std::vector<size_t> forwarded;
  for (int round = 0; round < kRounds; ++round) {
    raw.push_back(RawSeconds(client, script));
    size_t bytes = 0;
    native.push_back(NativeSeconds(manager, client, script, &bytes));
    forwarded.push_back(bytes);
  }
  auto median = [](auto v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mb = megabytes * 1.0;
  double raw_rate = mb / median(raw), native_rate = mb / median(native);
  std::printf("flood on the alternate screen, %d MB (100-column lines), median of %d rounds\n",
              megabytes, kRounds);
  std::printf("  %-40s %7.2f MB/s of pane output\n", "bare tmux -C client (baseline)", raw_rate);
  std::printf("  %-40s %7.2f MB/s of pane output   ratio %.2f\n", "native viewer's publisher",
              native_rate, native_rate / raw_rate);
  std::printf("  %-40s %7.2f MB forwarded (%.1f%% of the pane output)\n",
              "native client's redraws", median(forwarded) / 1e6,
              100.0 * static_cast<double>(median(forwarded)) / (mb * 1e6));

  // Set-up time: a raw subscription (resize, settle, snapshot) against a
  // native one (resize, probe, mirror session, client), with the program on
  // the alternate screen.
  StartProgram(client, script);
  const Context ctx = Context::Background();
  auto figures = bench::MeasureInterleaved(
      20, {
              [&](int) {
                auto sub = manager.Subscribe(ctx, "session", kName, "device-raw",
                                             [](const model::Event&) { return Status(); }, 80, 24);
                if (!sub) {
                  std::fprintf(stderr, "raw subscribe: %s\n", sub.error().text().c_str());
                  return false;
                }
                manager.Unsubscribe("device-raw", sub->SubscriptionID);
                return true;
              },
              [&](int) {
                auto sub = manager.SubscribeReplacing(
                    ctx, "session", kName, "device-native",
                    [](const model::Event&) { return Status(); }, 80, 24,
                    stream::kTransportNative, kNonce, "");
                if (sub) manager.Unsubscribe("device-native", sub->SubscriptionID);
                return sub && sub->Transport == stream::kTransportNative;
              },
          });
  std::printf("subscription set-up with the program on the alternate screen, 20 rounds\n");
  std::printf("  %-40s median %8.1f us   p99 %8.1f us\n", "raw subscription (baseline)",
              figures[0].median_us, figures[0].p99_us);
  std::printf("  %-40s median %8.1f us   p99 %8.1f us   ratio %.2f\n", "native subscription",
              figures[1].median_us, figures[1].p99_us,
              figures[1].median_us / figures[0].median_us);
  EndProgram(client);

  // How soon a view ends once the program leaves the alternate screen (the
  // pane is probed every 100 ms), from the key that ends it to the gap
  // event; the baseline is the key's own delivery, until tmux reports the
  // normal screen.
  std::vector<double> gap_ms, key_ms;
  for (int round = 0; round < 10; ++round) {
    StartProgram(client, hold);
    auto ended = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto gap_at = std::make_shared<std::optional<Clock::time_point>>();
    auto sub = manager.SubscribeReplacing(
        ctx, "session", kName, "device-gap",
        [ended, gap_at](const model::Event& e) -> Status {
          if (e.type == "terminal.gap") {
            std::lock_guard lock(ended->first);
            *gap_at = Clock::now();
            ended->second.notify_all();
          }
          return {};
        },
        80, 24, stream::kTransportNative, kNonce, "");
    if (!sub || sub->Transport != stream::kTransportNative) {
      std::fprintf(stderr, "native subscribe for the gap round failed\n");
      return 1;
    }
    std::this_thread::sleep_for(300ms);
    auto start = Clock::now();
    Keys(client, {"Enter"});
    while (Display(client, "#{alternate_on}") != "0") std::this_thread::sleep_for(1ms);
    key_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    {
      std::unique_lock lock(ended->first);
      if (!ended->second.wait_for(lock, 10s, [&] { return gap_at->has_value(); })) {
        std::fprintf(stderr, "no gap after leaving the alternate screen\n");
        return 1;
      }
      gap_ms.push_back(std::chrono::duration<double, std::milli>(**gap_at - start).count());
    }
    manager.Unsubscribe("device-gap", sub->SubscriptionID);
  }
  std::printf("leaving the alternate screen, 10 rounds\n");
  std::printf("  %-40s median %8.1f ms   max %8.1f ms\n", "key until tmux shows it (baseline)",
              median(key_ms), *std::max_element(key_ms.begin(), key_ms.end()));
  std::printf("  %-40s median %8.1f ms   max %8.1f ms\n", "key until the gap event",
              median(gap_ms), *std::max_element(gap_ms.begin(), gap_ms.end()));

  manager.Close();
  (void)client.Run(ctx, {"kill-server"});
  return 0;
}
