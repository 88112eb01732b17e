// Many local clients at once on the daemon's socket, mixing every method of
// the local protocol (host.shutdown aside: it ends the daemon) with broken
// requests: every answer is well-formed and one the method can give, a
// simple request keeps being answered, and the daemon's descriptors and
// threads are back where they were afterwards.
//
// Knobs: TIDERUN_SOAK_CLIENTS (50, 16 under sanitizers), TIDERUN_SOAK_SECONDS
// (3, 2), TIDERUN_SOAK_SLACK_MS (5000, 15000).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "e2e/soak/soak.h"
#include "kit/host_client.h"
#include "testing/testing.h"

namespace tiderun::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tiderun::testing::Conn;
using tiderun::testing::Daemon;

// Starts one daemon and has many threads each loop over a random request: Make builds the line and
// the error codes it may draw, a fresh connection carries it, and Check judges the answer. Session
// ids from successful creates go into Shared, so later requests from any client can name them. A
// separate prober thread measures how long a plain snapshot goes unanswered meanwhile. Descriptor
// and thread counts are compared between two quiet points, so sessions must be stopped before each
// of them: after the warm-up for the baseline, and after the clients have joined for the final
// reading.
std::string Num(int64_t v) { return std::to_string(v); }

constexpr char kBusy[] = "host is busy: too many connections";
constexpr int kMaxLiveSessions = 4;

// One request of the mix: the line to send, the id it carries, the method
// and the error codes that method may answer with.
struct Request {
  std::string line;
  std::string id;
  // The name Check and the counts go by. For the entries starting with # it differs from the
  // method in the line, which is "state.get" for "#version".
  std::string method;
  // Leaves out the busy refusal, which Check accepts for any request before it looks here.
  std::set<std::string> codes;
};

// What every client shares: the sessions it may name.
struct Shared {
  Mutex mu;
  // Only grows: ids of sessions that were stopped after the warm-up stay in it, so clients also
  // name ended sessions.
  std::vector<std::string> sessions GUARDED_BY(mu);
  // Counts create requests let through, not sessions known to exist. A create that is refused
  // keeps its slot until stop_sessions resets the count.
  std::atomic<int> live{0};
  std::atomic<int> created{0};
};

// Gives an id no create returned when the list is empty, and otherwise about one time in four, so
// that not_found gets exercised too. The id is returned by value because the list may reallocate
// once the lock is released.
std::string Pick(Shared& shared, std::mt19937& rng) {
  MutexLock lock(shared.mu);
  if (shared.sessions.empty() || rng() % 4 == 0) return "3b0b1d0e-0000-4000-8000-000000000000";
  return shared.sessions[rng() % shared.sessions.size()];
}

