#include "host/terminal/linux_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "host/terminal/apps.h"
#include "host/tmux/tmux_testing.h"
#include "testing/env.h"
#include "testing/wait.h"

namespace tiderun::terminal {
namespace {

using namespace std::chrono_literals;
using tiderun::testing::WaitFor;
using tmux::testing::WriteExecutable;
using Window = LinuxDesktop::WindowInfo;

const Context kBg = Context::Background();

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::optional<std::string> GetEnv(const char* name) {
  const char* value = getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A private tmux server (from the tmux tests), a private HOME, no display
// unless a test starts one, and a desktop stand-in. Every window the test
// opened must be gone once the server is killed.
class DesktopTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    saved_path_ = GetEnv("PATH");
    desktop_env_.Unset("DISPLAY");
    desktop_ = std::make_unique<LinuxDesktop>();
  }

  void TearDown() override {
    PrivateServerTest::TearDown();  // kill-server: every client, so every window, ends
    EXPECT_TRUE(WaitFor([&] { return desktop_->Windows().empty(); }));
    desktop_.reset();
    for (pid_t pid : pids_) EXPECT_TRUE(Gone(pid)) << pid;
    desktop_env_.Restore();
  }

  App Find(const std::string& bundle_id) {
    for (const auto& app : desktop_->Discover()) {
      if (app.terminal.BundleID == bundle_id) return app;
    }
    ADD_FAILURE() << bundle_id;
    return {};
  }

  // Starts the session `name` and opens a window of `bundle_id` on it; the
  // tmux client inside attaches on the window's terminal.
  Window Open(const std::string& name, const std::string& bundle_id = kTerminalBundleID) {
    StartSession(name);
    auto attach = client_.AttachCommand(name);
    EXPECT_TRUE(attach.has_value());
    auto before = desktop_->Windows();
    auto launched = desktop_->Launch(kBg, Find(bundle_id), *attach);
    EXPECT_TRUE(launched.has_value()) << launched.error().text();
    Window opened;
    for (const auto& window : desktop_->Windows()) {
      bool known = std::any_of(before.begin(), before.end(),
                               [&](const Window& w) { return w.pid == window.pid; });
      if (!known) opened = window;
    }
    EXPECT_GT(opened.pid, 0);
    pids_.push_back(opened.pid);
    EXPECT_EQ(opened.bundle_id, bundle_id);
    EXPECT_TRUE(client_.WaitForAttached(kBg, name, 10s)) << name;
    auto tty = client_.ClientTTY(kBg, name);
    EXPECT_TRUE(tty.has_value());
    EXPECT_EQ(*tty, opened.tty);
    return opened;
  }

  void ExpectFront(const Window& window) {
    std::string bundle_id;
    auto front = desktop_->FrontmostTerminal(kBg, &bundle_id);
    ASSERT_TRUE(front.has_value()) << front.error().text();
    EXPECT_EQ(front->bundle_id, window.bundle_id);
    EXPECT_EQ(front->tty, window.tty);
    EXPECT_EQ(bundle_id, window.bundle_id);
  }

  bool Focus(const Window& window) {
    auto focused = desktop_->Focus(kBg, Find(window.bundle_id), window.tty);
    EXPECT_TRUE(focused.has_value()) << focused.error().text();
    return focused.value_or(false);
  }

  bool Attached(const std::string& name) {
    auto sessions = client_.ListClientSessions(kBg);
    return sessions && sessions->contains(name);
  }

  // The whole life of two windows: launch, focus and front window, close by
  // device, and a window ending with its session.
  void TwoWindows(const std::string& second_bundle_id) {
    Window first = Open("tr_first");
    Window second = Open("tr_second", second_bundle_id);
    EXPECT_NE(first.tty, second.tty);

    EXPECT_TRUE(Focus(first));
    ExpectFront(first);
    EXPECT_TRUE(Focus(second));
    ExpectFront(second);
    EXPECT_TRUE(Focus(first));
    ExpectFront(first);

    // The device text may come without "/dev/".
    ASSERT_TRUE(
        desktop_->CloseWindowWithTTY(kBg, kTerminalBundleID, first.tty.substr(5)).has_value());
    EXPECT_TRUE(Gone(first.pid));  // reaped before Close returned
    EXPECT_TRUE(WaitFor([&] { return !Attached("tr_first"); }));
    EXPECT_TRUE(*client_.HasSession(kBg, "tr_first"));  // only the window went
    ASSERT_EQ(desktop_->Windows().size(), 1u);
    auto focused = desktop_->Focus(kBg, Find(kTerminalBundleID), first.tty);
    ASSERT_TRUE(focused.has_value());
    EXPECT_FALSE(*focused);

    ASSERT_TRUE(client_.KillSession(kBg, "tr_second").has_value());
    EXPECT_TRUE(WaitFor([&] { return desktop_->Windows().empty(); }));
    EXPECT_TRUE(Gone(second.pid));
  }

