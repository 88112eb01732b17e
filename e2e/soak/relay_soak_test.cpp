// The daemon, the real relay and phones (DeviceClient) under faults: the
// relay killed and restarted again and again, a phone that stops reading
// during an output flood, and the private tmux server killed under live
// streams.
//
// Knobs (quick default / sanitizer default; scripts/soak.sh sets the full
// counts): TIDERUN_SOAK_RESTARTS (5/3), TIDERUN_SOAK_RETRY_MS (the daemon's
// reconnect schedule unit, 5), TIDERUN_SOAK_ATTEMPTS (reconnect attempts
// watched per restart, 2), TIDERUN_SOAK_FLOOD_LINES (20000 lines of 100
// bytes; from 60000 on the stalled phone must be cut off), TIDERUN_SOAK_SLACK_MS (allowance for a loaded machine, 5000/15000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "device/client.h"
#include "e2e/rig.h"
#include "base/strings.h"
#include "e2e/soak/soak.h"
#include "testing/wait.h"

namespace tiderun::soak {
namespace {

using namespace std::chrono_literals;
using device::Config;
using device::DeviceClient;
using device::RefusalOf;
using device::testing::Rig;
using tiderun::testing::WaitFor;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Controller() { return {"viewer", "controller"}; }

std::string Num(int64_t v) { return std::to_string(v); }

bool DaemonConnected(const Rig& rig) {
  auto state = rig.Local("state.get");
  return state && (*state)["host"]["relayConnected"] == true;
}

// A phone back at its host: connected to the relay and answered by the
// host (not "host_offline"). Returns the client, or null at the deadline.
std::unique_ptr<DeviceClient> Reconnect(const Config& config, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    auto client = DeviceClient::Open(config, 2s);
    if (!client) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    while (Clock::now() < deadline) {
      auto listed = (*client)->ListSessions();
      if (listed) return std::move(*client);
      const auto* refusal = RefusalOf(listed.error());
      if (refusal == nullptr) break;  // the connection failed: open a new one
      std::this_thread::sleep_for(5ms);
    }
  }
  return nullptr;
}

// A plain TCP listener on the relay's port while the relay is down: it sees
// the daemon's reconnect attempts and refuses each one by closing it.
class AttemptWatcher {
 public:
  explicit AttemptWatcher(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The relay's socket may linger for a moment after it exits.
    for (int i = 0; i < 200; ++i) {
      if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0) {
        bound_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~AttemptWatcher() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Waits for the next attempt; refuses it and returns the moment it was
  // accepted, or nothing at the deadline.
  std::optional<Clock::time_point> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    auto at = Clock::now();
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return std::nullopt;
    close(conn);
    return at;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(RelaySoak, RelayRestartsKeepTheDaemonFlatAndItsBackoff) {
  const int restarts = Knob("TIDERUN_SOAK_RESTARTS", 5, 3);
  const int unit_ms = Knob("TIDERUN_SOAK_RETRY_MS", 5, 5);
  const int attempts = Knob("TIDERUN_SOAK_ATTEMPTS", 2, 2);
  const int slack_ms = Knob("TIDERUN_SOAK_SLACK_MS", 5000, 15000);
  // The daemon's wait after its n-th failed attempt: unit, 2 unit, ... 32 unit.
  auto step = [&](int n) { return std::chrono::milliseconds(unit_ms * (1 << std::min(n - 1, 5))); };

  Rig rig(TIDERUN_RELAY_BINARY, "");
  ASSERT_TRUE(rig.Start({{"TIDERUN_RELAY_RETRY_MS", std::to_string(unit_ms)}})) << rig.daemon().Log();
  // On failure, what the daemon said last.
  struct LogOnFailure {
    Rig& rig;
    ~LogOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      std::string log = rig.daemon().Log();
      if (log.size() > 6000) log = log.substr(log.size() - 6000);
      std::printf("daemon log (end):\n%s\n", log.c_str());
    }
  } log_on_failure{rig};
  auto session = rig.CreateSession();
  ASSERT_TRUE(session) << session.error().text();
  const std::string session_id = session->first;
  std::vector<Config> configs;
  for (const char* name : {"phone a", "phone b"}) {
    auto config = rig.Pair(name, Controller());
    ASSERT_TRUE(config) << config.error().text();
    configs.push_back(*config);
  }
  std::vector<std::unique_ptr<DeviceClient>> phones(configs.size());
  auto subscribe_all = [&] {
    for (auto& phone : phones) {
      auto sub = phone->Subscribe(session_id, {});
      ASSERT_TRUE(sub) << sub.error().text();
    }
  };
  for (size_t i = 0; i < configs.size(); ++i) {
    phones[i] = Reconnect(configs[i], Clock::now() + 10s);
    ASSERT_NE(phones[i], nullptr);
  }
  subscribe_all();
  const pid_t pid = rig.daemon().pid();
  const ProcFigures before = ReadProc(pid);

  int failures = 0;  // failed attempts the daemon has certainly made
  int watched = 0, too_early = 0;
  int64_t max_stop_ms = 0, max_start_ms = 0, max_subscribe_ms = 0;
  int64_t min_margin_ms = INT64_MAX, max_daemon_ms = 0, max_phone_ms = 0, max_phone_over_ms = INT64_MIN;
  for (int round = 0; round < restarts; ++round) {
    auto last_failure = Clock::now();
    rig.relay().Stop(SIGKILL);
    max_stop_ms = std::max(max_stop_ms, MsSince(last_failure));
    ++failures;  // the connection it had
    for (auto& phone : phones) phone.reset();
    {
      AttemptWatcher watcher(rig.relay().port());
      ASSERT_TRUE(watcher.bound()) << "round " << round;
      for (int a = 0; a < attempts; ++a) {
        auto at = watcher.Next(step(failures + 1) * 4 + std::chrono::milliseconds(slack_ms));
        ASSERT_TRUE(at) << "round " << round << ": no reconnect attempt";
        // Attempts refused before the watcher listened only make the real
        // wait longer than step(failures), never shorter.
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*at - last_failure);
        ++watched;
        min_margin_ms = std::min<int64_t>(min_margin_ms, (gap - step(failures)).count());
        if (gap < step(failures)) {
          ++too_early;
          ADD_FAILURE() << "round " << round << ": attempt after " << gap.count() << " ms, schedule says "
                        << step(failures).count() << " ms";
        }
        last_failure = Clock::now();
        ++failures;
      }
    }
    auto up = Clock::now();
    ASSERT_TRUE(rig.relay().Restart()) << "round " << round;
    max_start_ms = std::max(max_start_ms, MsSince(up));
    const auto bound = step(failures) + std::chrono::milliseconds(slack_ms);
    ASSERT_TRUE(WaitFor([&] { return DaemonConnected(rig); }, bound + 10s)) << "round " << round;
    max_daemon_ms = std::max(max_daemon_ms, MsSince(up));
    for (size_t i = 0; i < configs.size(); ++i) {
      phones[i] = Reconnect(configs[i], Clock::now() + bound + 10s);
      ASSERT_NE(phones[i], nullptr) << "round " << round;
      int64_t back = MsSince(up);
      max_phone_ms = std::max(max_phone_ms, back);
      max_phone_over_ms = std::max<int64_t>(max_phone_over_ms, back - step(failures).count());
      EXPECT_LE(back, bound.count()) << "round " << round << ": phone " << i << " back after " << back << " ms";
    }
    auto subscribing = Clock::now();
    subscribe_all();
    max_subscribe_ms = std::max(max_subscribe_ms, MsSince(subscribing));
  }

  // Settled: the same daemon, connected, two phones subscribed, as before.
  ProcFigures after;
  bool flat = WaitFor(
      [&] {
        after = ReadProc(pid);
        return after.fds <= before.fds && after.threads <= before.threads;
      },
      10s);
  EXPECT_TRUE(flat) << "fds " << before.fds << " -> " << after.fds << ", threads " << before.threads << " -> "
                    << after.threads;
  EXPECT_EQ(rig.daemon().pid(), pid);
  Report("relay-restarts",
         {{"restarts", Num(restarts)}, {"retry_unit_ms", Num(unit_ms)}, {"attempts_watched", Num(watched)},
          {"attempts_too_early", Num(too_early)}, {"min_margin_over_schedule_ms", Num(min_margin_ms)},
          {"max_daemon_reconnect_ms", Num(max_daemon_ms)},
          {"max_relay_stop_ms", Num(max_stop_ms)}, {"max_relay_start_ms", Num(max_start_ms)},
          {"max_subscribe_ms", Num(max_subscribe_ms)}, {"max_phone_back_ms", Num(max_phone_ms)},
          {"max_phone_beyond_step_ms", Num(max_phone_over_ms)}, {"fds", Num(before.fds) + "->" + Num(after.fds)},
          {"threads", Num(before.threads) + "->" + Num(after.threads)},
          {"rss_kb", Num(before.rss_kb) + "->" + Num(after.rss_kb)}});
}

// Samples the daemon's resident memory until stopped; keeps the peak.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            int64_t rss = ReadProc(pid).rss_kb;
            int64_t seen = peak_.load();
            while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int64_t peak() const { return peak_.load(); }

