// The app from the bundle directory on a desktop of its own: an X server with
// a tray host, a private session bus with a recording notification service,
// and the daemon the app starts. Hotkeys are pressed with xdotool, so they
// travel through the X server like a user's.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "app/shell/global_hotkeys.h"
#include "app/shell/shell_testing.h"
#include "base/files.h"
#include "kit/host_client.h"
#include "testing/testing.h"

namespace tiderun::app {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Runs xdotool with `args` on `display`; its trimmed output.
std::string Xdotool(const std::string& display, std::vector<std::string> args) {
  auto xdotool = LookPath("xdotool");
  if (!xdotool) return "";
  auto result = Run(
      Context::Background(),
      {.path = *xdotool, .args = std::move(args), .env = {{"DISPLAY", display}}, .timeout = 10s});
  if (!result) return "";
  std::string out = result->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<kit::TerminalSession> ActiveSessions(const kit::HostClient& client) {
  std::vector<kit::TerminalSession> active;
  if (auto snapshot = client.snapshot()) {
    for (const auto& s : snapshot->sessions) {
      if (s.isActive()) active.push_back(s);
    }
  }
  return active;
}

// The number of window ids in xdotool's answer, one a line.
long WindowCount(const std::string& ids) {
  return ids.empty() ? 0 : std::count(ids.begin(), ids.end(), '\n') + 1;
}

// Today's host log under `root`, where the daemon's output goes.
std::string DaemonLog(const std::string& root) {
  QFile log(QString::fromStdString(root) + "/logs/host-" +
            QDate::currentDate().toString("yyyy-MM-dd") + ".log");
  return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : "(no host log)";
}

// One desktop with the app on it. Everything ends with the object.
struct Desktop {
  TempDir home;
  std::string root = home.Join("state");
  std::string socket = root + "/tiderun.sock";
  testing::XServer x;
  std::unique_ptr<testing::Program> tray;
  std::unique_ptr<testing::SessionBus> bus;
  std::unique_ptr<testing::RecordingNotificationService> notifications;
  std::unique_ptr<testing::Program> app;

  explicit Desktop(bool withTray) {
    testing::ShellApp();
    if (!x.ok()) return;
    if (withTray) {
      if (auto trayer = LookPath("trayer")) {
        tray = std::make_unique<testing::Program>(
            *trayer, std::vector<std::string>{"--edge", "top", "--align", "right"},
            std::vector<EnvEdit>{{"DISPLAY", x.display()}});
      }
    }
    bus = std::make_unique<testing::SessionBus>();
    if (bus->ok()) {
      notifications = std::make_unique<testing::RecordingNotificationService>(bus->connection());
    }
  }

  // The app's environment: this desktop, the scratch home and state root.
  std::vector<EnvEdit> AppEnv() const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.Join("config")},
            {"XDG_RUNTIME_DIR", home.path()},
            {"XDG_STATE_HOME", std::nullopt},
            {"TIDERUN_STATE_ROOT", root},
            {"DISPLAY", x.display()},
            {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : ""},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"SHELL", "/bin/sh"},
            {"TMUX", std::nullopt}};
  }
  static std::string AppPath() {
    return std::string(TIDERUN_BUNDLE_DIR) + "/Contents/MacOS/tiderun-app";
  }

  void StartApp() {
    app = std::make_unique<testing::Program>(AppPath(), std::vector<std::string>{}, AppEnv());
  }

  // A hotkey label as the app stored it.
  std::string Label(const char* key) const {
    QSettings settings(QString::fromStdString(home.Join("config/Tiderun/TiderunApp.conf")),
                       QSettings::IniFormat);
    return settings.value(key).toString().toStdString();
  }

  ~Desktop() {
    if (app) app->Stop();
    testing::StopDaemonAt(root);
    notifications.reset();
    bus.reset();
    tray.reset();
  }
};

