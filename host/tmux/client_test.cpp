/*
 * Tests the tmux client at two levels. The first group uses a recording fake runner, or no tmux at
 * all, to check the name rule, the exact arguments, the error texts and the socket directory. The
 * ServerTest group talks to a real private tmux server and checks what sessions, panes and
 * attached clients look like through the client's own queries. Attaching takes time, so those
 * tests wait for a state instead of assuming it.
 */
#include "host/tmux/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "host/tmux/input.h"
#include "host/tmux/tmux_testing.h"
#include "testing/wait.h"

namespace tiderun::tmux {
namespace {

using testing::ControlClient;
using tiderun::testing::WaitFor;
using testing::FakeRunner;
using testing::PtyClient;

const Context kBg = Context::Background();
using Names = std::set<std::string>;

TEST(SessionNameTest, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The character cases are long enough to pass the length check, so they fail for the character
  // itself: "tr_aBc" has 6 bytes and differs from a valid name only in its capital. The case with
  // a NUL is built with an explicit length of 8, since a plain literal would end at the NUL and
  // become the valid "tr_abc".
  const std::vector<Case> cases = {
      {"tr_abc", true},
      {"tr_" + std::string(32, 'f'), true},
      {"tr_" + std::string(77, 'a'), true},   // 80 bytes
      {"tr_" + std::string(78, 'a'), false},  // 81 bytes
      {"tr_0_9", true},
      {"tr_ab", false},  // 5 bytes
      {"", false},
      {"tr_", false},
      {"tr_aBc", false},  // upper case
      {"tr_a-c", false},  // hyphen
      {"tr_abé", false},  // non-ASCII
      {"TR_abc", false},
      {"xtr_abc", false},
      {"-tr_abc", false},   // would read as an option
      {"tr_abc:0", false},  // window and pane syntax
      {"tr_abc.1", false},
      {"tr_ab=c", false},
      {"=tr_abc", false},
      {"tr_abc*", false},  // pattern characters
      {"tr_ab?c", false},
      {"tr_abc ", false},
      {"tr_abc\n", false},
      {std::string("tr_abc\0x", 8), false},
      {"$0", false},  // another session by id
      {"@1", false},
      {"%1", false},
      {"tr_abc;kill-server", false},
      {"tr_$(id)", false},
      {"tr_abc'x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSessionName(c.name), c.valid) << '"' << c.name << '"';
  }
}

// Every operation that names a session refuses a bad name before anything
// runs: the fake runner sees no command, and the executable does not even
// exist.
TEST(SessionNameTest, RefusedBeforeAnythingRuns) {
  FakeRunner runner;
  TempDir dir;
  // NewDetachedAt prepares the socket directory before it looks at the name, so the socket has to
  // lie below a writable temporary directory.
  Client client{"/nonexistent/tmux", dir.Join("tmux/sock"), &runner};
  for (std::string name : {"tr_ab", "-tr_abc", "tr_abc:", "tr_ABC", "tr_a.b", "x"}) {
    SCOPED_TRACE(name);
    // Compares the whole text, so the refusal must also arrive without a "tmux ... failed" wrapper
    // around it.
    auto expect_refused = [](const Error& e) { EXPECT_EQ(e.text(), kInvalidNameText); };
    expect_refused(client.NewDetachedAt(kBg, name, "/bin/sh", "").error());
    expect_refused(client.HasSession(kBg, name).error());
    expect_refused(client.KillSession(kBg, name).error());
    expect_refused(client.ClientTTY(kBg, name).error());
    expect_refused(client.AttachCommand(name).error());
    expect_refused(client.PaneCurrentPath(kBg, name).error());
    expect_refused(client.PaneCommand(kBg, name).error());
    expect_refused(client.PaneSize(kBg, name).error());
    expect_refused(client.CaptureVisiblePane(kBg, name).error());
    expect_refused(client.SetWindowTitle(kBg, name, "t").error());
    expect_refused(SendBytes(client, kBg, name, "x").error());
    expect_refused(SendKey(client, kBg, name, "enter").error());
    // Its result is not examined here; the empty command list at the end is what shows that it ran
    // nothing.
    LeaveCopyMode(client, kBg, name);
    auto [stats, scrolled] = Scroll(client, kBg, name, "up", 3);
    expect_refused(scrolled.error());
    EXPECT_EQ(stats.Mode, "");
    expect_refused(ResizeWindow(client, kBg, name, 80, 24).error());
    EXPECT_FALSE(DesktopWindowSize(client, kBg, name).Found);
    expect_refused(UseDesktopClientSize(client, kBg, name).error());
    // A time-out of zero returns before the first listing, so this call records no command either.
    EXPECT_FALSE(client.WaitForAttached(kBg, name, std::chrono::milliseconds(0)));
  }
  EXPECT_TRUE(runner.commands.empty());
}

TEST(ClientTest, EveryRunCarriesThePrivatePrefix) {
  FakeRunner runner;
  Client client{"/opt/tmux", "/state/tmux/tiderun.sock", &runner};
  // KillSession issues exactly one command, which keeps the recorded list easy to compare in full.
  ASSERT_TRUE(client.KillSession(kBg, "tr_abc").has_value());
  ASSERT_EQ(runner.commands.size(), 1u);
  const Command& c = runner.commands[0];
  EXPECT_EQ(c.path, "/opt/tmux");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-u", "-S", "/state/tmux/tiderun.sock", "-f",
                                              "/dev/null", "kill-session", "-t", "=tr_abc"}));
  ASSERT_EQ(c.env.size(), 1u);
  EXPECT_EQ(c.env[0].name, "TMUX");
  // The value is an empty string, not nullopt: TMUX is set to nothing rather than left unedited or
  // removed.
  EXPECT_EQ(c.env[0].value, std::optional<std::string>(""));
}

