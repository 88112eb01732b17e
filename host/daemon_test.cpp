// The daemon binary driven from outside: command line, start-up order, the
// single-instance lock, shutdown, and the socket under abuse.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/testing.h"
#include "testing/wait.h"

namespace tiderun {
namespace {

using namespace std::chrono_literals;
using testing::CallMethod;
using testing::Daemon;
using testing::RunHost;

// Uses lstat, so a symbolic link reports itself and not its target. A failed lookup gives 0, which
// equals none of the modes expected below and so fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A dangling symbolic link counts as existing, since lstat does not follow it.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(CommandLine, InformationalOptions) {
  TempDir dir;
  // Only named, not created: the Exists checks below show that these options exit without touching
  // the state root.
  std::string root = dir.Join("state");
  auto version = RunHost({"-version"}, {{"TIDERUN_STATE_ROOT", root}});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.13\n");

  // A relative root is resolved against the working directory; -print-paths
  // wins over -version.
  auto paths = RunHost({"--version", "-print-paths=true"}, {{"TIDERUN_STATE_ROOT", "rel/../st"}},
                       dir.path());
  EXPECT_EQ(paths.exit_code, 0);
  // `rel` does not exist in the fresh directory, so the ".." has to be resolved without it:
  // rel/../st becomes st.
  std::string abs = dir.Join("st");
  EXPECT_EQ(paths.out, "root=" + abs + "\nsocket=" + abs + "/tiderun.sock\ntmux_socket=" + abs +
                           "/tmux/tiderun.sock\nmetadata=" + abs + "/metadata.json\n");
  EXPECT_FALSE(Exists(root));
  EXPECT_FALSE(Exists(abs));

  auto unknown = RunHost({"-bogus"}, {{"TIDERUN_STATE_ROOT", root}});
  // A usage error exits with 2, apart from the 1 of a failed start, and its text goes to stderr so
  // that stdout stays empty for scripts.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(unknown.err.find("print selected tmux runtime"), std::string::npos);