TEST(ShellDesktop, HotkeysDriveSessionsAndNoticesBecomeNotifications) {
  Desktop desk(/*withTray=*/true);
  ASSERT_TRUE(desk.x.ok());
  ASSERT_TRUE(desk.bus && desk.bus->ok());
  ASSERT_TRUE(desk.notifications && desk.notifications->ok());
  desk.StartApp();
  kit::HostClient client(desk.socket);
  ASSERT_TRUE(WaitFor([&] { return client.snapshot().has_value(); }, 40s)) << desk.app->errors();
  ASSERT_TRUE(WaitFor([&] {
    return desk.app->errors().find("Lumenfold hotkeys: create=0 close=0 (⌥⌘K) rename=0 (⌥⌘R)") !=
           std::string::npos;
  })) << desk.app->errors();
  // The labels are stored right after the log line.
  EXPECT_TRUE(WaitFor([&] { return desk.Label(kCloseSessionHotkeyLabelKey) == "⌥⌘K"; }));

  // Two new terminals, each in a real xterm window.
  Xdotool(desk.x.display(), {"key", "super+alt+n"});
  ASSERT_TRUE(WaitFor([&] { return ActiveSessions(client).size() == 1; }, 40s))
      << desk.app->errors();
  Xdotool(desk.x.display(), {"key", "super+alt+n"});
  ASSERT_TRUE(WaitFor([&] { return ActiveSessions(client).size() == 2; }, 40s));
  std::string windows;
  ASSERT_TRUE(WaitFor([&] {
    windows = Xdotool(desk.x.display(), {"search", "--onlyvisible", "--class", "xterm"});
    return std::count(windows.begin(), windows.end(), '\n') == 1;
  })) << windows;

  // Focus one window; the close hotkey stops its session and nothing else.
  const std::string first = windows.substr(0, windows.find('\n'));
  Xdotool(desk.x.display(), {"windowfocus", "--sync", first});
  std::optional<kit::TerminalSession> focused;
  ASSERT_TRUE(WaitFor([&] {
    auto answer = client.focusedSession();
    if (answer) focused = *answer;
    return answer.has_value();
  }));
  Xdotool(desk.x.display(), {"key", "super+alt+k"});
  ASSERT_TRUE(WaitFor([&] { return ActiveSessions(client).size() == 1; }, 40s));
  const auto remaining = ActiveSessions(client);
  EXPECT_NE(remaining[0].sessionId, focused->sessionId);

  // An agent report through the daemon reaches the notification service once.
  // The daemon forgets an agent's state once its shell is back in the
  // foreground, so something other than the shell runs in the pane meanwhile.
  auto tmux = LookPath("tmux");
  ASSERT_TRUE(tmux);
  auto inPane = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", desk.root + "/tmux/tiderun.sock"});
    auto result =
        tiderun::Run(Context::Background(),
                     {.path = *tmux, .args = args, .env = {{"TMUX", std::nullopt}}, .timeout = 5s});
    return result ? result->out : std::string();
  };
  // Notices listed before the watcher's first successful poll are only
  // recorded as seen, so the reports wait for it.
  ASSERT_TRUE(WaitFor([&] {
    return desk.app->errors().find("agent notices: watching") != std::string::npos;
  })) << desk.app->errors();
  const std::string target = "=" + remaining[0].tmuxSessionName + ":";
  inPane({"send-keys", "-t", target, "-l", "sleep 600"});
  inPane({"send-keys", "-t", target, "Enter"});
  ASSERT_TRUE(WaitFor([&] {
    return inPane({"display-message", "-p", "-t", target, "#{pane_current_command}"}) == "sleep\n";
  }));
  auto report = [&](const char* payload) {
    return tiderun::testing::CallMethod(desk.socket, "agent.event",
                                        Json{{"raw", QByteArray(payload).toBase64().toStdString()},
                                             {"tmuxSession", remaining[0].tmuxSessionName},
                                             {"agent", "codex"},
                                             {"cwd", ""}});
  };
  // A stop counts as a completion only after the agent was working.
  ASSERT_TRUE(report(R"({"hook_event_name":"UserPromptSubmit"})"));
  auto answer = report(R"({"hook_event_name":"Stop"})");
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(answer->contains("error")) << answer->dump();
  const auto& calls = desk.notifications->calls();
  auto listed = [&] {
    auto snapshot = client.snapshot();
    return snapshot ? nlohmann::json(
                          snapshot->agentNotices.value_or(std::vector<kit::AgentNotice>{}).size())
                              .dump() +
                          " notices listed; answer " + answer->dump()
                    : std::string("no snapshot");
  };
  ASSERT_TRUE(WaitFor([&] { return calls.size() == 1; }, 20s))
      << listed() << "\n"
      << desk.app->errors() << DaemonLog(desk.root);
  EXPECT_EQ(calls[0].summary.toStdString(), remaining[0].displayName + " 已完成");
  EXPECT_EQ(calls[0].body.toStdString(), "Codex 结束了本轮任务。");
  const QString firstNotice = calls[0].hints.value("x-tiderun-notice-id").toString();
  EXPECT_FALSE(firstNotice.isEmpty());
  // A second, different notice: once it has arrived, polls have come and gone
  // after the first one, which must not have been posted again.
  answer = report(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})");
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(WaitFor([&] { return calls.size() >= 2; }, 20s));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].hints.value("x-tiderun-notice-id").toString(), firstNotice);
  EXPECT_EQ(calls[1].summary.toStdString(), remaining[0].displayName + " 请求权限");

  // Clicking a notification brings the menu window forward: a window of the
  // app's appears beside the ones it shows already (the tray icon).
  const std::string appPid = std::to_string(desk.app->pid());
  const std::string before =
      Xdotool(desk.x.display(), {"search", "--onlyvisible", "--pid", appPid});
  desk.notifications->invokeAction(calls[1].id, "default");
  std::string after;
  EXPECT_TRUE(WaitFor([&] {
    after = Xdotool(desk.x.display(), {"search", "--onlyvisible", "--pid", appPid});
    return WindowCount(after) > WindowCount(before);
  })) << before
      << " / " << after;
}

