/*
 * Starts real programs on pseudo-terminals and judges them by what they print to the master and
 * how they end. Tests that expect output read the master first and call Wait afterwards, since a
 * child blocked on a full terminal buffer would never exit.
 */
#include "base/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace tiderun::terminal {
namespace {

// Everything the child writes until the terminal hangs up (the child and
// anything holding the slave are gone).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  // On Linux, reading the master fails with EIO once the last slave descriptor is closed, so an
  // error ends the loop just as end of file would.
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  return out;
}

TEST(PtyTest, ChildLeadsASessionOnItsOwnTerminal) {
  // /dev/tty opens only for a process with a controlling terminal; the
  // session id equals the shell's own pid when it leads a new session.
  auto child =
      PtyChild::Start({.path = "/bin/sh",
                       .args = {"-c",
                                "exec 3</dev/tty && echo ctty=yes; stty size; tty; "
                                "cut -d' ' -f6 /proc/$$/stat; echo pid=$$; echo term=$TERM"},
                       .env = {{"TERM", "xterm-256color"}},
                       .size = {100, 30}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  std::string out = ReadAll(child->master_fd());
  RunResult result = child->Wait();
  EXPECT_EQ(result.exit_code, 0) << out;
  EXPECT_NE(out.find("ctty=yes"), std::string::npos) << out;
  // stty prints rows before columns, so the size {100, 30} reads back as "30 100".
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find(child->tty()), std::string::npos) << out;
  // Field 6 of /proc/PID/stat is the session id. It must equal the pid, and the terminal turns
  // each newline into "\r\n", hence the separator.
  EXPECT_NE(out.find(std::to_string(child->pid()) + "\r\npid=" + std::to_string(child->pid())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("term=xterm-256color"), std::string::npos) << out;
  EXPECT_EQ(child->tty().rfind("/dev/pts/", 0), 0u);
}

TEST(PtyTest, ResizeReachesTheProgram) {
  auto child = PtyChild::Start({.path = "/bin/sh",
                                .args = {"-c",
                                         "trap 'stty size; exit 0' WINCH; echo ready; "
                                         "while :; do sleep 0.05; done"},
                                .size = {80, 24}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  std::string seen;
  char buf[256];
  // The shell sets its trap before printing "ready". A resize sent earlier could be lost, because
  // SIGWINCH is ignored by default. The short sleeps in the script matter too: the shell runs a
  // trap only after its foreground command ends.
  while (seen.find("ready") == std::string::npos) {
    ssize_t got = read(child->master_fd(), buf, sizeof buf);
    ASSERT_GT(got, 0);
    seen.append(buf, static_cast<size_t>(got));
  }
  ASSERT_TRUE(child->Resize({132, 40}).has_value());
  seen += ReadAll(child->master_fd());
  EXPECT_NE(seen.find("40 132"), std::string::npos) << seen;
  EXPECT_EQ(child->Wait().exit_code, 0);
}

TEST(PtyTest, DestructionKillsTheSessionGroup) {
  pid_t pid;
  {
    auto child = PtyChild::Start({.path = "/bin/sleep", .args = {"600"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Signal 0 delivers nothing and only tests that the process exists.
    ASSERT_EQ(kill(pid, 0), 0);
  }
  // A zombie would still answer signal 0, so the failure shows that the child was reaped as well
  // as killed.
  EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped
}

TEST(PtyTest, StartErrors) {
  EXPECT_EQ(PtyChild::Start({.path = "sh"}).error().text(),
            "start sh: executable path is not absolute");
  auto missing = PtyChild::Start({.path = "/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "start /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace tiderun::terminal