  auto help = RunHost({"--help"}, {{"TIDERUN_STATE_ROOT", root}});
  // Asking for help is no error, although the text goes to stderr as well.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("print runtime paths"), std::string::npos);
  EXPECT_FALSE(Exists(root));
}

TEST(CommandLine, RuntimeInfo) {
  TempDir dir;
  auto found = RunHost({"-runtime-info"}, {{"TIDERUN_STATE_ROOT", dir.Join("s")},
                                           {"TIDERUN_TMUX", "/usr/bin/tmux"}});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  // rfind with position 0 can match only at the start, which makes this a prefix test. The version
  // is left open after the major number, so that any tmux 3 installed on the machine passes.
  EXPECT_EQ(found.out.rfind("path=/usr/bin/tmux\nversion=tmux 3", 0), 0u) << found.out;
  EXPECT_NE(found.out.find("\nsource=environment\n"), std::string::npos);
  EXPECT_FALSE(Exists(dir.Join("s")));

  // Only a carried copy may be used, and there is none next to the binary.
  auto none = RunHost({"-runtime-info"}, {{"TIDERUN_STATE_ROOT", dir.Join("s")},
                                          {"TIDERUN_TMUX_BUNDLED_ONLY", "1"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("未找到可用的 tmux"), std::string::npos) << none.err;
}

TEST(Daemon, ServesSnapshotWithPrivateState) {
  TempDir dir;
  std::string root = dir.Join("state");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // The umask may have taken bits off the mode given to mkdir; chmod makes the directory 0755 for
  // certain, so that the daemon has something to tighten.
  chmod(root.c_str(), 0755);
  Daemon daemon({.root = root});
  ASSERT_TRUE(daemon.Start());
  // An existing root is narrowed to its owner, and what the daemon puts inside it is private as
  // well.
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root + "/tmux"), 0700u);
  EXPECT_EQ(ModeOf(daemon.socket()), 0600u);
  EXPECT_EQ(ModeOf(root + "/host.lock"), 0600u);
  EXPECT_EQ(ModeOf(root + "/metadata.json"), 0600u);

  auto snap = CallMethod(daemon.socket(), "state.get");
  ASSERT_TRUE(snap) << snap.error().text();
  const Json& host = (*snap)["result"]["host"];
  EXPECT_EQ(host["version"], "0.1.13");
  EXPECT_EQ(host["pid"], daemon.pid());
  EXPECT_EQ(host["macDeviceId"].get<std::string>().size(), 36u);
  EXPECT_EQ(host["socketPath"], daemon.socket());
  EXPECT_EQ(host["stateDirectory"], root);
  EXPECT_EQ(host["tmuxAvailable"], true);
  // With tmux found, the path is reported and the error field is left out altogether, not sent
  // empty.
  EXPECT_TRUE(host.contains("tmuxPath"));
  EXPECT_FALSE(host.contains("tmuxError"));
  EXPECT_TRUE((*snap)["result"]["sessions"].is_array());

  // Without relay settings pairing says so.
  auto pairing = CallMethod(daemon.socket(), "pairing.create");
  // The call itself succeeds: a refusal by the daemon arrives as an "error" object inside the
  // reply, so both levels need checking.
  ASSERT_TRUE(pairing);
  EXPECT_EQ((*pairing)["error"]["code"], "operation_failed");
  EXPECT_EQ((*pairing)["error"]["message"], "relay is not configured");

  EXPECT_NE(daemon.Log().find("Tiderun Host 0.1.13 listening on " + daemon.socket()),
            std::string::npos);
}

// Unreadable keys must not keep the daemon from starting. It runs without pairing, reports the
// reason once and leaves the file as it found it.
TEST(Daemon, CorruptPairingKeysTurnEncryptionOffAndStayUntouched) {
  TempDir dir;
  std::string root = dir.Join("state");
  ASSERT_TRUE(SecureMkdirAll(root));
  // One key of 31 bytes spoils the whole file.
  std::string corrupt =
      "{\n  \"a-device\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\n"
      "  \"b-device\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg\"\n}\n";
  ASSERT_TRUE(WriteFileAtomic(root + "/pairing-keys.json", corrupt));
  Daemon daemon({.root = root});
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  for (const char* method : {"pairing.create", "pairing.devices"}) {
    auto reply = CallMethod(daemon.socket(), method);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"]["message"], "relay is not configured") << method;
  }
  // Revoking control does not depend on pairing and goes on working; it echoes the session id even
  // for a session that does not exist.
  auto revoked = CallMethod(daemon.socket(), "control.revoke", Json{{"sessionId", "nobody"}});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(DumpJson((*revoked)["result"]), R"({"sessionId":"nobody"})");
  // Stopped before the log is read, so that the checks below cover the whole run including
  // shutdown.
  daemon.Stop();

  std::string log = daemon.Log();
  const std::string line =
      "pairing keys unavailable, E2EE disabled: decode pairing key for b-device: e2ee: key must "
      "be 32 bytes";
  size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // The first hit starts at `at`, so a search from one further on finds only a second report. If
  // the line were missing, at + 1 would wrap to 0 and the whole log would be searched.
  EXPECT_EQ(log.find("pairing keys unavailable", at + 1), std::string::npos) << "one line";
  // This is the part that both keys have in common, so a leak of either one is found.
  EXPECT_EQ(log.find("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH"), std::string::npos)
      << "keys never reach the log";
  auto after = ReadFile(root + "/pairing-keys.json");
  ASSERT_TRUE(after);
  // Compared byte for byte: even a rewrite with the same entries in another layout would fail.
  EXPECT_EQ(*after, corrupt);
}

TEST(Daemon, SecondDaemonIsRefusedAndFirstKeepsItsSocket) {
  Daemon first({});
  ASSERT_TRUE(first.Start());
  // The inode is noted because a path that still exists does not tell whether the second process
  // unlinked the socket and bound a new one.
  struct stat before;
  ASSERT_EQ(lstat(first.socket().c_str(), &before), 0);

  // Sharing the state root is what makes the two collide; RunHost returns once the second process
  // has exited.
  auto second = RunHost({}, {{"TIDERUN_STATE_ROOT", first.root()}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another Lumenfold Host is already running: "), std::string::npos)
      << second.err;

  struct stat after;
  ASSERT_EQ(lstat(first.socket().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The file being the same is not enough: the first daemon must still answer on it.
  EXPECT_TRUE(CallMethod(first.socket(), "state.get"));
}

TEST(Daemon, SigtermRemovesSocketAndReleasesLock) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  auto result = daemon.Stop();
  EXPECT_EQ(result.exit_code, 0) << daemon.Log();
  EXPECT_FALSE(Exists(daemon.socket()));
  std::string lock = daemon.root() + "/host.lock";
  // The lock file itself stays behind after a shutdown. What counts is the flock on it, which is
  // tried next.
  ASSERT_TRUE(Exists(lock));
  int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes this fail at once if somebody still holds the lock, where a plain LOCK_EX would
  // hang the test.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // Closing the descriptor drops the lock taken here; kept open, it would stand in the way of the
  // daemon started next.
  close(fd);

  Daemon again({.root = daemon.root()});
  EXPECT_TRUE(again.Start());
}

TEST(Daemon, ShutdownMethodAnswersFirstThenStops) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  auto answer = CallMethod(daemon.socket(), "host.shutdown");
  ASSERT_TRUE(answer);
  // Receiving this result at all shows that the reply was written before the process went down.
  EXPECT_EQ(DumpJson((*answer)["result"]), R"({"ok":true})");
  // No signal is sent, so the exit has to come from the method call itself.
  auto exited = daemon.WaitExit(10s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_FALSE(Exists(daemon.socket()));
}

// Each case spoils a new state root in one way and expects exit code 1 with a message that names
// the cause. Where metadata was present before, it must be unchanged afterwards.
TEST(Daemon, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> prepare;
    std::string want;  // in the log; "<root>" stands for the state root
  } cases[] = {
      {"regular file at the socket path",
       [](const std::string& root) {
         ASSERT_TRUE(SecureMkdirAll(root));
         ASSERT_TRUE(WriteFileAtomic(root + "/tiderun.sock", "not a socket"));
       },
       "refusing to replace non-socket IPC path: <root>/tiderun.sock"},
      {"root is a symbolic link",
       [](const std::string& root) {
         // The link points to a proper private directory, so nothing but the link itself can be
         // the reason for the refusal.
         ASSERT_TRUE(SecureMkdirAll(root + "-real"));
         ASSERT_EQ(symlink((root + "-real").c_str(), root.c_str()), 0);
       },
       "private path is not a real directory: <root>"},
      {"tmux directory is a file",
       [](const std::string& root) {
         ASSERT_TRUE(SecureMkdirAll(root));
         ASSERT_TRUE(WriteFileAtomic(root + "/tmux", "x"));
       },
       "private path is not a real directory: <root>/tmux"},
      {"metadata of another schema",
       [](const std::string& root) {
         ASSERT_TRUE(SecureMkdirAll(root));
         ASSERT_TRUE(WriteFileAtomic(root + "/metadata.json", "{\"schemaVersion\":2}"));
       },
       "unsupported metadata schema version 2"},
      {"metadata nested too deep",
       [](const std::string& root) {
         ASSERT_TRUE(SecureMkdirAll(root));
         // 100,000 nested arrays against a limit of 512. The parser has to give up by counting
         // levels; following them all by recursion could exhaust the stack.
         ASSERT_TRUE(WriteFileAtomic(root + "/metadata.json",
                                     "{\"schemaVersion\":1,\"sessions\":[" + std::string(100000, '[') +
                                         std::string(100000, ']') + "]}"));
       },
       "decode metadata: json: nesting deeper than 512 levels"},
      {"metadata that is not JSON",
       [](const std::string& root) {
         ASSERT_TRUE(SecureMkdirAll(root));
         // The object breaks off after its comma. The wanted text stops at the prefix, which
         // leaves the parser's own wording open.
         ASSERT_TRUE(WriteFileAtomic(root + "/metadata.json", "{\"schemaVersion\":1,"));
       },
       "decode metadata: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string root = dir.Join("state");
    // A failed ASSERT inside `prepare` returns from the lambda alone, so the run below still takes
    // place and may report a second failure.
    c.prepare(root);
    std::string metadata_before;
    // Stays empty when the case wrote no metadata, which skips the comparison at the end.
    if (auto m = ReadFile(root + "/metadata.json")) metadata_before = *m;
    auto run = RunHost({}, {{"TIDERUN_STATE_ROOT", root}});
    EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.err;
    std::string want = c.want;
    // 6 is the length of "<root>". The real path is known only now, because the directory is made
    // anew for each case.
    if (auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, root);
    EXPECT_NE(run.err.find(want), std::string::npos) << c.name << ": " << run.err;
    if (!metadata_before.empty()) {
      // A daemon that cannot read its metadata must not replace it with an empty state, or the
      // user's sessions would be lost.
      EXPECT_EQ(*ReadFile(root + "/metadata.json"), metadata_before) << c.name;
    }
  }
}

TEST(Daemon, StateRootOfAnotherUserIsRefused) {
  // Only root may give a file to another user, so an ordinary test run skips this.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  std::string root = dir.Join("state");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Any uid other than the caller's would do here.
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  auto run = RunHost({}, {{"TIDERUN_STATE_ROOT", root}});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("private directory is not owned by the current user: " + root),
            std::string::npos)
      << run.err;
  // Running as root, the daemon could have changed the mode. That it is still 0755 shows that
  // ownership is checked before permissions are tightened.
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_FALSE(Exists(root + "/tiderun.sock"));
}

// Peak resident memory of a process in kB, from /proc.
long PeakResidentKB(pid_t pid) {
  // Returns -1 if the file cannot be read or has no such line; callers must check for it before
  // comparing with an upper bound.
  auto status = ReadFile(Sprintf("/proc/%d/status", static_cast<int>(pid)));
  if (!status) return -1;
  auto at = status->find("VmHWM:");
  // VmHWM is the kernel's high-water mark, so a peak that has already passed still counts. The 6
  // skips "VmHWM:"; strtol then passes over the padding and stops before " kB".
  return at == std::string::npos ? -1 : strtol(status->c_str() + at + 6, nullptr, 10);
}

// Hostile requests: nesting deep enough to exhaust a stack, many clients each
// sending a whole budget of it at once, and idle connections by the hundred.
TEST(Daemon, HostileRequestsNeitherCrashNorStarveIt) {
  // A first request and a short pause come before the baseline, so that one-time start-up work and
  // the thread of that request do not blur the thread count.
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(CallMethod(daemon.socket(), "state.get"));
  std::this_thread::sleep_for(300ms);
  int threads_before = testing::CountThreads(daemon.pid());

  {
    // The block closes this connection before the crowd of clients arrives.
    auto conn = testing::Connect(daemon.socket());
    ASSERT_TRUE(conn);
    // A complete envelope of about 100 kB, so that the nesting is the one thing wrong with it.
    conn->Send(R"({"version":1,"id":"deep","method":"agent.event","params":{"raw":"e30=","x":)" +
               std::string(50000, '[') + std::string(50000, ']') + "}}");
    auto line = conn->ReadLine();
    ASSERT_TRUE(line) << daemon.Log();
    // Getting an error reply, and not a closed connection, shows that the parser refused the depth
    // in good order.
    EXPECT_EQ((*ParseJson(*line))["error"]["code"], "invalid_request");
  }

  // 64 clients, each sending 1 MiB of nesting at the same time.
  constexpr int kClients = 64;
  // Two halves of 524,280 brackets make 1,048,560 bytes, 16 short of 1 MiB.
  const std::string nested = std::string(512 * 1024 - 8, '[') + std::string(512 * 1024 - 8, ']');
  std::vector<std::string> codes(kClients);
  std::vector<std::thread> clients;
  // Thread i writes to codes[i] and nothing else, and the vector is not resized meanwhile, so no
  // lock is needed. A code stays empty when connecting, reading or parsing fails.
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = testing::Connect(daemon.socket());
      if (!conn) return;
      conn->Send(nested);
      auto line = conn->ReadLine(20000ms);
      if (!line) return;
      auto got = ParseJson(*line);
      if (got) codes[i] = (*got)["error"]["code"];
    });
  }
  for (auto& t : clients) t.join();
  int refused_as_unreadable = 0;
  for (const auto& code : codes) {
    // A client beyond the cap may be turned away before its answer.
    EXPECT_TRUE(code.empty() || code == "invalid_request" || code == "operation_failed") << code;
    refused_as_unreadable += code == "invalid_request";
  }
  // At least half of the clients must have reached the parser. Without this, a daemon that turned
  // everybody away would pass the memory check for nothing.
  EXPECT_GE(refused_as_unreadable, 32);
  long peak_kb = PeakResidentKB(daemon.pid());
  std::cout << "peak resident memory after " << kClients << " nested 1 MiB requests: " << peak_kb
            << " kB\n";
  // Rules out the -1 of a failed measurement, which would satisfy the upper bound below.
  EXPECT_GT(peak_kb, 0);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine; the bound holds for
  // the daemon as shipped.
  EXPECT_LT(peak_kb, 150 * 1024);
#endif