  // A directory on the search path holding a `ghostty` that opens xterm
  // windows with the arguments it was given.
  std::string FakeGhostty() {
    std::string dir = dir_.Join("bin");
    std::filesystem::create_directories(dir);
    WriteExecutable(dir + "/ghostty", "#!/bin/sh\nexec /usr/bin/xterm \"$@\"\n");
    desktop_env_.Set("PATH", dir + ":" + saved_path_.value_or("/usr/bin:/bin"));
    return dir + "/ghostty";
  }

  std::unique_ptr<LinuxDesktop> desktop_;
  std::vector<pid_t> pids_;
  std::optional<std::string> saved_path_;
  // DISPLAY and PATH as a test changed them, put back at the end of TearDown.
  tiderun::testing::ScopedEnv desktop_env_;
};

TEST_F(DesktopTest, RecordsMatchTheMacOnes) {
  auto apps = desktop_->Discover();
  ASSERT_EQ(apps.size(), 3u);
  for (size_t i = 0; i < apps.size(); ++i) {
    App expected = MakeApp(SupportedBundleIDs()[i], apps[i].Path);
    EXPECT_EQ(apps[i].terminal, expected.terminal);
  }
  desktop_env_.Set("PATH", "/nonexistent");
  apps = desktop_->Discover();
  EXPECT_TRUE(apps[0].terminal.Installed);
  EXPECT_EQ(apps[0].Path, "/bin/sh");  // headless: the shell on its own terminal
  EXPECT_FALSE(apps[1].terminal.Installed);
  EXPECT_FALSE(apps[2].terminal.Installed);

  std::string ghostty = FakeGhostty();
  apps = desktop_->Discover();
  EXPECT_TRUE(apps[1].terminal.Installed);
  EXPECT_EQ(apps[1].Path, ghostty);
  EXPECT_FALSE(apps[2].terminal.Installed);
}

TEST_F(DesktopTest, Refusals) {
  auto iterm = desktop_->Launch(kBg, MakeApp(kITerm2BundleID, "/x"), "exec true");
  ASSERT_FALSE(iterm.has_value());
  EXPECT_EQ(iterm.error().text(), "iTerm2 未安装");
  auto empty = desktop_->Launch(kBg, Find(kTerminalBundleID), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "attach command is empty");

  auto focused = desktop_->Focus(kBg, Find(kITerm2BundleID), "/dev/pts/0");
  ASSERT_TRUE(focused.has_value());
  EXPECT_FALSE(*focused);
  auto invalid = desktop_->Focus(kBg, Find(kTerminalBundleID), "pts/0");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "invalid tty \"pts/0\"");

  EXPECT_TRUE(desktop_->CloseWindowWithTTY(kBg, "org.example.term", "/dev/pts/0").has_value());
  EXPECT_TRUE(desktop_->CloseWindowWithTTY(kBg, kTerminalBundleID, " ").has_value());

  auto front = desktop_->FrontmostTerminal(kBg, nullptr);
  ASSERT_FALSE(front.has_value());
  EXPECT_EQ(front.error().text(), "no terminal window is open");
  EXPECT_TRUE(desktop_->Windows().empty());
}

TEST_F(DesktopTest, HeadlessWindows) {
  FakeGhostty();  // installed, but without a display it is driven headless too
  // Killing the server's last session ends the server, and a session created
  // while it exits fails: keep one session for the whole test.
  StartSession("tr_keep");
  Window probe = Open("tr_probe");
  EXPECT_EQ(probe.display, "");
  EXPECT_EQ(probe.tty.rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(Display("=tr_probe:", "#{client_width}x#{client_height}"), "80x24");
  ASSERT_TRUE(client_.KillSession(kBg, "tr_probe").has_value());
  EXPECT_TRUE(WaitFor([&] { return desktop_->Windows().empty(); }));

  TwoWindows(kGhosttyBundleID);
}

TEST_F(DesktopTest, DestructionLeavesWindowsOpen) {
  Window window = Open("tr_kept");
  // Destroying the stand-in stops its watchers; the window is given up, not
  // killed by us (a headless one then hangs up with its terminal).
  desktop_ = std::make_unique<LinuxDesktop>();
  // Nobody watches it any more, so the test reaps it.
  EXPECT_TRUE(WaitFor([&] { return waitpid(window.pid, nullptr, WNOHANG) == window.pid; }));
}

// Runs an X server on a free display for the test.
class DisplayTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    auto xvfb = LookPath("Xvfb");
    if (!xvfb || !LookPath("xterm") || !LookPath("xdotool")) {
      GTEST_SKIP() << "needs Xvfb, xterm and xdotool";
    }
    Command command{.path = *xvfb,
                    .args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}};
    command.stdout_mode = Stdio::kPipe;
    command.stderr_mode = Stdio::kNull;
    auto started = Spawn(command);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    xvfb_ = std::move(*started);
    // The server writes its display number once it accepts connections.
    std::string number;
    char c;
    while (read(xvfb_.stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty());
    display_ = ":" + number;
    desktop_env_.Set("DISPLAY", display_);
  }

  void TearDown() override {
    DesktopTest::TearDown();
    xvfb_.Signal(SIGTERM);
    xvfb_.Wait();
  }

  Child xvfb_;
  std::string display_;
};