Request Make(Shared& shared, std::mt19937& rng, int n) {
  static const std::vector<std::string> kMethods = {
      "state.get",          "session.create",      "session.reattach",     "session.rename",
      "session.stop",       "session.focused",     "session.stopFocused",  "settings.default-terminal",
      "host.registerApp",   "agent.event",         "approval.await",       "agent.hooks.status",
      "agent.hooks.enable", "agent.hooks.disable", "codex.hooks.status",   "codex.hooks.enable",
      "codex.hooks.disable", "control.revoke",     "pairing.create",       "pairing.claims",
      "pairing.confirm",    "pairing.devices",     "pairing.revoke",       "#garbage",
      "#version",           "#unknown"};
  Request r;
  r.id = "soak-" + Num(n) + "-" + Num(rng() % 100000);
  r.method = kMethods[rng() % kMethods.size()];
  if (r.method == "#garbage") {
    r.line = "{\"version\":1,\"id\":\n";  // ends the stream half-way
    // Check compares the answer's id with this one, so a request that never got its id across must
    // be answered with an empty id or none.
    r.id.clear();
    r.codes = {"invalid_request"};
    return r;
  }
  Json params = Json::object();
  Json request = {{"version", 1}, {"id", r.id}, {"method", r.method}};
  const std::set<std::string> failed = {"operation_failed"};
  // The default for methods whose branch sets no codes of its own: the only error they may give,
  // besides busy, is operation_failed.
  r.codes = failed;
  if (r.method == "#version") {
    request["version"] = 2;
    request["method"] = "state.get";
    r.codes = {"unsupported_protocol"};
  } else if (r.method == "#unknown") {
    request["method"] = "session.explode";
    r.codes = {"unknown_method"};
  } else if (r.method == "session.create") {
    // Takes the slot first and gives it back if there was none, so two threads cannot both take
    // the last one. With 3 taken, fetch_add returns 3 and the create goes out; the next caller
    // gets 4, undoes its increment and sends state.get instead. r.method changes along with the
    // request so that Check expects the state.get result.
    if (shared.live.fetch_add(1) >= kMaxLiveSessions) {
      shared.live.fetch_sub(1);
      request["method"] = r.method = "state.get";
    }
  } else if (r.method == "session.reattach" || r.method == "control.revoke") {
    params["sessionId"] = Pick(shared, rng);
    r.codes = {"not_found", "operation_failed"};
  } else if (r.method == "session.rename") {
    params["sessionId"] = Pick(shared, rng);
    params["displayName"] = rng() % 8 == 0 ? std::string("   ") : "soak " + Num(rng() % 1000);
    // A guess from 0 to 2, not the session's real version, which is why version_conflict is among
    // the codes.
    params["expectedVersion"] = rng() % 3;
    r.codes = {"not_found", "version_conflict", "invalid_name", "operation_failed"};
  } else if (r.method == "session.stop") {
    params["sessionId"] = Pick(shared, rng);
    // The mix never confirms a stop; only stop_sessions sends confirmed as true.
    params["confirmed"] = false;
    r.codes = {"not_found", "confirmation_required", "operation_failed"};
  } else if (r.method == "session.focused" || r.method == "session.stopFocused") {
    r.codes = {"not_found", "confirmation_required", "operation_failed"};
  } else if (r.method == "settings.default-terminal") {
    params["bundleId"] = rng() % 2 ? "com.apple.Terminal" : "org.example.nothing";
  } else if (r.method == "host.registerApp") {
    params["pid"] = rng() % 2 ? 0 : static_cast<int>(getpid());
  } else if (r.method == "agent.event" || r.method == "approval.await") {
    params["raw"] = R"({"hook_event_name":"Stop","cwd":"/nowhere"})";
    params["tmuxSession"] = "tr_" + std::string(32, '0');
    params["agent"] = rng() % 2 ? "claude" : "codex";
    params["cwd"] = "/nowhere";
    if (r.method == "approval.await") params["timeoutMs"] = 1000;
  } else if (r.method == "pairing.claims") {
    params["offerId"] = "no-such-offer";
  } else if (r.method == "pairing.confirm") {
    params = {{"offerId", "no-such-offer"}, {"claimId", "no-such-claim"}, {"approved", rng() % 2 == 0},
              {"permissions", {"viewer"}}};
  } else if (r.method == "pairing.revoke") {
    params["deviceId"] = "3b0b1d0e-0000-4000-8000-000000000001";
  }
  request["params"] = params;
  r.line = DumpJson(request) + "\n";
  return r;
}

// Checks one answer; returns what is wrong with it, empty when it is fine.
// Sessions the answer creates are recorded for the others to name.
std::string Check(Shared& shared, const Request& r, const std::optional<std::string>& line, bool* busy) {
  if (!line) return "no answer";
  auto parsed = ParseJson(*line);
  if (!parsed || !parsed->is_object()) return "not a JSON object: " + *line;
  const Json& j = *parsed;
  bool has_result = j.contains("result"), has_error = j.contains("error");
  // The two flags are equal when both members are present or both are missing, and either case is
  // wrong.
  if (has_result == has_error) return "needs exactly one of result and error: " + *line;
  if (has_error) {
    const Json& e = j["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_string() || !e.contains("message") ||
        !e["message"].is_string() || e["message"].get<std::string>().empty()) {
      return "malformed error: " + *line;
    }
    std::string code = e["code"];
    // Tested before the id and the codes, since a busy refusal does not echo the request's id. The
    // message is compared as well because operation_failed is also an ordinary answer of many
    // methods.
    if (code == "operation_failed" && e["message"] == kBusy) {
      *busy = true;
      // The fallback "x" makes a missing id count as wrong: a busy answer has to carry an id that
      // is present and empty.
      return j.value("id", "x").empty() ? "" : "busy answer with an id: " + *line;
    }
    if (j.value("id", "") != r.id) return "wrong id: " + *line;
    if (!r.codes.contains(code)) return r.method + " answered " + code + ": " + *line;
    return "";
  }
  if (j.value("id", "") != r.id) return "wrong id: " + *line;
  const Json& result = j["result"];
  const std::string& m = r.method;
  // Looks only for the presence of the keys, not their values; an empty string means nothing is
  // lacking.
  auto needs = [&](std::initializer_list<const char*> keys) -> std::string {
    if (!result.is_object()) return m + ": result is not an object: " + *line;
    for (const char* k : keys) {
      if (!result.contains(k)) return m + ": result lacks " + k + ": " + *line;
    }
    return "";
  };
  if (m == "state.get") return needs({"host", "sessions"});
  if (m == "session.create") {
    if (auto bad = needs({"session"}); !bad.empty()) return bad;
    shared.created.fetch_add(1);
    MutexLock lock(shared.mu);
    shared.sessions.push_back(result["session"]["sessionId"]);
    return "";
  }
  if (m == "session.rename" || m == "session.reattach") return needs({"session"});
  if (m == "settings.default-terminal") return needs({"bundleId"});
  if (m == "host.registerApp") return result.is_null() || result.value("ok", false) ? "" : m + ": " + *line;
  if (m == "approval.await") return needs({"decision"});
  // Covers the status, enable and disable methods of both agent.hooks and codex.hooks.
  if (m.find("hooks.") != std::string::npos) return needs({"enabled"});
  if (m == "control.revoke") return needs({"sessionId"});
  if (m == "pairing.devices" || m == "pairing.claims") {
    return result.is_array() || result.is_object() ? "" : m + ": " + *line;
  }
  if (m == "agent.event" || m == "pairing.confirm" || m == "pairing.revoke") return needs({"ok"});
  // Methods without a shape check above, such as session.stop and pairing.create, pass with any
  // result but null.
  return result.is_null() ? m + ": null result" : "";
}