  // Idle connections hold at most 32 threads.
  std::vector<testing::Conn> idle;
  for (int i = 0; i < 100; ++i) {
    auto conn = testing::Connect(daemon.socket());
    ASSERT_TRUE(conn);
    // Moved into the vector to stay open; a connection left in `conn` would be closed at the end
    // of each turn.
    idle.push_back(std::move(*conn));
  }
  // Gives the daemon time to accept the connections and start its threads, so that the count is
  // not taken too early.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(testing::CountThreads(daemon.pid()), threads_before + 32);
  // Closed before the last request, which checks that the daemon is usable again after the crowd
  // has left.
  idle.clear();
  auto snap = CallMethod(daemon.socket(), "state.get");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ((*snap)["result"]["host"]["pid"], daemon.pid());
}

TEST(Daemon, StaleSocketIsReplaced) {
  Daemon first({});
  ASSERT_TRUE(first.Start());
  // A killed daemon leaves its socket file behind.
  kill(first.pid(), SIGKILL);
  // The kernel drops the lock when the process ends, so the second daemon must not be started
  // before that.
  first.WaitExit(10s);
  // The precondition of the test: without a leftover socket, the second start would prove nothing.
  ASSERT_TRUE(Exists(first.socket()));
  Daemon second({.root = first.root()});
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(CallMethod(second.socket(), "state.get"));
}