TEST(ClientTest, ErrorTexts) {
  FakeRunner runner;
  Client client{"/opt/tmux", "/s/sock", &runner};
  runner.answer = [](const Command&) {
    RunResult r;
    r.exit_code = 1;
    // The surrounding spaces and the newline must be gone from the composed text, which joins the
    // command, tmux's message and the exit status.
    r.err = "  can't find window: 9\n";
    return r;
  };
  EXPECT_EQ(client.KillSession(kBg, "tr_abc").error().text(),
            "tmux kill-session failed: can't find window: 9: exit status 1");
  runner.answer = [](const Command&) {
    RunResult r;
    // With nothing on standard error the middle part disappears, along with its colon.
    r.exit_code = 2;
    return r;
  };
  EXPECT_EQ(client.KillSession(kBg, "tr_abc").error().text(),
            "tmux kill-session failed: exit status 2");
  // Without a runner the system one is used, and the process cannot start. KillSession does not
  // look for the socket file first, so the start error is reached; HasSession would answer false
  // here. Only the beginning is compared because the system's reason follows it.
  Client missing{"/nonexistent/tmux", "/s/sock"};
  auto failed = missing.KillSession(kBg, "tr_abc");
  EXPECT_TRUE(
      StartsWith(failed.error().text(), "tmux kill-session failed: start /nonexistent/tmux"))
      << failed.error().text();
}

TEST(ClientTest, ValidationBeforeRunning) {
  FakeRunner runner;
  TempDir dir;
  Client client{"/opt/tmux", dir.Join("tmux/sock"), &runner};
  // Name and directory are valid here, so the shell check is the one that answers; the next call
  // passes a good shell to reach the directory check.
  EXPECT_EQ(client.NewDetachedAt(kBg, "tr_abc", "sh", "").error().text(),
            "shell path must be absolute");
  EXPECT_EQ(client.NewDetachedAt(kBg, "tr_abc", "/bin/sh", "work").error().text(),
            "working directory must be absolute");
  EXPECT_EQ(client.SetWindowTitle(kBg, "tr_abc", "").error().text(),
            "window title must not be empty");
  // Each client breaks one condition: relative path, relative socket, empty path, empty socket.
  for (Client c : {Client{"tmux", "/s/sock"}, Client{"/opt/tmux", "sock"}, Client{"", "/s/sock"},
                   Client{"/opt/tmux", ""}}) {
    EXPECT_EQ(c.AttachCommand("tr_abc").error().text(),
              "tmux executable and socket must use absolute paths");
  }
  EXPECT_TRUE(runner.commands.empty());
}