TEST(ShellDesktop, ATakenCloseHotkeyFallsBackToCommandControl) {
  Desktop desk(/*withTray=*/false);
  ASSERT_TRUE(desk.x.ok());
  // Another client holds Command+Option+K first.
  GlobalHotkeys other(QString::fromStdString(desk.x.display()));
  ASSERT_TRUE(other.connected());
  ASSERT_EQ(other.registerHotkey(9, 'k', HotkeyModifiers::commandOption), 0);
  desk.StartApp();
  ASSERT_TRUE(WaitFor([&] {
    return desk.app->errors().find("Lumenfold hotkeys: create=0 close=0 (⌃⌘K) rename=0 (⌥⌘R)") !=
           std::string::npos;
  })) << desk.app->errors();
  EXPECT_TRUE(WaitFor([&] { return desk.Label(kCloseSessionHotkeyLabelKey) == "⌃⌘K"; }));
  EXPECT_EQ(desk.Label(kRenameSessionHotkeyLabelKey), "⌥⌘R");

  // In-process as well: a second grab of a taken combination is refused with
  // BadAccess and leaves nothing grabbed.
  GlobalHotkeys mine(QString::fromStdString(desk.x.display()));
  EXPECT_EQ(mine.registerHotkey(2, 'k', HotkeyModifiers::commandOption), 10);
  EXPECT_NE(mine.registerHotkey(2, 'k', HotkeyModifiers::commandControl), 0);  // the app has it
}

// The visible windows of process `pid` titled "Lumenfold", one id a line.
std::string MenuWindows(const Desktop& desk, pid_t pid) {
  return Xdotool(desk.x.display(),
                 {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Lumenfold$"});
}

// What xwininfo says about window `id` on `display`.
std::string WindowInfo(const std::string& display, const std::string& id) {
  auto xwininfo = LookPath("xwininfo");
  if (!xwininfo) return "";
  auto result = Run(Context::Background(), {.path = *xwininfo,
                                            .args = {"-id", id},
                                            .env = {{"DISPLAY", display}},
                                            .timeout = 10s});
  return result ? result->out : "";
}

TEST(ShellDesktop, WithoutATrayTheMenuIsAWindowAndASecondLaunchBringsItBack) {
  Desktop desk(/*withTray=*/false);
  ASSERT_TRUE(desk.x.ok());
  desk.StartApp();
  kit::HostClient client(desk.socket);
  ASSERT_TRUE(WaitFor([&] { return client.snapshot().has_value(); }, 40s)) << desk.app->errors();
  ASSERT_TRUE(WaitFor([&] {
    return desk.app->errors().find("Lumenfold hotkeys: create=0 close=0 (⌥⌘K)") != std::string::npos;
  })) << desk.app->errors();

  // The menu opened at launch as an ordinary window: managed by the window
  // manager (so it has a taskbar entry), grabbing nothing.
  std::string window;
  ASSERT_TRUE(WaitFor([&] {
    window = MenuWindows(desk, desk.app->pid());
    return WindowCount(window) == 1;
  })) << window;
  const std::string info = WindowInfo(desk.x.display(), window);
  EXPECT_NE(info.find("Override Redirect State: no"), std::string::npos) << info;
  // With the window open the global hotkeys still reach the app.
  Xdotool(desk.x.display(), {"key", "super+alt+n"});
  EXPECT_TRUE(WaitFor([&] { return ActiveSessions(client).size() == 1; }, 40s))
      << desk.app->errors();

  // Closed, the window is gone; starting the app again brings it back and
  // the second launch ends without touching hotkeys, labels or the daemon.
  Xdotool(desk.x.display(), {"windowunmap", "--sync", window});
  ASSERT_TRUE(WaitFor([&] { return WindowCount(MenuWindows(desk, desk.app->pid())) == 0; }));
  const pid_t daemon = static_cast<pid_t>(client.snapshot()->host.pid);
  auto second = tiderun::Run(Context::Background(),
                    {.path = Desktop::AppPath(), .env = desk.AppEnv(), .timeout = 20s});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->Success()) << second->Describe() << second->err;
  EXPECT_NE(second->err.find("Lumenfold is already running"), std::string::npos) << second->err;
  EXPECT_EQ(second->err.find("Lumenfold hotkeys"), std::string::npos) << second->err;
  EXPECT_TRUE(WaitFor([&] { return WindowCount(MenuWindows(desk, desk.app->pid())) == 1; }))
      << desk.app->errors();
  EXPECT_TRUE(desk.app->ok());
  EXPECT_EQ(desk.Label(kCloseSessionHotkeyLabelKey), "⌥⌘K");
  auto after = client.snapshot();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->host.pid, daemon);
}

}  // namespace
}  // namespace tiderun::app