// A daemon killed while phones watched full-screen programs leaves the mirror
// sessions of their native views; the next daemon removes them and nothing
// else.
TEST(Daemon, StaleMirrorsAreRemovedAtStart) {
  Daemon first({});
  ASSERT_TRUE(first.Start());
  auto tmux = LookPath("tmux");
  ASSERT_TRUE(tmux);
  // The tmux socket below the daemon's state root, so that the sessions made here land on the
  // server that the daemon itself uses.
  std::string socket = first.root() + "/tmux/tiderun.sock";
  // The prefix with 32 hexadecimal digits is what marks a session as a mirror in this test; "keep"
  // has no such mark and has to survive.
  const std::string mirror = "tr_mirror_0123456789abcdef0123456789abcdef";
  for (const std::string& name : {mirror, std::string("keep")}) {
    auto made = tiderun::Run(Context::Background(),
                    {.path = *tmux, .args = {"-S", socket, "new-session", "-d", "-s", name}});
    ASSERT_TRUE(made && made->Success()) << name;
  }
  // The tmux server is a process of its own and outlives the killed daemon, together with both
  // sessions.
  kill(first.pid(), SIGKILL);
  first.WaitExit(10s);

  Daemon second({.root = first.root()});
  ASSERT_TRUE(second.Start());
  auto listed = tiderun::Run(Context::Background(),
                    {.path = *tmux, .args = {"-S", socket, "list-sessions", "-F", "#{session_name}"}});
  ASSERT_TRUE(listed && listed->Success());
  // Exact equality covers both directions: the mirror is gone, and the ordinary session is still
  // there with nothing added.
  EXPECT_EQ(listed->out, "keep\n");
  EXPECT_NE(second.Log().find("removed stale mirror " + mirror), std::string::npos);
  (void)tiderun::Run(Context::Background(), {.path = *tmux, .args = {"-S", socket, "kill-server"}});
}