TEST_F(DisplayTest, XtermWindows) {
  EXPECT_EQ(Find(kTerminalBundleID).Path, *LookPath("xterm"));
  Window probe = Open("tr_probe");
  EXPECT_EQ(probe.display, display_);
  ASSERT_TRUE(desktop_->CloseWindowWithTTY(kBg, kTerminalBundleID, probe.tty).has_value());
  EXPECT_TRUE(Gone(probe.pid));

  TwoWindows(kTerminalBundleID);
}

TEST_F(DisplayTest, GhosttyWindowAndUnknownFrontWindow) {
  FakeGhostty();
  Window window = Open("tr_ghost", kGhosttyBundleID);
  EXPECT_EQ(window.display, display_);
  EXPECT_TRUE(Focus(window));
  ExpectFront(window);

  // A window the stand-in did not open.
  Command other{.path = *LookPath("xterm"), .args = {"-e", "/bin/sleep", "600"}};
  other.stdout_mode = other.stderr_mode = Stdio::kNull;
  auto stranger = Spawn(other);
  ASSERT_TRUE(stranger.has_value());
  auto xdotool = [&](std::vector<std::string> args) {
    auto run =
        tiderun::Run(kBg, Command{.path = *LookPath("xdotool"), .args = args, .timeout = 10s});
    return run && run->Success() ? std::string(TrimSpace(run->out)) : "";
  };
  std::string id = xdotool({"search", "--sync", "--pid", std::to_string(stranger->pid())});
  ASSERT_FALSE(id.empty());
  // The window takes the focus once it is mapped.
  ASSERT_TRUE(WaitFor([&] {
    xdotool({"windowfocus", id});
    return xdotool({"getwindowfocus", "getwindowpid"}) == std::to_string(stranger->pid());
  }));
  std::string bundle_id = "unchanged";
  auto front = desktop_->FrontmostTerminal(kBg, &bundle_id);
  ASSERT_FALSE(front.has_value());
  EXPECT_EQ(front.error().text(), "frontmost app is not a supported terminal");
  EXPECT_EQ(bundle_id, "unchanged");  // no application identifier to report
  stranger->Signal(SIGKILL);
  stranger->Wait();

  EXPECT_TRUE(Focus(window));
  ExpectFront(window);
  ASSERT_TRUE(desktop_->CloseWindowWithTTY(kBg, kGhosttyBundleID, window.tty).has_value());
  EXPECT_TRUE(Gone(window.pid));
  EXPECT_TRUE(WaitFor([&] { return !Attached("tr_ghost"); }));
}

// After the daemon restarts, reattaching raises the window it opened before
// instead of opening a second one: the window is found by its terminal.
TEST_F(DisplayTest, AWindowFromBeforeARestartIsFocused) {
  Window before = Open("tr_before");
  Window other = Open("tr_other");
  EXPECT_TRUE(Focus(other));
  auto focused_pid = [&] {
    auto run = tiderun::Run(kBg, Command{.path = *LookPath("xdotool"),
                                         .args = {"getwindowfocus", "getwindowpid"},
                                         .timeout = 10s});
    return run && run->Success() ? std::string(TrimSpace(run->out)) : "";
  };
  EXPECT_EQ(focused_pid(), std::to_string(other.pid));

  desktop_ = std::make_unique<LinuxDesktop>();  // the restart: nothing known
  EXPECT_TRUE(desktop_->Windows().empty());
  EXPECT_TRUE(Focus(before));
  EXPECT_EQ(focused_pid(), std::to_string(before.pid));
  EXPECT_TRUE(Focus(other));
  EXPECT_EQ(focused_pid(), std::to_string(other.pid));
  // A terminal no window shows.
  auto none = desktop_->Focus(kBg, Find(kTerminalBundleID), "/dev/pts/999999");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // Nobody watches the windows any more, so the test reaps them.
  ASSERT_TRUE(client_.KillSession(kBg, "tr_before").has_value());
  ASSERT_TRUE(client_.KillSession(kBg, "tr_other").has_value());
  for (pid_t pid : {before.pid, other.pid}) {
    EXPECT_TRUE(WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }));
  }
}

}  // namespace
}  // namespace tiderun::terminal