TEST(ClientTest, AttachCommandQuotesEveryVariablePart) {
  Client client{"/Applications/Tide run.app/it's/tmux", "/Users/o'neil/state/tmux/tiderun.sock"};
  auto line = client.AttachCommand("tr_abc");
  ASSERT_TRUE(line.has_value());
  // A single quote inside a quoted part closes the quotes, adds the quote character in double
  // quotes and opens them again, so it's becomes 'it'"'"'s'.
  EXPECT_EQ(*line,
            "exec /usr/bin/env -u TMUX '/Applications/Tide run.app/it'\"'\"'s/tmux' -u -S "
            "'/Users/o'\"'\"'neil/state/tmux/tiderun.sock' -f /dev/null attach-session -t "
            "'=tr_abc'");
}

TEST(ClientTest, SocketDirectoryIsPrivateAndReal) {
  TempDir dir;
  Client client{"/opt/tmux", dir.Join("a/b/sock")};
  ASSERT_TRUE(client.EnsureSocketDirectory().has_value());
  struct stat st;
  ASSERT_EQ(lstat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The directory now exists with looser permissions. Creation has nothing left to do, so this
  // proves that the mode is set on every call and not just at creation.
  ASSERT_EQ(chmod(dir.Join("a/b").c_str(), 0755), 0);
  ASSERT_TRUE(client.EnsureSocketDirectory().has_value());
  ASSERT_EQ(lstat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The creation step follows the link and finds a directory, so it succeeds; the later lstat sees
  // the link itself and refuses it.
  ASSERT_EQ(symlink(dir.Join("a/b").c_str(), dir.Join("link").c_str()), 0);
  Client linked{"/opt/tmux", dir.Join("link/sock")};
  EXPECT_EQ(linked.EnsureSocketDirectory().error().text(),
            "tmux socket directory is not a real directory");
  // A regular file in the directory's place already fails in the creation step, hence the
  // different prefix.
  ASSERT_TRUE(WriteFileAtomic(dir.Join("file"), "x").has_value());
  Client file{"/opt/tmux", dir.Join("file/sock")};
  EXPECT_TRUE(
      StartsWith(file.EnsureSocketDirectory().error().text(), "create tmux socket directory: "));
}

using ServerTest = testing::PrivateServerTest;

TEST_F(ServerTest, NoServerYetMeansNoSessions) {
  auto has = client_.HasSession(kBg, "tr_abc");
  ASSERT_TRUE(has.has_value()) << has.error().text();
  EXPECT_FALSE(*has);
  auto names = client_.ListSessionNames(kBg);
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_TRUE(names->empty());
  auto clients = client_.ListClientSessions(kBg);
  ASSERT_TRUE(clients.has_value()) << clients.error().text();
  EXPECT_TRUE(clients->empty());
  auto tty = client_.ClientTTY(kBg, "tr_abc");
  ASSERT_TRUE(tty.has_value()) << tty.error().text();
  EXPECT_EQ(*tty, "");
  // Real failures are still failures.
  auto other = client_.Run(kBg, {"no-such-command"});
  // Run() passes every failure on; only the queries above turn a missing server into an empty
  // answer.
  EXPECT_FALSE(other.has_value());
}

TEST_F(ServerTest, CreateInspectKill) {
  StartSession("tr_abc123");
  struct stat st;
  ASSERT_EQ(lstat(DirName(client_.Socket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Here and below, the value_or fallback is the opposite of what is expected, so a failed call
  // cannot pass as the right answer.
  EXPECT_EQ(client_.HasSession(kBg, "tr_abc123").value_or(false), true);
  // Exact targets: a prefix of a session's name is not that session.
  EXPECT_EQ(client_.HasSession(kBg, "tr_abc").value_or(true), false);
  EXPECT_EQ(client_.ListSessionNames(kBg).value_or(Names{}), std::set<std::string>{"tr_abc123"});
  EXPECT_EQ(client_.PaneCurrentPath(kBg, "tr_abc123").value_or(""), dir_.path());
  EXPECT_EQ(client_.PaneCommand(kBg, "tr_abc123").value_or(""), "sh");
  auto size = client_.PaneSize(kBg, "tr_abc123");
  ASSERT_TRUE(size.has_value()) << size.error().text();
  // 80 by 24 is tmux's default for a session that no client has sized.
  EXPECT_EQ(size->Columns, 80);
  EXPECT_EQ(size->Rows, 24);
  // NewDetachedAt ignores a failure to set this option, so only reading it back shows that it took
  // effect.
  EXPECT_EQ(TrimSpace(client_.Run(kBg, {"show-options", "-g", "-v", "mouse"}).value_or("")), "on");

  // The second session keeps the server alive after the first is killed. Without it, the repeated
  // kill could meet a missing server and fail with another message.
  StartSession("tr_other");
  ASSERT_TRUE(client_.KillSession(kBg, "tr_abc123").has_value());
  EXPECT_EQ(client_.HasSession(kBg, "tr_abc123").value_or(true), false);
  EXPECT_EQ(client_.HasSession(kBg, "tr_other").value_or(false), true);
  auto again = client_.KillSession(kBg, "tr_abc123");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            "tmux kill-session failed: can't find session: tr_abc123: exit status 1");

  // Killing the last session ends the server; that is "no sessions" again.
  ASSERT_TRUE(client_.KillSession(kBg, "tr_other").has_value());
  // The server may still be exiting at this moment, so any of its "no session" or "no server"
  // messages has to lead to the same answer.
  EXPECT_EQ(client_.HasSession(kBg, "tr_other").value_or(true), false);
  EXPECT_TRUE(client_.ListSessionNames(kBg).value_or(Names{"x"}).empty());
}

TEST_F(ServerTest, CaptureAndPaneSizeOfSplitWindow) {
  StartSession("tr_cap");
  // The shell's echo of the typed line shows the unevaluated arithmetic, so "mark-42" can appear
  // on the screen only once the command has run. The carriage return stands for Enter.
  ASSERT_TRUE(SendBytes(client_, kBg, "tr_cap", "echo mark-$((6*7))\r").has_value());
  ASSERT_TRUE(WaitFor([&] {
    auto screen = client_.CaptureVisiblePane(kBg, "tr_cap");
    return screen && screen->find("mark-42") != std::string::npos;
  }));
  // list-panes now prints one line per pane, such as "80,12" and "80,11". The second comma in that
  // text is what makes PaneSize refuse it.
  ASSERT_TRUE(client_.Run(kBg, {"split-window", "-t", "=tr_cap:"}).has_value());
  auto size = client_.PaneSize(kBg, "tr_cap");
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(StartsWith(size.error().text(), "decode tmux pane size \"")) << size.error().text();
}

TEST_F(ServerTest, WindowTitle) {
  StartSession("tr_title");
  // The leading hyphen would be read as an option without the "--" that SetWindowTitle puts before
  // the title.
  ASSERT_TRUE(client_.SetWindowTitle(kBg, "tr_title", "-build #1").has_value());
  EXPECT_EQ(Display("=tr_title:0", "#{window_name}"), "-build #1");
  EXPECT_EQ(Display("=tr_title:", "#{automatic-rename}"), "0");
  // The T: modifier expands the option's content as a format, giving the text as displayed instead
  // of the stored "[#{window_name}] ".
  EXPECT_EQ(Display("=tr_title:", "#{T:status-left}"), "[-build #1] ");
  EXPECT_EQ(Display("=tr_title:", "#{status-left-length}"), "48");
}

TEST_F(ServerTest, AttachedClients) {
  StartSession("tr_att");
  StartSession("tr_other");
  {
    ControlClient control(client_, "tr_att");
    // Asks tmux directly, because ListClientSessions leaves control clients out and could not tell
    // "filtered" from "not attached yet".
    ASSERT_TRUE(WaitFor([&] {
      auto out = client_.Run(kBg, {"list-clients", "-F", "#{client_control_mode}"});
      return out && out->find('1') != std::string::npos;
    }));
    // A control-mode client alone is not a terminal window.
    EXPECT_TRUE(client_.ListClientSessions(kBg).value_or(Names{"x"}).empty());
    EXPECT_EQ(client_.ClientTTY(kBg, "tr_att").value_or("x"), "");
    // Polls at about 0, 150 and 300 ms; the last is past the 200 ms limit, so it gives up there.
    EXPECT_FALSE(client_.WaitForAttached(kBg, "tr_att", std::chrono::milliseconds(200)));

    // Joins the same session while the control client is still attached, so the queries below must
    // pick the ordinary client out of two.
    PtyClient window(client_, "tr_att", 100, 30);
    EXPECT_TRUE(client_.WaitForAttached(kBg, "tr_att", std::chrono::seconds(10)));
    EXPECT_EQ(client_.ListClientSessions(kBg).value_or(Names{}), std::set<std::string>{"tr_att"});
    EXPECT_EQ(client_.ClientTTY(kBg, "tr_att").value_or(""), window.tty());
    EXPECT_EQ(client_.ClientTTY(kBg, "tr_other").value_or("x"), "");
    EXPECT_FALSE(client_.WaitForAttached(kBg, "tr_other", std::chrono::milliseconds(0)));
  }
  // The attach command is a shell line that really attaches.
  auto line = client_.AttachCommand("tr_other");
  ASSERT_TRUE(line.has_value());
  // tmux refuses to attach without a usable terminal type, so TERM is set explicitly.
  Command sh{.path = "/bin/sh", .args = {"-c", *line}, .env = {{"TERM", "xterm"}}};
  // Run it on a terminal, as a terminal window would.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  // O_NOCTTY keeps the terminal from becoming the test process's own; the child gets a new session
  // instead.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  sh.stdin_mode = sh.stdout_mode = sh.stderr_mode = Stdio::kFd;
  sh.stdin_fd = sh.stdout_fd = sh.stderr_fd = slave;
  sh.new_session = true;
  auto child = Spawn(sh);
  // Our copy has to go: the drain thread's read ends only when no process holds the slave open any
  // more.
  close(slave);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // Somebody must read what tmux draws, or the terminal's buffer could fill up and block the
  // writer.
  std::thread drain([master] {
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  });
  // EXPECT rather than ASSERT, because an early return would destroy a thread that was not joined,
  // which terminates the program.
  EXPECT_TRUE(client_.WaitForAttached(kBg, "tr_other", std::chrono::seconds(10)));
  // The line uses exec throughout, so this pid is the tmux client itself and not a shell around
  // it.
  child->Signal(SIGKILL);
  child->Wait();
  // Joined before the master is closed, so the descriptor does not vanish under a read in
  // progress.
  drain.join();
  close(master);
}

TEST_F(ServerTest, WaitForAttachedEndsWithItsContext) {
  StartSession("tr_wait");
  Context ctx = kBg.WithCancel();
  // Cancelled before the call: the first listing fails, which counts as "not yet", and the check
  // of the context then ends the loop. If that check were lost, the test could run for up to 30
  // seconds.
  ctx.Cancel();
  EXPECT_FALSE(client_.WaitForAttached(ctx, "tr_wait", std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tiderun::tmux