// Abandoned, half-sent, oversized and interrupted connections leave nothing
// behind in the daemon: its descriptors and threads return to where they were.
TEST(Daemon, AbusedConnectionsLeakNothing) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(CallMethod(daemon.socket(), "state.get"));
  // Let the thread of that first connection finish after its answer.
  std::this_thread::sleep_for(300ms);
  int fds_before = testing::CountOpenFds(daemon.pid());
  int threads_before = testing::CountThreads(daemon.pid());
  ASSERT_GT(fds_before, 0);

  std::string big(1100 * 1024, ' ');
  big = R"({"version":1,"id":"big","method":"state.get","pad":")" + big + "\"}";
  for (int round = 0; round < 3; ++round) {
    std::vector<testing::Conn> conns;
    for (int i = 0; i < 100; ++i) {
      auto conn = testing::Connect(daemon.socket());
      ASSERT_TRUE(conn) << conn.error().text();
      switch (i % 5) {
        case 0:  // opened and dropped
          break;
        case 1:  // half a request, then gone
          conn->Send(R"({"version":1,"id":)");
          break;
        case 2:  // a request, gone before the answer
          conn->Send(R"({"version":1,"id":"x","method":"state.get"})");
          break;
        case 3:  // garbage
          conn->Send("\x01\x02 not json\n");
          break;
        case 4:  // a complete request over the budget
          if (i == 4) conn->Send(big);
          break;
      }
      conns.push_back(std::move(*conn));
    }
    conns.clear();
  }
  // The daemon still answers...
  auto snap = CallMethod(daemon.socket(), "state.get");
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["result"]["host"]["pid"], daemon.pid());
  // ...and its connection threads end once their peers are gone.
  int fds_after = -1, threads_after = -1;
  testing::WaitFor(
      [&] {
        fds_after = testing::CountOpenFds(daemon.pid());
        threads_after = testing::CountThreads(daemon.pid());
        return fds_after <= fds_before && threads_after <= threads_before;
      },
      10s);
  EXPECT_EQ(fds_after, fds_before);
  EXPECT_EQ(threads_after, threads_before);
}

}  // namespace
}  // namespace tiderun