TEST(LocalSoak, ManyClientsMixingEveryMethod) {
  const int clients = Knob("TIDERUN_SOAK_CLIENTS", 50, 16);
  const int seconds = Knob("TIDERUN_SOAK_SECONDS", 3, 2);
  const int slack_ms = Knob("TIDERUN_SOAK_SLACK_MS", 5000, 15000);
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  const std::string socket = daemon.socket();
  const pid_t pid = daemon.pid();

  Shared shared;
  std::mutex problems_mu;
  std::vector<std::string> problems;  // guarded by problems_mu
  std::map<std::string, int> counts;  // guarded by problems_mu
  auto note = [&](const std::string& what) {
    std::lock_guard lock(problems_mu);
    // Keeps the first 20 only, so the bad_answers figure in the report stops at 20 however many
    // went wrong.
    if (problems.size() < 20) problems.push_back(what);
  };
  auto run_one = [&](std::mt19937& rng, int n, bool* busy) {
    Request r = Make(shared, rng, n);
    auto conn = tiderun::testing::Connect(socket);
    if (!conn) {
      note("connect: " + conn.error().text());
      return;
    }
    if (!conn->Send(r.line)) {
      note("send " + r.method);
      return;
    }
    // A request cut short: the daemon sees its end.
    if (r.method == "#garbage") shutdown(conn->fd(), SHUT_WR);
    // Far longer than the 1000 ms that approval.await asks for; with the default slack it comes to
    // 30 seconds.
    auto line = conn->ReadLine(std::chrono::milliseconds(25000 + slack_ms));
    std::string bad = Check(shared, r, line, busy);
    if (!bad.empty()) note(bad);
    // Taken only after the last call to note, which locks the same non-recursive mutex; holding it
    // earlier would deadlock.
    std::lock_guard lock(problems_mu);
    ++counts[*busy ? "busy" : r.method];
  };

  // One warm-up pass of every method, so what the daemon starts once (the
  // watcher of our registered process, hook files) is in the baseline.
  {
    std::mt19937 rng(1);
    for (int i = 0; i < 200; ++i) {
      bool busy = false;
      run_one(rng, i, &busy);
    }
  }
  auto stop_sessions = [&] {
    auto state = tiderun::testing::CallMethod(socket, "state.get");
    if (!state) return;
    for (const auto& s : (*state)["result"]["sessions"]) {
      if (s.value("lifecycleState", "") == "ended") continue;
      (void)tiderun::testing::CallMethod(socket, "session.stop",
                                         Json{{"sessionId", s["sessionId"]}, {"confirmed", true}});
    }
    // Frees the create slots for the next phase. This is right only while no client is running, as
    // a create in flight would lose its slot.
    shared.live = 0;
  };
  stop_sessions();
  ProcFigures before;
  // Waits for the daemon to settle: two readings 50 ms apart must agree. After 100 tries, about 5
  // seconds, the last reading serves as the baseline anyway.
  for (int i = 0; i < 100; ++i) {
    before = ReadProc(pid);
    std::this_thread::sleep_for(50ms);
    ProcFigures again = ReadProc(pid);
    if (again.fds == before.fds && again.threads == before.threads) break;
  }

  std::atomic<bool> stop{false};
  // The prober: a simple request through the app's own client, throughout.
  int64_t probes = 0, probe_busy = 0, probe_failed = 0, max_probe_ms = 0, longest_unanswered_ms = 0;
  // The probe counters are plain integers written by this thread alone, so they may be read only
  // after prober.join().
  std::thread prober([&] {
    tiderun::kit::HostClient client(socket);
    auto last_ok = Clock::now();
    while (!stop) {
      auto t = Clock::now();
      auto snap = client.snapshot();
      ++probes;
      max_probe_ms = std::max(max_probe_ms, MsSince(t));
      // Measured before last_ok moves, so it spans failed probes and the pauses between them. With
      // probes of 10 ms, an answer at 10, a busy one at 70 and an answer at 130 give 120 ms.
      longest_unanswered_ms = std::max(longest_unanswered_ms, MsSince(last_ok));
      if (snap) {
        last_ok = Clock::now();
      } else if (snap.error().description().find("busy") != std::string::npos ||
                 snap.error().description().find("繁忙") != std::string::npos) {
        ++probe_busy;
      } else {
        ++probe_failed;
        note("probe: " + snap.error().description());
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::atomic<int64_t> requests{0}, busy_answers{0};
  std::vector<std::thread> threads;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c) {
    // c is captured by value because the loop changes it while the thread is starting; it seeds a
    // different request sequence for each client.
    threads.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(1000 + c));
      for (int n = 0; Clock::now() < end; ++n) {
        bool busy = false;
        run_one(rng, n, &busy);
        // Also counts requests that failed to connect or send, which the per-method counts leave
        // out.
        ++requests;
        if (busy) ++busy_answers;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set after the clients have joined, so the prober covers the whole time the crowd is there.
  stop = true;
  prober.join();

  // Still answering once the crowd has gone (its last connections may still
  // hold the slots for a moment), and back to where it was once the
  // sessions are gone.
  bool answering = false;
  for (int i = 0; i < 300 && !answering; ++i) {
    auto state = tiderun::testing::CallMethod(socket, "state.get");
    // An error answer, such as busy, also arrives as a parsed object, so only a result counts as
    // answering.
    answering = state && state->contains("result");
    if (!answering) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answering) << "the daemon stopped answering";
  // Has to follow the wait above: if its state.get were refused as busy, the sessions would keep
  // running and hold up the figures below.
  stop_sessions();
  ProcFigures after;
  bool flat = false;
  for (int i = 0; i < 300 && !flat; ++i) {
    after = ReadProc(pid);
    // Fewer than the baseline is fine, only growth is a leak. Polled for about 15 seconds, since
    // the daemon may take a moment to let go.
    flat = after.fds <= before.fds && after.threads <= before.threads;
    if (!flat) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(flat) << "fds " << before.fds << " -> " << after.fds << ", threads " << before.threads << " -> "
                    << after.threads;
  {
    std::lock_guard lock(problems_mu);
    for (const auto& p : problems) ADD_FAILURE() << p;
  }
  EXPECT_EQ(probe_failed, 0);
  EXPECT_LT(longest_unanswered_ms, 10000 + slack_ms);
  std::string methods;
  for (const auto& [m, n] : counts) methods += (methods.empty() ? "" : ",") + m + ":" + Num(n);
  // Memory is reported here but not checked; only descriptors and threads decide the test.
  Report("local-clients",
         {{"clients", Num(clients)}, {"seconds", Num(seconds)}, {"requests", Num(requests)},
          {"busy_answers", Num(busy_answers)}, {"bad_answers", Num(static_cast<int64_t>(problems.size()))},
          {"sessions_created", Num(shared.created)}, {"probes", Num(probes)}, {"probe_busy", Num(probe_busy)},
          {"probe_failed", Num(probe_failed)}, {"max_probe_ms", Num(max_probe_ms)},
          {"longest_unanswered_ms", Num(longest_unanswered_ms)},
          {"fds", Num(before.fds) + "->" + Num(after.fds)},
          {"threads", Num(before.threads) + "->" + Num(after.threads)},
          {"rss_kb", Num(before.rss_kb) + "->" + Num(after.rss_kb)}});
  std::printf("[soak] local-clients methods: %s\n", methods.c_str());
}

}  // namespace
}  // namespace tiderun::soak