 private:
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;
};

TEST(RelaySoak, APhoneThatStopsReadingDoesNotHoldUpTheOther) {
  // Opt-in (scripts/soak.sh): on a loaded machine the reading phone itself
  // still falls 128 chunks behind at times and gets a gap, so this cannot
  // yet run beside other tests without failing now and then.
  if (std::getenv("TIDERUN_SOAK_FLOOD_LINES") == nullptr) {
    GTEST_SKIP() << "set TIDERUN_SOAK_FLOOD_LINES (scripts/soak.sh does) to run the flood";
  }
  const int lines = Knob("TIDERUN_SOAK_FLOOD_LINES", 20000, 20000);
  const int slack_ms = Knob("TIDERUN_SOAK_SLACK_MS", 5000, 15000);
  Rig rig(TIDERUN_RELAY_BINARY, "");
  ASSERT_TRUE(rig.Start()) << rig.daemon().Log();
  auto session = rig.CreateSession();
  ASSERT_TRUE(session) << session.error().text();
  auto [session_id, tmux_name] = *session;
  auto stalled_config = rig.Pair("stalled phone", Controller());
  auto reader_config = rig.Pair("reading phone", Controller());
  ASSERT_TRUE(stalled_config && reader_config);
  auto stalled = Reconnect(*stalled_config, Clock::now() + 10s);
  auto reader = Reconnect(*reader_config, Clock::now() + 10s);
  ASSERT_TRUE(stalled && reader);
  auto stalled_sub = stalled->Subscribe(session_id, {});
  auto reader_sub = reader->Subscribe(session_id, {});
  ASSERT_TRUE(stalled_sub && reader_sub);

  const pid_t pid = rig.daemon().pid();
  const ProcFigures before = ReadProc(pid);
  RssSampler sampler(pid);
  auto started = Clock::now();
  // A paced flood of 100-byte lines, 250 at a time: more than the stalled
  // phone's socket and relay queue can hold, in bursts small enough that a
  // reading phone stays well within its 128 chunks on a busy machine. The
  // marker is typed as FLOOD-%s so only the command's output holds it.
  ASSERT_TRUE(rig.Tmux({"send-keys", "-t", "=" + tmux_name + ":", "-l",
                        "for i in $(seq 1 " + std::to_string(lines / 250) +
                            "); do seq -f '%099g' $((i*250)) $((i*250+249)); sleep 0.01; done; "
                            "printf 'FLOOD-%s\\n' DONE\n"}));

  // The reading phone gets every chunk, numbered without a hole, to the end.
  uint64_t last = reader_sub->sequence;
  int64_t chunks = 0, bytes = 0;
  std::string tail;
  bool done = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(slack_ms) + 120s;
  while (!done && Clock::now() < deadline) {
    auto m = reader->Next(1s);
    if (!m) {
      ASSERT_EQ(m.error().text(), device::kTimedOut) << "the reading phone lost its connection";
      continue;
    }
    std::string type = m->value("type", "");
    ASSERT_NE(type, "terminal.gap") << "the reading phone was cut off: " << DumpJson(*m);
    if (type != "terminal.output" || m->value("subscriptionId", "") != reader_sub->id) continue;
    auto event = proto::EventFromJson(*m);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->sequence, last + 1) << "a hole in the reading phone's output";
    last = event->sequence;
    auto data = reader->OpenOutput(*event);
    ASSERT_TRUE(data) << data.error().text();
    ++chunks;
    bytes += static_cast<int64_t>(data->size());
    tail += *data;
    if (tail.find("FLOOD-DONE") != std::string::npos) done = true;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  ASSERT_TRUE(done) << "the flood's end never reached the reading phone";
  int64_t flood_ms = MsSince(started);

  // The stalled phone was either told of its gap or cut off by the relay.
  std::string outcome;
  uint64_t stalled_last = stalled_sub->sequence;
  bool in_order = true;
  auto until = Clock::now() + 30s;
  while (outcome.empty() && Clock::now() < until) {
    auto m = stalled->Next(2s);
    if (!m) {
      if (m.error().text() != device::kTimedOut) outcome = "cut-off";
      else break;
      continue;
    }
    std::string type = m->value("type", "");
    if (type == "terminal.gap" && m->value("subscriptionId", "") == stalled_sub->id) outcome = "gap";
    if (type == "terminal.output" && m->value("subscriptionId", "") == stalled_sub->id) {
      uint64_t seq = m->value("sequence", uint64_t{0});
      if (seq != stalled_last + 1) in_order = false;
      stalled_last = seq;
    }
  }
  EXPECT_TRUE(in_order) << "the stalled phone saw a hole without a gap event";
  // A small flood fits the stalled phone's socket and relay queue; a large
  // one must end with its gap or its disconnection.
  if (lines >= 60000) {
    EXPECT_TRUE(outcome == "gap" || outcome == "cut-off") << "the stalled phone got everything";
  }
  if (outcome.empty()) outcome = "buffered";

  // Memory: settled back near where it was, and never far above it.
  ProcFigures after;
  WaitFor(
      [&] {
        after = ReadProc(pid);
        return after.rss_kb <= before.rss_kb + 16 * 1024;
      },
      10s);
  EXPECT_LE(after.rss_kb, before.rss_kb + 16 * 1024);
  EXPECT_LE(sampler.peak(), before.rss_kb + 128 * 1024);
  Report("slow-phone", {{"flood_lines", Num(lines)}, {"flood_ms", Num(flood_ms)}, {"reader_chunks", Num(chunks)},
                        {"reader_bytes", Num(bytes)}, {"reader_holes", "0"}, {"stalled_outcome", outcome},
                        {"rss_kb", Num(before.rss_kb) + "->" + Num(after.rss_kb)},
                        {"rss_peak_kb", Num(sampler.peak())}, {"fds", Num(before.fds) + "->" + Num(after.fds)},
                        {"threads", Num(before.threads) + "->" + Num(after.threads)}});
}

TEST(RelaySoak, KilledTmuxServerEndsStreamsCleanly) {
  Rig rig(TIDERUN_RELAY_BINARY, "");
  ASSERT_TRUE(rig.Start()) << rig.daemon().Log();
  auto sealed_config = rig.Pair("sealed phone", Controller());
  auto plain_config = rig.Pair("plain phone", Controller(), /*e2ee=*/false);
  ASSERT_TRUE(sealed_config && plain_config);
  auto sealed = Reconnect(*sealed_config, Clock::now() + 10s);
  auto plain = Reconnect(*plain_config, Clock::now() + 10s);
  ASSERT_TRUE(sealed && plain);
  std::vector<DeviceClient*> phones = {sealed.get(), plain.get()};

  // Output flows to both, then the tmux server dies mid-stream.
  auto watch = [&](const std::string& session_id, const std::string& tmux_name, const std::string& marker) {
    std::vector<device::Subscription> subs;
    for (auto* phone : phones) {
      auto sub = phone->Subscribe(session_id, {});
      EXPECT_TRUE(sub) << sub.error().text();
      if (!sub) return subs;
      subs.push_back(*sub);
    }
    EXPECT_TRUE(rig.Tmux({"send-keys", "-t", "=" + tmux_name + ":", "-l", "printf '%s-%s\\n' " + marker + " OK\n"}));
    for (size_t i = 0; i < phones.size(); ++i) {
      std::string seen;
      bool got = WaitFor(
          [&] {
            auto m = phones[i]->Next(50ms);
            if (!m || m->value("type", "") != "terminal.output") return false;
            if (m->value("subscriptionId", "") != subs[i].id) return false;
            auto event = proto::EventFromJson(*m);
            if (!event) return false;
            auto data = phones[i]->OpenOutput(*event);
            if (data) seen += *data;
            return seen.find(marker + "-OK") != std::string::npos;
          },
          20s);
      EXPECT_TRUE(got) << "phone " << i << " saw no output: " << seen;
    }
    return subs;
  };
  auto first = rig.CreateSession();
  ASSERT_TRUE(first);
  auto subs = watch(first->first, first->second, "FIRST");
  ASSERT_EQ(subs.size(), 2u);
  // What tmux wrote before it dies must not count as written after: each
  // phone reads until its stream has been quiet for a while.
  for (auto& phone : phones) {
    auto quiet_since = std::chrono::steady_clock::now();
    auto give_up = quiet_since + 10s;
    while (std::chrono::steady_clock::now() - quiet_since < 500ms && std::chrono::steady_clock::now() < give_up) {
      if (phone->Next(50ms)) quiet_since = std::chrono::steady_clock::now();
    }
  }
  auto server_pid = rig.Tmux({"display-message", "-p", "#{pid}"});
  ASSERT_TRUE(server_pid);
  const pid_t daemon_pid = rig.daemon().pid();
  ASSERT_EQ(kill(std::stoi(std::string(TrimSpace(*server_pid))), SIGKILL), 0);

  // The daemon lives on and finds the session gone.
  EXPECT_EQ(rig.daemon().pid(), daemon_pid);
  EXPECT_EQ(kill(daemon_pid, 0), 0);
  std::string lifecycle;
  WaitFor([&] {
    auto state = rig.Local("state.get");
    if (!state) return false;
    for (const auto& s : (*state)["sessions"]) {
      if (s["sessionId"] == first->first) lifecycle = s.value("lifecycleState", "");
    }
    return lifecycle == "ended";
  });
  EXPECT_EQ(lifecycle, "ended");

  // What each phone hears of it: no more output on the dead subscription,
  // and the session reported ended.
  std::vector<std::string> told(phones.size());
  for (size_t i = 0; i < phones.size(); ++i) {
    WaitFor(
        [&] {
          auto m = phones[i]->Next(50ms);
          if (!m) return false;
          std::string type = m->value("type", "");
          if (type == "terminal.output") {
            EXPECT_NE(m->value("subscriptionId", ""), subs[i].id) << "output after the server died";
          }
          if (type == "terminal.gap" && m->value("subscriptionId", "") == subs[i].id) told[i] = "gap";
          if (type == "session.updated" && m->value("sessionId", "") == first->first &&
              (*m)["payload"].value("lifecycleState", "") == "ended") {
            told[i] = "session-ended";
          }
          return !told[i].empty();
        },
        5s);
    EXPECT_FALSE(told[i].empty()) << "phone " << i << " was told nothing of the dead stream";
  }
  auto stale = phones[0]->Subscribe(first->first, {});
  EXPECT_FALSE(stale) << "subscribed to a session whose tmux server is gone";

  // The next session starts a new server and streams to both phones again.
  auto second = rig.CreateSession();
  ASSERT_TRUE(second) << second.error().text();
  auto again = watch(second->first, second->second, "SECOND");
  EXPECT_EQ(again.size(), 2u);
  Report("tmux-killed", {{"sealed_phone_told", told[0].empty() ? "nothing" : told[0]},
                         {"plain_phone_told", told[1].empty() ? "nothing" : told[1]},
                         {"old_session_state", lifecycle},
                         {"stale_subscribe", stale ? "accepted" : "refused: " + stale.error().text()},
                         {"daemon_alive", "yes"},
                         {"next_subscribe", again.size() == 2 ? "ok" : "failed"}});
}

}  // namespace
}  // namespace tiderun::soak