namespace tiderun {
namespace {

// A session created through the socket really runs in tmux with a window (a
// headless attach here) holding a client on it, and stopping it ends both.
TEST(DaemonSessions, CreateRenameStopOverTheSocket) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  auto created = CallMethod(daemon.socket(), "session.create");
  ASSERT_TRUE(created);
  // A refused method is still a successful call, so the reply is printed when it holds an error in
  // place of a result.
  ASSERT_TRUE((*created).contains("result")) << DumpJson(*created);
  const Json& session = (*created)["result"]["session"];
  std::string id = session["sessionId"];
  EXPECT_EQ(session["lifecycleState"], "active");
  EXPECT_EQ(session["clientAttached"], true);
  EXPECT_FALSE((*created)["result"].contains("warning"));

  auto snap = CallMethod(daemon.socket(), "state.get");
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)["result"]["sessions"].size(), 1u);
  EXPECT_EQ((*snap)["result"]["terminals"].size(), 3u);
  EXPECT_EQ((*snap)["result"]["host"]["defaultTerminal"], "com.apple.Terminal");

  // The new session has version 1, so an expected version of 9 must be refused and not overwrite
  // the name.
  auto conflict = CallMethod(daemon.socket(), "session.rename",
                             Json{{"sessionId", id}, {"displayName", "x"}, {"expectedVersion", 9}});
  ASSERT_TRUE(conflict);
  EXPECT_EQ((*conflict)["error"]["code"], "version_conflict");
  // The conflict carries the session as stored, which lets the caller retry with the right version
  // without another request.
  EXPECT_EQ((*conflict)["error"]["data"]["session"]["version"], 1);

  // Without "confirmed" the stop is refused even for a session that exists. The next call is
  // confirmed, which lets it get as far as the lookup and fail there.
  auto unconfirmed = CallMethod(daemon.socket(), "session.stop", Json{{"sessionId", id}});
  EXPECT_EQ((*unconfirmed)["error"]["code"], "confirmation_required");
  auto missing = CallMethod(daemon.socket(), "session.stop",
                            Json{{"sessionId", "nope"}, {"confirmed", true}});
  EXPECT_EQ((*missing)["error"]["code"], "not_found");
  EXPECT_EQ((*missing)["error"]["message"], "terminal session not found");

  auto stopped = CallMethod(daemon.socket(), "session.stop",
                            Json{{"sessionId", id}, {"confirmed", true}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["result"]["session"]["lifecycleState"], "ended");
  // An ended session remains known by its id, but it cannot be opened again.
  auto reattach = CallMethod(daemon.socket(), "session.reattach", Json{{"sessionId", id}});
  EXPECT_EQ((*reattach)["error"]["message"], "终端会话已经结束");
}

TEST(DaemonSessions, RegisteredAppGoneStopsTheDaemon) {
  Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  // A plain child process plays the part of the app; the daemon is given nothing but its pid.
  auto app = Spawn({.path = "/bin/sleep", .args = {"120"}});
  ASSERT_TRUE(app);
  // A pid of 0 is answered with a null result, and the daemon must not take it for an app that has
  // gone.
  auto none = CallMethod(daemon.socket(), "host.registerApp", Json{{"pid", 0}});
  EXPECT_TRUE((*none)["result"].is_null());
  auto registered = CallMethod(daemon.socket(), "host.registerApp", Json{{"pid", app->pid()}});
  EXPECT_EQ((*registered)["result"]["ok"], true);
  app->Signal(SIGKILL);
  // Reaping matters: until then the killed child is a zombie whose pid still exists, and the
  // daemon could take it for alive.
  app->Wait();
  // Nobody tells the daemon about the death, so the wait leaves it time to notice by itself.
  auto exited = daemon.WaitExit(25s);
  ASSERT_TRUE(exited) << "the daemon kept running after its app was gone";
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_NE(daemon.Log().find("menu bar app pid=" + std::to_string(app->pid()) + " is gone"),
            std::string::npos);
}

}  // namespace
}  // namespace tiderun
