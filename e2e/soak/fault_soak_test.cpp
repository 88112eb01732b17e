// The real daemon under faults of its state root: SIGKILL in the middle of
// renames and creates, again and again (the store-level version of this is
// host/store/store_fault_test.cpp), and a state root whose disk is full.
//
// Knobs: TIDERUN_SOAK_KILLS (15, 8 under sanitizers).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "e2e/soak/soak.h"
#include "testing/testing.h"

namespace tiderun::soak {
namespace {

using namespace std::chrono_literals;
using tiderun::testing::CallMethod;
using tiderun::testing::Daemon;

std::string Num(int64_t v) { return std::to_string(v); }

struct Stored {
  std::string name;
  uint64_t version = 0;
  std::string state;
};

// The sessions as the daemon reports them. A failed state.get is not an
// empty store: it is retried, and an error when it keeps failing.
Result<std::map<std::string, Stored>> Sessions(const std::string& socket) {
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto state = CallMethod(socket, "state.get");
    if (!state) {
      why = state.error().text();
      continue;
    }
    if (!state->contains("result")) {
      why = DumpJson(*state);
      continue;
    }
    std::map<std::string, Stored> out;
    for (const auto& s : (*state)["result"]["sessions"]) {
      out[s["sessionId"]] = {s.value("displayName", ""), s.value("version", uint64_t{0}),
                             s.value("lifecycleState", "")};
    }
    return out;
  }
  return Fail("state.get failed: " + why);
}

void KillTmux(const std::string& root) {
  (void)Run(Context::Background(),
            Command{.path = "/usr/bin/tmux",
                    .args = {"-S", JoinPath(root, "tmux", "tiderun.sock"), "-f", "/dev/null", "kill-server"},
                    .env = {{"TMUX", ""}},
                    .timeout = 10s});
}

TEST(DaemonFaultSoak, SigkillDuringRenamesAndCreatesLosesNoAcknowledgedChange) {
  const int kills = Knob("TIDERUN_SOAK_KILLS", 15, 8);
  TempDir dir;
  const std::string root = dir.Join("state");

  std::map<std::string, uint64_t> acked_name;  // session -> counter of its last acknowledged name
  std::set<std::string> acked_created;
  std::set<std::string> gone;  // stopped on purpose: may be pruned
  uint64_t counter = 0;
  int64_t acked_changes = 0, checks = 0, starts_failed = 0;
  std::set<std::string> lost;  // distinct changes found missing
  std::mt19937 rng(7);
  // One daemon object, started again after each kill: the same home, and its
  // tmux server lives on as it does after a real crash.
  Daemon daemon({.root = root});
  for (int k = 0; k <= kills; ++k) {
    auto started = daemon.Start();
    if (!started) {
      ++starts_failed;
      ADD_FAILURE() << "kill " << k << ": the daemon did not start again: " << started.error().text() << "\n"
                    << daemon.Log();
      break;
    }
    // After each kill: the metadata loaded and holds every acknowledged change.
    auto reported = Sessions(daemon.socket());
    if (!reported) {
      ADD_FAILURE() << "kill " << k << ": " << reported.error().text();
      break;
    }
    const auto& stored = *reported;
    // An ended record (a create cut short before its tmux session existed,
    // or a stop) is kept only while it is among the 20 newest inactive ones.
    for (const auto& [id, st] : stored) {
      if (st.state == "ended") gone.insert(id);
    }
    for (const auto& id : acked_created) {
      if (gone.contains(id)) continue;
      ++checks;
      if (!stored.contains(id) && lost.insert("create " + id).second) {
        ADD_FAILURE() << "kill " << k << ": acknowledged session " << id << " is gone";
      }
    }
    for (const auto& [id, c] : acked_name) {
      if (gone.contains(id)) continue;
      ++checks;
      auto it = stored.find(id);
      uint64_t have = 0;
      if (it != stored.end() && it->second.name.size() > 1 && it->second.name[0] == 'n') {
        have = std::strtoull(it->second.name.c_str() + 1, nullptr, 10);
      }
      // An unacknowledged later rename may have landed too; an older name may not.
      if (have < c && lost.insert("rename " + id + " n" + std::to_string(c)).second) {
        ADD_FAILURE() << "kill " << k << ": " << id << " is named "
                      << (it == stored.end() ? "<missing>" : it->second.name) << ", acknowledged n" << c;
      }
    }
    if (k == kills) break;

    // Two clients at once, as the app and a phone would be: one creates
    // sessions (and stops the oldest once four are live), one renames.
    std::mutex mu;  // guards versions and the acknowledgement records
    std::map<std::string, uint64_t> versions;  // live sessions
    std::vector<std::string> order;            // live sessions, oldest first
    for (const auto& [id, st] : stored) {
      if (st.state == "ended") continue;
      versions[id] = st.version;
      order.push_back(id);
    }
    std::atomic<bool> stop{false};
    std::thread creator([&] {
      while (!stop) {
        std::string oldest;
        {
          std::lock_guard lock(mu);
          if (order.size() >= 4) oldest = order.front();
        }
        if (!oldest.empty()) {
          {
            // From the moment the stop is sent it may take effect, answered
            // or not, and an ended session may be pruned: no longer part of
            // what must survive.
            std::lock_guard lock(mu);
            gone.insert(oldest);
          }
          auto stopped = CallMethod(daemon.socket(), "session.stop",
                                    Json{{"sessionId", oldest}, {"confirmed", true}});
          if (!stopped) break;  // killed
          std::lock_guard lock(mu);
          versions.erase(oldest);
          std::erase(order, oldest);
          if (stopped->contains("result")) ++acked_changes;
          continue;
        }
        auto created = CallMethod(daemon.socket(), "session.create");
        if (!created) break;  // killed
        if (!created->contains("result")) continue;
        const Json& session = (*created)["result"]["session"];
        std::string id = session["sessionId"];
        std::lock_guard lock(mu);
        acked_created.insert(id);
        versions[id] = session.value("version", uint64_t{0});
        order.push_back(id);
        ++acked_changes;
      }
    });
    std::thread renamer([&] {
      std::mt19937 wrng(static_cast<unsigned>(k * 31 + 1));
      while (!stop) {
        std::string id;
        uint64_t expected = 0, c = 0;
        {
          std::lock_guard lock(mu);
          if (!versions.empty()) {
            auto it = versions.begin();
            std::advance(it, static_cast<long>(wrng() % versions.size()));
            id = it->first;
            expected = it->second;
            c = ++counter;
          }
        }
        if (id.empty()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto renamed = CallMethod(daemon.socket(), "session.rename",
                                  Json{{"sessionId", id},
                                       {"displayName", "n" + std::to_string(c)},
                                       {"expectedVersion", expected}});
        if (!renamed) break;  // killed
        std::lock_guard lock(mu);
        auto it = versions.find(id);
        if (renamed->contains("result")) {
          acked_name[id] = c;
          ++acked_changes;
          if (it != versions.end()) it->second = (*renamed)["result"]["session"].value("version", expected + 1);
        } else if (it != versions.end()) {
          versions.erase(it);  // conflict or gone: taken up again after the next restart
        }
      }
    });
    // Mostly short; now and then long enough for a create (about a second
    // here) to be answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3 == 0 ? 5 + rng() % 2000 : 5 + rng() % 300));
    ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
    (void)daemon.WaitExit(10s);
    stop = true;
    creator.join();
    renamer.join();
  }
  EXPECT_TRUE(lost.empty());
  Report("daemon-sigkill", {{"kills", Num(kills)}, {"acknowledged_changes", Num(acked_changes)},
                            {"sessions_created", Num(static_cast<int64_t>(acked_created.size()))},
                            {"checks_after_restart", Num(checks)}, {"data_lost", Num(static_cast<int64_t>(lost.size()))},
                            {"failed_starts", Num(starts_failed)}});
}

std::string TmuxSessions(const std::string& root) {
  auto r = Run(Context::Background(),
               Command{.path = "/usr/bin/tmux",
                       .args = {"-S", JoinPath(root, "tmux", "tiderun.sock"), "-f", "/dev/null", "list-sessions",
                                "-F", "#{session_name}"},
                       .env = {{"TMUX", ""}},
                       .timeout = 10s});
  return r ? r->out : "tmux failed";
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(DaemonFaultSoak, FullDiskAnswersClearlyAndKeepsTheLastMetadata) {
  TempDir dir;
  const std::string small = dir.Join("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    std::string root;
    ~Unmount() {
      KillTmux(root);
      umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{small, JoinPath(small, "state")};
  const std::string root = JoinPath(small, "state");
  const std::string metadata = JoinPath(root, "metadata.json");

  std::string session_id;
  uint64_t version = 0;
  std::string good;
  {
    Daemon daemon({.root = root});
    ASSERT_TRUE(daemon.Start());
    auto created = CallMethod(daemon.socket(), "session.create");
    ASSERT_TRUE(created && created->contains("result")) << (created ? DumpJson(*created) : created.error().text());
    session_id = (*created)["result"]["session"]["sessionId"];
    version = (*created)["result"]["session"]["version"];
    auto renamed = CallMethod(daemon.socket(), "session.rename",
                              Json{{"sessionId", session_id}, {"displayName", "before full"},
                                   {"expectedVersion", version}});
    ASSERT_TRUE(renamed && renamed->contains("result"));
    version = (*renamed)["result"]["session"]["version"];
    auto bytes = ReadFile(metadata);
    ASSERT_TRUE(bytes);
    good = *bytes;
    const auto entries = Entries(root);
    auto listed_before = Sessions(daemon.socket());
    ASSERT_TRUE(listed_before) << listed_before.error().text();
    auto tmux_before = listed_before->size();
    auto tmux_sessions_before = TmuxSessions(root);

    // Fill the disk to the last byte.
    {
      int fd = open(JoinPath(small, "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string block(4096, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      while (write(fd, block.data(), 1) > 0) {
      }
      close(fd);
    }

    // Changes fail with a clear answer and leave the file as it was.
    auto refused = CallMethod(daemon.socket(), "session.rename",
                              Json{{"sessionId", session_id}, {"displayName", "while full"},
                                   {"expectedVersion", version}});
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->contains("error")) << DumpJson(*refused);
    std::string rename_error = (*refused)["error"].value("message", "");
    EXPECT_EQ((*refused)["error"]["code"], "operation_failed");
    EXPECT_EQ(rename_error, "write metadata transaction: No space left on device");
    auto create = CallMethod(daemon.socket(), "session.create");
    ASSERT_TRUE(create);
    std::string create_answer = create->contains("error") ? (*create)["error"].value("message", "") : "accepted";
    EXPECT_TRUE(create->contains("error")) << DumpJson(*create);
    EXPECT_EQ((*create)["error"]["code"], "operation_failed");
    EXPECT_NE(create_answer.find("No space left on device"), std::string::npos) << create_answer;
    auto now = ReadFile(metadata);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, good) << "metadata.json changed while the disk was full";
    EXPECT_EQ(Entries(root), entries) << "something was left half-written in the state root";
    auto reported = Sessions(daemon.socket());
    ASSERT_TRUE(reported) << reported.error().text();
    auto listed = *reported;
    EXPECT_EQ(listed.size(), tmux_before);
    EXPECT_EQ(listed[session_id].name, "before full");
    // The refused create leaves no tmux session behind either.
    EXPECT_EQ(TmuxSessions(root), tmux_sessions_before);
    Report("disk-full", {{"rename_error", "\"" + rename_error + "\""},
                         {"create_error", "\"" + create_answer + "\""},
                         {"metadata_unchanged", *now == good ? "yes" : "no"},
                         {"stray_files", Entries(root) == entries ? "0" : "some"},
                         {"sessions", Num(static_cast<int64_t>(tmux_before)) + "->" +
                                          Num(static_cast<int64_t>(listed.size()))}});
    ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
    (void)daemon.WaitExit(10s);
  }

  // With room again, the daemon starts on the previous metadata and works.
  ASSERT_EQ(unlink(JoinPath(small, "filler").c_str()), 0);
  Daemon again({.root = root});
  ASSERT_TRUE(again.Start()) << again.Log();
  auto reported = Sessions(again.socket());
  ASSERT_TRUE(reported) << reported.error().text();
  auto listed = *reported;
  ASSERT_TRUE(listed.contains(session_id));
  EXPECT_EQ(listed[session_id].name, "before full");
  auto renamed = CallMethod(again.socket(), "session.rename",
                            Json{{"sessionId", session_id}, {"displayName", "after full"},
                                 {"expectedVersion", listed[session_id].version}});
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->contains("result")) << DumpJson(*renamed);
}

}  // namespace
}  // namespace tiderun::soak
