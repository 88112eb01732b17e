// Terminal streaming figures, each beside a baseline measured in the same run
// on the same private tmux server:
//  - output throughput delivered to one subscriber's publisher, and to each
//    of 10 subscribers of one stream, against a bare "tmux -C attach" client
//    reading the same flood (goals: 0.9 and 0.8 of the bare client);
//  - a snapshot of a pane with 2000 lines of history against a bare
//    "capture-pane" of the same pane (goal: at most 1.5 times);
//  - resident memory per idle stream and per subscriber.
//
// Usage: stream_bench [flood megabytes]   (default: 10)
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "host/stream/manager.h"
#include "host/tmux/client.h"

namespace {

using namespace tiderun;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Types floods of text into the shell of one tmux session and times how long different readers
// take to see the end of them. RawSeconds reads a control client's pipe itself, while
// StreamSeconds subscribes callbacks to a stream::Manager and waits on a shared Counter; both stop
// at the same marker. The rounds share one pane, so they run one after another and each begins
// with Clear. main turns the times into rates, compares snapshots with capture-pane, then closes
// the first manager and measures memory growth with a second one.
constexpr char kName[] = "tr_bench";
// The typed command contains FLOOD-$((1+1))-END, so its echo in the pane does not match; the
// shell's arithmetic produces this text once the flood is over.
constexpr char kMarker[] = "FLOOD-2-END";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The second field of statm counts resident pages. With 4096-byte pages the factor is 4, so 1000
// pages give 4000 KiB.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Each line is 99 letters and a newline, 100 bytes, so 10 megabytes end after exactly 100000 whole
// lines and the marker starts on a line of its own. The text goes with -l so tmux takes it
// literally; Enter needs a second call without -l to be read as a key name.
void StartFlood(const tmux::Client& client, int megabytes) {
  std::string command = "yes " + std::string(99, 'a') + " | head -c " +
                        std::to_string(megabytes * 1000000) + "; echo FLOOD-$((1+1))-END";
  (void)client.Run(Context::Background(), {"send-keys", "-t", "=tr_bench:", "-l", command});
  (void)client.Run(Context::Background(), {"send-keys", "-t", "=tr_bench:", "Enter"});
}

void Clear(const tmux::Client& client) {
  (void)client.Run(Context::Background(), {"send-keys", "-t", "=tr_bench:", "clear", "Enter"});
  (void)client.Run(Context::Background(), {"clear-history", "-t", "=tr_bench:"});
  // send-keys returns without waiting for the shell to run what was typed, so the pause keeps the
  // redraw out of the next timed flood.
  std::this_thread::sleep_for(300ms);
}

// A bare control client that only looks for the end marker in what it reads.
double RawSeconds(const tmux::Client& client, int megabytes) {
  // The config file is /dev/null so no user settings apply, and TMUX is emptied because tmux
  // refuses to attach from inside another session.
  Command command{.path = client.Path,
                  .args = {"-u", "-S", client.Socket, "-f", "/dev/null", "-C", "attach-session",
                           "-t", std::string("=") + kName},
                  .env = {{"TMUX", ""}}};
  // A control client exits at the end of its standard input, so the pipe stays open for the whole
  // measurement.
  command.stdin_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kNull;
  auto child = Spawn(command);
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
    std::exit(1);
  }
  // Gives the client time to attach before the clock starts, so its startup is not counted.
  std::this_thread::sleep_for(200ms);
  std::vector<char> buf(65536);
  // Keeps the last 64 bytes between reads. The marker has 11 characters, so one split across two
  // reads is still found.
  std::string tail;
  auto start = Clock::now();
  StartFlood(client, megabytes);
  for (;;) {
    ssize_t n = read(child->stdout_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    tail.append(buf.data(), static_cast<size_t>(n));
    if (tail.find(kMarker) != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  double s = Seconds(Clock::now() - start);
  // Closing the pipe is what makes the client exit; waiting first would block.
  child->CloseStdin();
  child->Wait();
  return s;
}

// Subscribers that count bytes and note when they saw the marker.
struct Counter {
  // Held by the callbacks while they change the counts and tails, and by the waiting thread while
  // it checks the counts.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int dropped = 0;  // subscribers cut off with a gap event
  // One entry per subscriber, indexed by the number its callback captured.
  std::vector<std::string> tails;
  std::vector<size_t> bytes;
};

// Seconds until every subscriber that was not cut off saw the end of the
// flood; `dropped` counts the ones cut off (a full queue).
double StreamSeconds(stream::Manager& manager, const tmux::Client& client, int megabytes,
                     int subscribers, int* dropped) {
  // Shared with every callback, so the counter stays alive for as long as a callback does, even
  // past the return of this function.
  auto counter = std::make_shared<Counter>();
  counter->tails.resize(static_cast<size_t>(subscribers));
  counter->bytes.resize(static_cast<size_t>(subscribers));
  std::vector<std::string> ids;
  for (int i = 0; i < subscribers; ++i) {
    auto result = manager.Subscribe(
        Context::Background(), "session", kName, "device-" + std::to_string(i),
        [counter, i](const model::Event& e) -> Status {
          std::lock_guard lock(counter->mu);
          // A cut-off subscriber will not see the marker, so the gap counts towards the end of the
          // wait.
          if (e.type == "terminal.gap") {
            ++counter->dropped;
            counter->cv.notify_all();
            return {};
          }
          auto& tail = counter->tails[static_cast<size_t>(i)];
          counter->bytes[static_cast<size_t>(i)] += e.data.size();
          tail += e.data;
          // The tail is emptied after a match so that later output cannot count the same marker
          // twice.
          if (tail.find(kMarker) != std::string::npos) {
            ++counter->done;
            tail.clear();
            counter->cv.notify_all();
          } else if (tail.size() > 64) {
            tail.erase(0, tail.size() - 64);
          }
          return {};
        },
        80, 24);
    if (!result) {
      std::fprintf(stderr, "subscribe: %s\n", result.error().text().c_str());
      std::exit(1);
    }
    ids.push_back(result->SubscriptionID);
  }
  // The clock starts after all subscriptions are in place, so their setup is not timed.
  auto start = Clock::now();
  StartFlood(client, megabytes);
  double s;
  {
    std::unique_lock lock(counter->mu);
    // With 10 subscribers and 2 cut off, 8 markers end the wait. The time taken is therefore that
    // of the slowest one.
    if (!counter->cv.wait_for(lock, 60s, [&] {
          return counter->done + counter->dropped == subscribers;
        })) {
      std::fprintf(stderr, "flood did not end (%d of %d subscribers saw it end)\n", counter->done,
                   subscribers);
      std::exit(1);
    }
    s = Seconds(Clock::now() - start);
    *dropped += counter->dropped;
  }
  for (int i = 0; i < subscribers; ++i) {
    // Removes this round's subscriptions before the next round reuses the same device names.
    manager.Unsubscribe("device-" + std::to_string(i), ids[static_cast<size_t>(i)]);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 10;
  // atoi gives 0 for text that is not a number, which becomes 1 here.
  if (megabytes < 1) megabytes = 1;
  // Writing to a child that has exited then fails with an error instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // Only the lines that explain a failed round: dropped viewers and ended
  // streams.
  SetLogSink([](std::string_view line) {
    if (line.find("output.gap") != std::string_view::npos ||
        line.find("stream.end") != std::string_view::npos) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  TempDir dir;
  TempDir home;
  // Set before the first tmux command, so the server and its shells inherit the temporary home.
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
  stream::Manager manager(client.Path, client.Socket);
  manager.settle_wait = 0ms;

  // Throughput, interleaved rounds: bare client, one subscriber, ten.
  constexpr int kRounds = 3;
  std::vector<double> raw, one, ten;
  int dropped_one = 0, dropped_ten = 0;
  // Interleaving spreads slow changes in machine load over all three kinds of reader.
  for (int round = 0; round < kRounds; ++round) {
    Clear(client);
    raw.push_back(RawSeconds(client, megabytes));
    Clear(client);
    one.push_back(StreamSeconds(manager, client, megabytes, 1, &dropped_one));
    Clear(client);
    ten.push_back(StreamSeconds(manager, client, megabytes, 10, &dropped_ten));
  }
  // Takes a copy, so sorting leaves the recorded order alone. With three rounds it returns index
  // 1, the middle value.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // A 10 MB flood seen in 0.5 s is 20 MB/s. For ten subscribers this is the rate of one copy, not
  // the sum of ten.
  double mb = megabytes * 1.0;
  double raw_rate = mb / median(raw), one_rate = mb / median(one), ten_rate = mb / median(ten);
  std::printf("output throughput, %d MB flood (100-column lines), median of %d rounds\n", megabytes,
              kRounds);
  std::printf("  %-40s %7.2f MB/s\n", "bare tmux -C client (baseline)", raw_rate);
  std::printf("  %-40s %7.2f MB/s   ratio %.2f (goal >= 0.9)\n", "one subscriber's publisher",
              one_rate, one_rate / raw_rate);
  std::printf("  %-40s %7.2f MB/s   ratio %.2f (goal >= 0.8)\n", "each of 10 subscribers", ten_rate,
              ten_rate / raw_rate);
  std::printf("  subscribers cut off for falling 128 chunks behind: %d of %d (one), %d of %d (ten)\n",
              dropped_one, kRounds, dropped_ten, 10 * kRounds);

  // Snapshot of a pane with 2000 lines of history.
  Clear(client);
  (void)client.Run(Context::Background(),
                   {"send-keys", "-t", "=tr_bench:", "seq -f 'history line %04g' 1 2500", "Enter"});
  // Lets seq finish. Its 2500 lines exceed the 2000 that the capture asks for.
  std::this_thread::sleep_for(1s);
  const Context ctx = Context::Background();
  size_t payload_bytes = 0;
  auto figures = bench::MeasureInterleaved(
      50, {
              [&](int) {
                auto out = client.Run(ctx, {"capture-pane", "-p", "-e", "-J", "-t", "=tr_bench:",
                                            "-S", "-2000"});
                return out.has_value();
              },
              [&](int) {
                auto snap = manager.Snapshot(ctx, kName);
                if (snap) payload_bytes = snap->payload.size();
                return snap.has_value();
              },
          });
  std::printf("snapshot of a pane with 2000 lines of history (%zu payload bytes), 50 rounds\n",
              payload_bytes);
  std::printf("  %-40s median %8.1f us   p99 %8.1f us\n", "bare capture-pane (baseline)",
              figures[0].median_us, figures[0].p99_us);
  std::printf("  %-40s median %8.1f us   p99 %8.1f us   ratio %.2f (goal <= 1.5)\n",
              "Manager::Snapshot", figures[1].median_us, figures[1].p99_us,
              figures[1].median_us / figures[0].median_us);
  // Closed before the memory part, so its streams are not running during those readings.
  manager.Close();

  // Memory: idle streams (one per session) and subscribers of one stream.
  stream::Manager memory(client.Path, client.Socket);
  memory.settle_wait = 0ms;
  constexpr int kStreams = 20, kSubscribers = 50;
  for (int i = 0; i < kStreams; ++i) {
    (void)client.NewDetachedAt(ctx, "tr_idle_" + std::to_string(i), "/bin/sh", dir.path());
  }
  (void)memory.Snapshot(ctx, "tr_idle_0");  // warm up allocator and log paths
  // Read after the first snapshot, so one-time allocations and the stream of tr_idle_0 stay out of
  // the growth.
  long before = ResidentKiB();
  for (int i = 1; i < kStreams; ++i) (void)memory.Snapshot(ctx, "tr_idle_" + std::to_string(i));
  long streams_kib = ResidentKiB() - before;
  before = ResidentKiB();
  for (int i = 0; i < kSubscribers; ++i) {
    (void)memory.Subscribe(ctx, "session", "tr_idle_0", "device-" + std::to_string(i),
                           [](const model::Event&) { return Status(); }, 80, 24);
  }
  long subs_kib = ResidentKiB() - before;
  std::printf("resident memory\n");
  // The divisor is 19, since the first of the 20 sessions was opened before the reading: 1900 KiB
  // of growth prints 100.0.
  std::printf("  %-40s %7.1f KiB\n", "per idle stream", streams_kib / double(kStreams - 1));
  std::printf("  %-40s %7.1f KiB\n", "per subscriber", subs_kib / double(kSubscribers));
  memory.Close();
  (void)client.Run(ctx, {"kill-server"});
  return 0;
}
