// The shell's pieces on their own: hotkey registration and fallbacks, the
// rename rule, the onboarding, the appearance, update checks, the notice
// watcher, the notification client and the diagnostic report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/shell/agent_notice_watcher.h"
#include "app/shell/appearance_controller.h"
#include "app/shell/desktop_notifications.h"
#include "app/shell/diagnostics.h"
#include "app/shell/full_disk_access.h"
#include "app/shell/global_hotkeys.h"
#include "app/shell/hotkey_actions.h"
#include "app/shell/shell_testing.h"
#include "app/shell/single_instance.h"
#include "app/shell/update_controller.h"
#include "base/files.h"
#include "kit/host_client.h"
#include "testing/testing.h"

namespace tiderun::app {
namespace {

using namespace std::chrono_literals;
using testing::ShellApp;
using testing::WaitFor;

// --- hotkeys -----------------------------------------------------------------

struct GrabCall {
  // The number tells which action an attempt is for; two attempts with the same number and key
  // differ in their modifiers.
  uint32_t number;
  char key;
  HotkeyModifiers modifiers;
};

// Stands in for the X server: RegisterAppHotkeys calls the lambda for each attempt, which records
// it first and then returns the status chosen by `answer`. Status 0 means the grab succeeded,
// anything else that it was refused. `calls` therefore holds the refused attempts too, in the
// order they were made.
HotkeyRegistration RegisterWith(std::vector<GrabCall>& calls,
                                const std::function<int(const GrabCall&)>& answer) {
  return RegisterAppHotkeys([&](uint32_t number, char key, HotkeyModifiers modifiers) {
    calls.push_back({number, key, modifiers});
    return answer(calls.back());
  });
}

TEST(Hotkeys, AllFirstCombinationsRegisterWithTheirLabels) {
  std::vector<GrabCall> calls;
  auto result = RegisterWith(calls, [](const GrabCall&) { return 0; });
  // Exactly three calls show that a successful first attempt is not followed by a fallback
  // attempt. The order n, k, r is part of what is checked.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].number, 1u);
  EXPECT_EQ(calls[0].key, 'n');
  EXPECT_EQ(calls[1].key, 'k');
  EXPECT_EQ(calls[2].key, 'r');
  EXPECT_EQ(result.logLine().toStdString(),
            "Lumenfold hotkeys: create=0 close=0 (⌥⌘K) rename=0 (⌥⌘R)");
}

TEST(Hotkeys, ATakenCombinationFallsBackToCommandControl) {
  std::vector<GrabCall> calls;
  auto result = RegisterWith(calls, [](const GrabCall& c) {
    // Only the first combination for 'k' is refused. The second attempt then succeeds, so the
    // stored status is its 0 and not the earlier 10, and the label names the combination that
    // really works. Rename keeps its own first choice.
    return c.key == 'k' && c.modifiers == HotkeyModifiers::commandOption ? 10 : 0;
  });
  EXPECT_EQ(result.closeLabel.toStdString(), "⌃⌘K");
  EXPECT_EQ(result.closeStatus, 0);
  EXPECT_EQ(result.renameLabel.toStdString(), "⌥⌘R");
}

TEST(Hotkeys, BothCombinationsTakenLeaveAnEmptyLabelAndTheLastStatus) {
  std::vector<GrabCall> calls;
  auto result = RegisterWith(calls, [](const GrabCall& c) {
    if (c.key == 'n') return 10;
    if (c.key != 'r') return 0;
    // Rename is refused twice with different codes, 10 and then 2, to show which one is kept: the
    // log line reads rename=2 with empty parentheses, because no combination is left to name.
    return c.modifiers == HotkeyModifiers::commandOption ? 10 : 2;
  });
  // The new-terminal hotkey has no fallback: one attempt only.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.key == 'n'; }), 1);
  EXPECT_EQ(result.logLine().toStdString(),
            "Lumenfold hotkeys: create=10 close=0 (⌥⌘K) rename=2 ()");
}

TEST(Hotkeys, DispatchGoesByNumberOnly) {
  ShellApp();
  HotkeyActions actions("/nonexistent/tiderun.sock");
  std::vector<uint32_t> finished;
  // Success adds 100 to the number, so one integer tells both facts: a failed close is recorded as
  // 2, a successful one would be 102.
  QObject::connect(&actions, &HotkeyActions::actionFinished,
                   [&](uint32_t number, bool ok) { finished.push_back(number + (ok ? 100 : 0)); });
  // The signature 0 differs from the one passed on the next line, yet the action runs. Number 7
  // emits no signal, so the list should hold a single entry.
  actions.dispatch(0, 2);
  actions.dispatch(kHotkeySignature, 7);  // ignored
  ASSERT_TRUE(WaitFor([&] { return finished.size() == 1; }));
  EXPECT_EQ(finished[0], 2u);  // failed quietly: nothing serves the socket
}

TEST(Hotkeys, ActionsRunWhileQtsGlobalPoolIsBusy) {
  ShellApp();
  // Slow work (report exports, notice polls) fills every thread of the
  // global pool.
  std::atomic<bool> release = false;
  std::atomic<int> blocked = 0;
  QThreadPool* global = QThreadPool::globalInstance();
  // One blocking task for each thread the global pool may have leaves it no room for further work.
  // The tasks spin until `release` is set.
  for (int i = 0; i < global->maxThreadCount(); ++i) {
    global->start([&] {
      ++blocked;
      while (!release) std::this_thread::sleep_for(5ms);
    });
  }
  // Frees the blocked threads on every way out, including a failed assertion. The flag has to be
  // set before waitForDone(), which would otherwise wait forever. Being declared after both
  // atomics, this object is destroyed before them, so no task is left reading a dead variable.
  struct Release {
    std::atomic<bool>& release;
    ~Release() {
      release = true;
      QThreadPool::globalInstance()->waitForDone();
    }
  } cleanup{release};
  // Queued tasks are not enough: the test goes on only once each of them is really holding a
  // thread.
  ASSERT_TRUE(WaitFor([&] { return blocked == global->maxThreadCount(); }));

  HotkeyActions actions("/nonexistent/tiderun.sock");
  std::optional<uint32_t> finished;
  QObject::connect(&actions, &HotkeyActions::actionFinished,
                   [&](uint32_t number, bool) { finished = number; });
  actions.dispatch(kHotkeySignature, 2);
  // The global pool stays blocked during this wait, so the signal can arrive in time only if the
  // action runs on a pool of its own.
  EXPECT_TRUE(WaitFor([&] { return finished.has_value(); }, 10s))
      << "the close hotkey waited behind the global pool";
  EXPECT_EQ(finished, std::optional<uint32_t>(2));
}

// --- rename ------------------------------------------------------------------

TEST(Rename, OnlyAChangedNameOfAtMost48CharactersIsSent) {
  const QString current = "build";
  // The trimmed text is what comes back, not the typed one. The next two lines mark the limit from
  // both sides: 48 characters pass and 49 do not. " build " is refused further down because it
  // equals the current name once trimmed.
  EXPECT_EQ(AcceptedRename("  deploy \n", current), std::optional<QString>("deploy"));
  EXPECT_EQ(AcceptedRename(QString(48, 'a'), current), std::optional<QString>(QString(48, 'a')));
  EXPECT_EQ(AcceptedRename(QString(49, 'a'), current), std::nullopt);
  EXPECT_EQ(AcceptedRename("", current), std::nullopt);
  EXPECT_EQ(AcceptedRename(" \t\n", current), std::nullopt);
  EXPECT_EQ(AcceptedRename(" build ", current), std::nullopt);
  // Characters, not bytes or UTF-16 units: 48 CJK characters and 48 emoji pass.
  EXPECT_TRUE(AcceptedRename(QString(48, QChar(0x7EC8)), current));
  QString emoji;
  // Each rocket takes two UTF-16 units, so the string has a size() of 96 while it counts as 48
  // characters. A check on size() would refuse it.
  for (int i = 0; i < 48; ++i) emoji += QString::fromUtf8("🚀");
  EXPECT_TRUE(AcceptedRename(emoji, current));
}

TEST(Rename, TheDialogHoldsTheNameInAFieldOfTheFixedSize) {
  ShellApp();
  RenameDialog dialog("build");
  EXPECT_EQ(dialog.field()->text().toStdString(), "build");
  EXPECT_EQ(dialog.field()->placeholderText().toStdString(), "终端名称");
  // The dialog is never shown here. A fixed size applies to the widget at once, so it can be read
  // without running a layout.
  EXPECT_EQ(dialog.field()->size(), QSize(280, 24));
}

// Calls presentRenameAlert directly, since without a terminal window there is no focused session
// to ask for. One created session is used for three attempts in turn: a name that is too long, a
// good one, and one sent with an outdated version.
TEST(Rename, AnAcceptedNameIsSentWithTheSessionsVersionAndRefreshes) {
  ShellApp();
  tiderun::testing::Daemon daemon({.env = {{"SHELL", "/bin/sh"}, {"DISPLAY", std::nullopt}}});
  ASSERT_TRUE(daemon.Start().has_value());
  // Stops whatever runs at the daemon's root, also when an assertion leaves the test early. It is
  // declared after `daemon` and so runs before that object is destroyed.
  struct Cleanup {
    std::string root;
    ~Cleanup() { testing::StopDaemonAt(root); }
  } cleanup{daemon.root()};
  kit::HostClient client(daemon.socket());
  auto created = client.createSession();
  ASSERT_TRUE(created) << created.error().description();

  HotkeyActions actions(daemon.socket());
  int refreshes = 0;
  auto connection =
      QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStateChanged,
                       [&] { ++refreshes; });
  std::optional<bool> outcome;
  QObject::connect(&actions, &HotkeyActions::actionFinished,
                   [&](uint32_t, bool ok) { outcome = ok; });

  actions.setAskName([](const kit::TerminalSession&) { return QString(49, 'x'); });
  actions.presentRenameAlert(created->session);
  // No waiting is needed: a refused name emits the signal inside presentRenameAlert itself, before
  // any work is handed to the pool.
  ASSERT_EQ(outcome, std::optional<bool>(false));  // nothing sent, no refresh

  outcome.reset();
  actions.setAskName([](const kit::TerminalSession&) { return QString(" 部署 "); });
  actions.presentRenameAlert(created->session);
  // The refresh count is part of the condition because its signal and the outcome are two separate
  // events. Waiting for both makes no assumption about which one is delivered first.
  ASSERT_TRUE(WaitFor([&] { return outcome.has_value() && refreshes == 1; }));
  EXPECT_TRUE(*outcome);
  auto snapshot = client.snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->sessions.size(), 1u);
  EXPECT_EQ(snapshot->sessions[0].displayName, "部署");
  // A successful rename raises the session's version. `created` still holds the old one, which the
  // next step relies on to provoke a conflict.
  EXPECT_GT(snapshot->sessions[0].version, created->session.version);

  // The stale version conflicts; the menu is still told to refresh.
  outcome.reset();
  actions.setAskName([](const kit::TerminalSession&) { return QString("again"); });
  actions.presentRenameAlert(created->session);
  ASSERT_TRUE(WaitFor([&] { return outcome.has_value() && refreshes == 2; }));
  EXPECT_FALSE(*outcome);
  // The sender is a shared instance that can outlive this test, while the lambda refers to the
  // local `refreshes`, so the connection must not stay behind.
  QObject::disconnect(connection);
}

// --- full disk access ----------------------------------------------------------

TEST(FullDiskAccessCheck, ProbesTheThreeFilesInOrder) {
  std::vector<QString> asked;
  bool granted = FullDiskAccess::isGranted("/h", [&](const QString& path) {
    asked.push_back(path);
    // Granting only the last file forces the check through all three paths, which makes their
    // order visible. It also shows that a single readable file is enough, while the later call
    // with no readable file is refused.
    return path.endsWith("chat.db");
  });
  EXPECT_TRUE(granted);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].toStdString(), "/h/Library/Safari/History.db");
  EXPECT_EQ(asked[1].toStdString(), "/h/Library/Mail");
  EXPECT_FALSE(FullDiskAccess::isGranted("/h", [](const QString&) { return false; }));
#ifndef Q_OS_MACOS
  EXPECT_TRUE(FullDiskAccess::isGranted());  // no such permission here
#endif
}

TEST(FullDiskAccessCheck, TheQuestionComesAtMostOnce) {
  ShellApp();
  QTemporaryDir dir;
  QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
  int asked = 0;
  int opened = 0;
  FullDiskAccessOnboarding onboarding{
      .isGranted = [] { return false; },
      .ask = [&] { return ++asked == 1; },
      .openSettings = [&] { ++opened; },
  };
  EXPECT_TRUE(onboarding.runIfNeeded(settings));
  // The mark is stored in the settings, not in the onboarding object, so it holds across launches.
  // The second run finds it and returns false although access is still missing.
  EXPECT_TRUE(settings.value(kFullDiskAccessShownKey).toBool());
  EXPECT_FALSE(onboarding.runIfNeeded(settings));  // access still missing: not asked again
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(opened, 1);

  // A separate settings file starts without the mark. Access that is already granted sets the mark
  // without asking, so losing the access later does not bring the question up.
  QSettings fresh(dir.filePath("granted.ini"), QSettings::IniFormat);
  onboarding.isGranted = [] { return true; };
  EXPECT_FALSE(onboarding.runIfNeeded(fresh));
  EXPECT_TRUE(fresh.value(kFullDiskAccessShownKey).toBool());
  EXPECT_EQ(asked, 1);
}

// --- appearance ----------------------------------------------------------------

TEST(Appearance, DarkAndLightForceThePaletteAndAnythingElseFollowsTheSystem) {
  ShellApp();
  // Read before anything is applied, because apply() changes the palette of the whole application.
  // It is the value that both returns to the system appearance are compared with.
  const QColor systemWindow = QApplication::palette().color(QPalette::Window);
  using A = AppearanceController::Appearance;
  EXPECT_EQ(AppearanceController::apply(QString("dark")), A::dark);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            AppearanceController::darkPalette().color(QPalette::Window));
  // The stored word is matched exactly: "Dark" with a capital is an unknown value and follows the
  // system. Coming straight after "dark", it also shows that the forced palette is undone.
  EXPECT_EQ(AppearanceController::apply(QString("Dark")), A::system);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), systemWindow);
  EXPECT_EQ(AppearanceController::apply(QString("light")), A::light);
  EXPECT_EQ(AppearanceController::apply(std::nullopt), A::system);
  EXPECT_EQ(AppearanceController::current(), A::system);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), systemWindow);
}

// --- updates -------------------------------------------------------------------

TEST(Updates, VersionsCompareNumerically) {
  // Parts are compared as numbers: 9 is less than 10, although "0.9" sorts after "0.10" as text.
  // Missing parts count as zero, so 1.2 equals 1.2.0, and the first differing part decides, so 2
  // is above 1.99.99.
  EXPECT_LT(UpdateController::compareVersions("0.9", "0.10"), 0);
  EXPECT_EQ(UpdateController::compareVersions("1.2", "1.2.0"), 0);
  EXPECT_GT(UpdateController::compareVersions("2", "1.99.99"), 0);
}

// Turns the asynchronous check into a plain call. The controller and `outcome` stay alive while it
// waits, as the callback writes to a local variable. If no answer comes, the expectation fails and
// a default outcome is returned.
UpdateOutcome CheckFeed(const QString& feedUrl, const QString& current) {
  UpdateController controller(feedUrl, current);
  std::optional<UpdateOutcome> outcome;
  controller.check([&](UpdateOutcome o) { outcome = o; });
  EXPECT_TRUE(WaitFor([&] { return outcome.has_value(); }));
  return outcome.value_or(UpdateOutcome{});
}

TEST(Updates, AUserCheckReadsTheConfiguredFeed) {
  ShellApp();
  QTemporaryDir dir;
  QFile feed(dir.filePath("feed.json"));
  ASSERT_TRUE(feed.open(QIODevice::WriteOnly));
  feed.write(R"({"version":"0.2.0","url":"https://example.invalid/get","notes":"Faster."})");
  // Closing the file flushes the text, so the controller reads a complete feed through the file
  // URL.
  feed.close();
  const QString url = QUrl::fromLocalFile(feed.fileName()).toString();

  UpdateOutcome newer = CheckFeed(url, "0.1.13");
  EXPECT_EQ(newer.kind, UpdateOutcome::Kind::available);
  EXPECT_EQ(newer.latestVersion.toStdString(), "0.2.0");
  EXPECT_EQ(newer.title().toStdString(), "发现新版本 0.2.0");
  // The same feed gives a different outcome depending on the current version: 0.2.0 equals the
  // offered one and is up to date. An unreadable feed is a failure, whereas an empty address means
  // that no feed is configured at all.
  EXPECT_EQ(CheckFeed(url, "0.2.0").kind, UpdateOutcome::Kind::upToDate);
  EXPECT_EQ(CheckFeed(url + ".missing", "0.1.0").kind, UpdateOutcome::Kind::failed);
  EXPECT_EQ(CheckFeed("", "0.1.0").kind, UpdateOutcome::Kind::notConfigured);
  // Valid JSON without a version is a failure too, not an "up to date".
  EXPECT_EQ(UpdateController::evaluate("{\"url\":\"x\"}", "0.1").kind, UpdateOutcome::Kind::failed);

  // The user-initiated check shows its outcome in a dialog.
  UpdateController controller(url, "0.1.13");
  std::optional<UpdateOutcome> shown;
  QObject::connect(&controller, &UpdateController::checked,
                   [&](const UpdateOutcome& o) { shown = o; });
  controller.checkForUpdates();
  ASSERT_TRUE(WaitFor([&] { return shown.has_value(); }));
  // By the time `checked` has been emitted the dialog must exist, since it is read right after the
  // wait.
  ASSERT_NE(controller.dialog(), nullptr);
  EXPECT_EQ(controller.dialog()->text().toStdString(), "发现新版本 0.2.0");
  controller.dialog()->close();
}

// --- notice watcher ------------------------------------------------------------

class RecordingPoster : public NoticePoster {
 public:
  // Lets a test play a desktop without a notification service; the watcher asks through
  // isAvailable().
  bool available = true;
  struct Post {
    std::string id, title, body;
  };
  std::vector<Post> posts;
  bool isAvailable() override { return available; }
  void post(const QString& id, const QString& title, const QString& body) override {
    posts.push_back({id.toStdString(), title.toStdString(), body.toStdString()});
  }
};

// The defaults describe a completed turn of the agent "codex" in the session "build", so most
// tests name only the id and the time. The time matters for the posting order, the id for telling
// notices apart.
kit::AgentNotice Notice(std::string id, int64_t at, std::string kind = "completed",
                        std::string name = "build", std::string agent = "codex") {
  return {.noticeId = std::move(id),
          .kind = std::move(kind),
          .agent = std::move(agent),
          .sessionId = "s",
          .sessionName = std::move(name),
          .createdAtMs = at};
}

// A daemon stand-in whose next answers the test sets.
struct FakeHost {
  // Guards `answer`, which the test replaces on its own thread while the watcher reads it from a
  // worker. `calls` is atomic and needs no lock.
  std::mutex mu;
  std::optional<kit::Snapshot> answer;  // nothing: unreachable
  std::atomic<int> calls = 0;
  // Covers three cases: an unreachable host (no snapshot), a snapshot without the notices member,
  // and a snapshot with a list. In `set({}, false)` the first argument is ignored.
  void set(std::optional<std::vector<kit::AgentNotice>> notices, bool reachable = true) {
    std::lock_guard lock(mu);
    if (!reachable) {
      answer.reset();
      return;
    }
    answer = kit::Snapshot{.agentNotices = std::move(notices)};
  }
  // The returned function keeps a pointer to this object, so a FakeHost has to be declared before
  // the watcher that uses it and thus outlive it.
  AgentNoticeWatcher::SnapshotSource source() {
    return [this] {
      ++calls;
      std::lock_guard lock(mu);
      return answer;
    };
  }
};

// Runs one poll to its end; true when it reached the host.
bool Poll(AgentNoticeWatcher& watcher) {
  std::optional<bool> reached;
  // Connected before the poll starts so that its end cannot be missed, and disconnected afterwards
  // because the lambda writes to a local variable of this call.
  auto c =
      QObject::connect(&watcher, &AgentNoticeWatcher::pollFinished, [&](bool r) { reached = r; });
  watcher.pollOnce();
  EXPECT_TRUE(WaitFor([&] { return reached.has_value(); }));
  QObject::disconnect(c);
  return reached.value_or(false);
}

TEST(NoticeWatcher, TheFirstPollPrimesAndLaterOnesAnnounceEachNewNoticeOnce) {
  ShellApp();
  FakeHost host;
  RecordingPoster poster;
  AgentNoticeWatcher watcher(host.source(), &poster);

  host.set({}, /*reachable=*/false);
  EXPECT_FALSE(Poll(watcher));
  EXPECT_FALSE(watcher.hasPrimed());  // a failed poll does not prime

  // The first successful poll records a and b as seen without posting them, so a start of the app
  // does not replay old notices. The failed poll before it left the watcher unprimed.
  host.set(std::vector{Notice("a", 1), Notice("b", 2)});
  EXPECT_TRUE(Poll(watcher));
  EXPECT_TRUE(watcher.hasPrimed());
  EXPECT_TRUE(poster.posts.empty());

  // Only c is missing from the seen set {a, b}, so it alone is posted, although it stands first in
  // the list.
  host.set(std::vector{Notice("c", 3), Notice("a", 1), Notice("b", 2)});
  Poll(watcher);
  ASSERT_EQ(poster.posts.size(), 1u);
  EXPECT_EQ(poster.posts[0].id, "c");
  EXPECT_EQ(poster.posts[0].title, "build 已完成");
  EXPECT_EQ(poster.posts[0].body, "Codex 结束了本轮任务。");

  Poll(watcher);  // same list: nothing new
  host.set({}, /*reachable=*/false);
  Poll(watcher);           // down: nothing changes
  host.set(std::nullopt);  // no member at all: an empty list
  Poll(watcher);
  // The seen set follows the latest successful answer instead of growing forever. The failed poll
  // left it alone, but the empty list cleared it, which is why c is announced a second time when
  // it returns below.
  EXPECT_TRUE(watcher.seenNoticeIds().isEmpty());
  host.set(std::vector{Notice("c", 3)});  // listed again after dropping out
  Poll(watcher);
  ASSERT_EQ(poster.posts.size(), 2u);
  EXPECT_EQ(poster.posts[1].id, "c");
}

TEST(NoticeWatcher, NewNoticesGoOutOldestFirstAndUnknownKindsNever) {
  ShellApp();
  FakeHost host;
  RecordingPoster poster;
  AgentNoticeWatcher watcher(host.source(), &poster);
  // An empty but successful answer primes the watcher, so everything in the next list is new.
  host.set(std::vector<kit::AgentNotice>{});
  Poll(watcher);
  // Sorting by time gives odd (5), early (10), then late and same (both 20), where the tie keeps
  // the order of the list. "Completed" with a capital is not a known kind, so odd is skipped but
  // still recorded as seen. The blank session name of late is replaced by a general one in its
  // title.
  host.set(std::vector{Notice("late", 20, "failed", "  ", "claude"), Notice("odd", 5, "Completed"),
                       Notice("early", 10, "input_required"), Notice("same", 20)});
  Poll(watcher);
  ASSERT_EQ(poster.posts.size(), 3u);
  EXPECT_EQ(poster.posts[0].id, "early");
  EXPECT_EQ(poster.posts[1].id, "late");
  EXPECT_EQ(poster.posts[1].title, "终端会话 异常结束");
  EXPECT_EQ(poster.posts[2].id, "same");
  EXPECT_TRUE(watcher.seenNoticeIds().contains("odd"));
  Poll(watcher);
  EXPECT_EQ(poster.posts.size(), 3u);
}

TEST(NoticeWatcher, PollsNeverOverlap) {
  ShellApp();
  // Holds the first poll inside its host call for as long as the test needs, which leaves a
  // definite moment for trying a second one.
  std::atomic<bool> release = false;
  std::atomic<int> calls = 0;
  RecordingPoster poster;
  AgentNoticeWatcher watcher(
      [&]() -> std::optional<kit::Snapshot> {
        ++calls;
        while (!release) std::this_thread::sleep_for(5ms);
        return kit::Snapshot{};
      },
      &poster);
  bool finished = false;
  QObject::connect(&watcher, &AgentNoticeWatcher::pollFinished, [&] { finished = true; });
  watcher.pollOnce();
  // Makes sure the first poll has reached the host before another is requested.
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  watcher.pollOnce();  // still waiting for the host: does nothing
  EXPECT_TRUE(watcher.isPolling());
  release = true;
  ASSERT_TRUE(WaitFor([&] { return finished; }));
  // The refused request was dropped, not queued: after the first poll has ended there is still
  // just one host call.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(watcher.isPolling());
}

TEST(NoticeWatcher, WithoutANotificationServiceNothingStarts) {
  ShellApp();
  FakeHost host;
  RecordingPoster poster;
  poster.available = false;
  AgentNoticeWatcher watcher(host.source(), &poster, 10ms);
  watcher.start();
  EXPECT_FALSE(watcher.started());
  // Gives a poll that might have been queued by mistake the chance to run before the count is
  // checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(host.calls, 0);

  poster.available = true;
  // A start without a service leaves the watcher stopped but usable, so a later start succeeds
  // once the service is there.
  watcher.start();
  EXPECT_TRUE(watcher.started());
  ASSERT_TRUE(WaitFor([&] { return host.calls >= 2; }));  // at once, then on the timer
}

// --- notifications over D-Bus ------------------------------------------------------

TEST(Notifications, PostsThroughTheServiceAndReportsOnlyClicks) {
  ShellApp();
  testing::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  DesktopNotifications notifications(bus.connection());
  // The service is registered only on the next line, so at this point the bus exists but nobody on
  // it takes notifications.
  EXPECT_FALSE(notifications.isAvailable());
  testing::RecordingNotificationService service(bus.connection());
  ASSERT_TRUE(service.ok());
  // The client's own connection, as in the app.
  QDBusConnection client =
      QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notification-client");
  {
    // The inner scope destroys this object before its named connection is closed at the end of the
    // test.
    DesktopNotifications app(client);
    ASSERT_TRUE(app.isAvailable());
    QStringList clicked;
    QObject::connect(&app, &DesktopNotifications::defaultActionInvoked,
                     [&](const QString& id) { clicked << id; });
    app.post("n-1", "build 已完成", "Codex 结束了本轮任务。");
    app.post("n-2", "t", "b");
    // The posts travel over the bus and are recorded from the event loop, so they are not there as
    // soon as post() returns.
    ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 2; }));
    const auto& call = service.calls()[0];
    EXPECT_EQ(call.appName.toStdString(), "Lumenfold");
    EXPECT_EQ(call.summary.toStdString(), "build 已完成");
    EXPECT_EQ(call.body.toStdString(), "Codex 结束了本轮任务。");
    EXPECT_EQ(call.hints.value("x-tiderun-notice-id").toString().toStdString(), "n-1");
    EXPECT_TRUE(call.actions.contains("default"));
    // Let the answers to Notify arrive before the clicks.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The order matters: the action that must be ignored is sent first. Once the click on n-1 has
    // arrived, the earlier "dismiss" for n-2 has been handled as well, so a list holding n-1 alone
    // proves that it was not reported.
    service.invokeAction(service.calls()[1].id, "dismiss");
    service.invokeAction(service.calls()[0].id, "default");
    ASSERT_TRUE(WaitFor([&] { return !clicked.isEmpty(); }));
    EXPECT_EQ(clicked, QStringList{"n-1"});
  }
  QDBusConnection::disconnectFromBus("notification-client");
}

// --- diagnostics ---------------------------------------------------------------

TEST(Diagnostics, RunReportsStatusAndOutput) {
  ShellApp();
  EXPECT_EQ(DiagnosticLogExporter::run("/bin/false", {}).toStdString(), "exit 1");
  // Output is trimmed and appended after a separator. A run with no output, like the one above,
  // shows only its exit code.
  EXPECT_EQ(DiagnosticLogExporter::run("/bin/echo", {" tmux 3.3a "}).toStdString(),
            "exit 0｜tmux 3.3a");
  // Empty brackets mean that the child sees no TMUX value, even if the tests themselves are run
  // inside tmux.
  EXPECT_EQ(DiagnosticLogExporter::run("/bin/sh", {"-c", "echo \"[$TMUX]\""}).toStdString(),
            "exit 0｜[]");
  // The shell kills itself, so the end by a signal is told apart from an ordinary exit code.
  EXPECT_EQ(DiagnosticLogExporter::run("/bin/sh", {"-c", "kill -9 $$"}).toStdString(),
            "崩溃 signal 9");
  EXPECT_TRUE(DiagnosticLogExporter::run("/nonexistent/tool", {}).startsWith("启动失败："));
  // The limit of 200 ms ends a command that would take five seconds, and the result names the
  // time-out instead of a status.
  EXPECT_EQ(DiagnosticLogExporter::run("/bin/sleep", {"5"}, 200ms).toStdString(), "超时");
}

// Lines are numbered from 1, so an expected tail can be worked out from the count. A failed
// assertion in here leaves only this helper, not the test that called it.
void WriteLines(const QString& path, int count, const QString& prefix = "line ") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  for (int i = 1; i <= count; ++i) file.write((prefix + QString::number(i) + "\n").toUtf8());
}

// Sets the access and the modification time together. Call it after the last write, since writing
// moves the modification time to the present.
void SetModified(const QString& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(utime(path.toLocal8Bit().constData(), &times), 0);
}

// Owns a scratch directory laid out like a bundle, a state directory and a crash directory. The
// options contain only paths into it, so it has to outlive the exporters built from them. An empty
// list of tmux candidates keeps the machine's own tmux out of the report unless a test adds it.
struct ReportPlaces {
  QTemporaryDir dir;
  DiagnosticLogExporter::Options options() {
    QDir(dir.path()).mkpath("bundle/Contents/Resources");
    QDir(dir.path()).mkpath("state");
    QDir(dir.path()).mkpath("crash");
    return {.places = {.contents = dir.filePath("bundle/Contents"),
                       .stateDirectory = dir.filePath("state"),
                       .socketPath = dir.filePath("state/tiderun.sock")},
            .crashReports = {dir.filePath("crash"), "ips"},
            .appShortVersion = "0.1.13",
            .appBuildVersion = "",
            .probeShell = "/bin/sh",
            .systemTmuxCandidates = {}};
  }
};

TEST(Diagnostics, TheLogTailKeepsTheLast500Lines) {
  ShellApp();
  ReportPlaces places;
  DiagnosticLogExporter exporter(places.options());
  // Without a log the tail is a message naming the path that was looked for, not an empty text.
  EXPECT_EQ(exporter.logTail().toStdString(), "未找到 " + exporter.todaysHostLog().toStdString());
  QDir().mkpath(exporter.logDirectory());
  WriteLines(exporter.todaysHostLog(), 800);
  const QStringList tail = exporter.logTail().split('\n');
  ASSERT_EQ(tail.size(), 500);  // the last piece is the empty one after the final line end
  EXPECT_EQ(tail.first().toStdString(), "line 302");
  EXPECT_EQ(tail[498].toStdString(), "line 800");
  // The empty build version in the options is shown as a question mark.
  EXPECT_EQ(exporter.appVersion().toStdString(), "0.1.13 (?)");
}

TEST(Diagnostics, CrashReportsAreTheTwoNewestOfTmuxOrThisProduct) {
  ShellApp();
  ReportPlaces places;
  auto options = places.options();
  const QString crash = options.crashReports.directory;
  DiagnosticLogExporter exporter(options);
  EXPECT_EQ(exporter.crashReports(), QStringList{"最近没有 tmux / Lumenfold 的崩溃报告"});
  const time_t base = 1'700'000'000;
  const QStringList names = {"tmux-1.ips", "TiderunHost-2.ips", "tmux-3.ips", "tiderun-app-4.ips",
                             "tmux-5.ips"};
  for (int i = 0; i < names.size(); ++i) {
    WriteLines(crash + "/" + names[i], 300, names[i] + " ");
    // Index 1 gets base + 1000 and the others base + 0, 2, 3 and 4. The two newest are therefore
    // TiderunHost-2 and tmux-5, which is neither the order of the names nor that of creation.
    SetModified(crash + "/" + names[i], base + (i == 1 ? 1000 : i));
  }
  // Both decoys are newer than every real report. Other-9 mentions tmux only in its text, and
  // tmux-6 has the wrong extension, so selection must go by file name and suffix before age is
  // considered.
  WriteLines(crash + "/Other-9.ips", 3, "tmux inside ");
  SetModified(crash + "/Other-9.ips", base + 5000);
  WriteLines(crash + "/tmux-6.crash", 3);
  SetModified(crash + "/tmux-6.crash", base + 6000);

  const QStringList entries = exporter.crashReports();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(entries[0].startsWith("### TiderunHost-2.ips\nTiderunHost-2.ips 1\n"));
  EXPECT_TRUE(entries[1].startsWith("### tmux-5.ips\n"));
  // Each of the 300-line reports is cut to its first 200 lines; with the heading that makes 201
  // pieces.
  EXPECT_EQ(entries[1].split('\n').size(), 201);
  EXPECT_TRUE(entries[1].endsWith("tmux-5.ips 200"));

  // A directory that cannot be read gives a different message from one that holds no matching
  // report.
  options.crashReports.directory = places.dir.filePath("missing");
  EXPECT_EQ(DiagnosticLogExporter(options).crashReports(), QStringList{"无法读取崩溃报告目录"});
}

TEST(Diagnostics, TheEngineProbeRunsTheCarriedTmux) {
  ShellApp();
  auto tmux = LookPath("tmux");
  if (!tmux) GTEST_SKIP() << "no tmux";
  ReportPlaces places;
  auto options = places.options();
  DiagnosticLogExporter without(options);
  options.systemTmuxCandidates = {QString::fromStdString(*tmux), "/nonexistent/tmux"};
  // The first line reports that the bundle has no tmux even though a system one is among the
  // candidates: the probe does not take the system copy in its place.
  EXPECT_EQ(DiagnosticLogExporter(options).tmuxProbe().first().toStdString(), "未找到内嵌 tmux");

  QDir(places.dir.path()).mkpath("bundle/Contents/Resources/tmux");
  const QString carried = options.places.contents + "/Resources/tmux/tmux";
  // A symbolic link puts the installed tmux where the bundle would carry its own, so the probe
  // runs a real binary.
  ASSERT_TRUE(QFile::link(QString::fromStdString(*tmux), carried));
  const QStringList lines = DiagnosticLogExporter(options).tmuxProbe();
  // Four lines are the path, the version, the trial session and one system tmux. The nonexistent
  // second candidate adds no line.
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "路径：" + carried);
  EXPECT_TRUE(lines[1].startsWith("版本：exit 0｜tmux ")) << lines[1].toStdString();
  EXPECT_EQ(lines[2].toStdString(), "new-session：exit 0");
  EXPECT_TRUE(
      lines[3].startsWith("系统 tmux：" + QString::fromStdString(*tmux) + "（exit 0｜tmux"));
  // The throw-away server is gone.
  EXPECT_TRUE(QDir::temp().entryList({"lumenfold-diag-*"}, QDir::AllEntries).isEmpty());
}

TEST(Diagnostics, ReportsAndTheHostLogArePrivateAndTwoInOneSecondBothStay) {
  ShellApp();
  ReportPlaces places;
  auto options = places.options();
  // A frozen clock makes both reports want the same file name. The second gets the suffix -2
  // instead of replacing the first.
  options.now = [] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC); };
  DiagnosticLogExporter exporter(options);
  // A log directory an older version left readable by others.
  ASSERT_TRUE(QDir().mkpath(exporter.logDirectory()));
  // The mode is set explicitly because mkpath() depends on the umask. Writing a report has to
  // tighten it to 0700, as checked below.
  ASSERT_EQ(chmod(exporter.logDirectory().toLocal8Bit().constData(), 0755), 0);

  const QString first = exporter.writeReport();
  const QString second = exporter.writeReport();
  EXPECT_EQ(first, exporter.logDirectory() + "/diagnostics-2024-05-06T07-08-09Z.txt");
  EXPECT_EQ(second, exporter.logDirectory() + "/diagnostics-2024-05-06T07-08-09Z-2.txt");
  auto mode = [](const QString& path) {
    struct stat info {};
    // lstat looks at the path itself and does not follow a link. The mask keeps the special bits
    // as well as the permissions, and -1 stands for a missing file, which equals no expected mode.
    return lstat(path.toLocal8Bit().constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
  };
  for (const QString& path : {first, second}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_TRUE(file.readAll().startsWith("Lumenfold 诊断报告\n")) << path.toStdString();
    EXPECT_EQ(mode(path), 0600) << path.toStdString();
  }
  EXPECT_EQ(mode(exporter.logDirectory()), 0700);

  // Today's host log, written by the app before the daemon writes into it.
  HostLauncher::appendHostLog(options.places, "launch");
  DiagnosticLogExporter today(places.options());  // the real date, as the log has it
  const QString log = today.todaysHostLog();
  EXPECT_EQ(mode(log), 0600);
  // A day's log an older version wrote 0644 is made private when next opened.
  ASSERT_EQ(chmod(log.toLocal8Bit().constData(), 0644), 0);
  HostLauncher::appendHostLog(options.places, "again");
  EXPECT_EQ(mode(log), 0600);
  // An entry is appended at the end with a line break after it; the leading space separates the
  // message from what precedes it on the line.
  EXPECT_TRUE(today.logTail().endsWith(" again\n")) << today.logTail().toStdString();
}

TEST(Diagnostics, TheReportWithTheDaemonStoppedAndRunning) {
  ShellApp();
  ReportPlaces places;
  auto options = places.options();
  // The fixed time makes the report repeatable, so the text collected here can later be compared
  // with the file written by a separate run.
  options.now = [] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC); };
  DiagnosticLogExporter stopped(options);
  QString report = stopped.collect();
  QStringList lines = report.split('\n');
  // Guards the fixed indexes below, the highest of which is 11.
  ASSERT_GE(lines.size(), 12);
  EXPECT_EQ(lines[0].toStdString(), "Lumenfold 诊断报告");
  EXPECT_EQ(lines[1].toStdString(), "生成时间：2024-05-06T07:08:09Z");
  EXPECT_EQ(lines[2].toStdString(), "");
  EXPECT_EQ(lines[3].toStdString(), "## 系统");
  EXPECT_TRUE(lines[5].startsWith("架构："));
  EXPECT_EQ(lines[6].toStdString(), "App 版本：0.1.13 (?)");
  EXPECT_EQ(lines[7].toStdString(), "Host 版本：无法获取");
  EXPECT_EQ(lines[8].toStdString(), "");
  EXPECT_EQ(lines[9].toStdString(), "## relay 配置");
  EXPECT_EQ(lines[10].toStdString(), "无法连接本机服务");
  // With the daemon down the relay section is this single line, so the tmux heading follows at
  // index 11.
  EXPECT_EQ(lines[11].toStdString(), "## tmux");
  EXPECT_TRUE(report.contains("\n## host 日志（最后 500 行）\n未找到 "));
  EXPECT_TRUE(report.endsWith("\n\n## 最近崩溃报告\n最近没有 tmux / Lumenfold 的崩溃报告"));

  // The report file: its name from the time, revealed once written.
  QString revealed;
  // The report is written in the background and the callback is called with its path; the
  // application object is the receiver for that answer.
  stopped.openLogFolder(&ShellApp(), [&](const QString& path) { revealed = path; });
  ASSERT_TRUE(WaitFor([&] { return !revealed.isEmpty(); }));
  EXPECT_EQ(revealed, options.places.logDirectory() + "/diagnostics-2024-05-06T07-08-09Z.txt");
  QFile written(revealed);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(written.readAll()), report);

  // The daemon uses the same state directory as the options, so the exporter reaches it without
  // any change to them.
  tiderun::testing::Daemon daemon(
      {.root = options.places.stateDirectory.toStdString(), .env = {{"DISPLAY", std::nullopt}}});
  ASSERT_TRUE(daemon.Start().has_value());
  struct Cleanup {
    std::string root;
    ~Cleanup() { testing::StopDaemonAt(root); }
  } cleanup{daemon.root()};
  QFile bundled(options.places.bundledRelayEnv());
  // An empty file is enough: the source of the configuration is decided by which file exists, not
  // by its contents.
  ASSERT_TRUE(bundled.open(QIODevice::WriteOnly));
  bundled.close();
  DiagnosticLogExporter running(options);
  auto snapshot = kit::HostClient(daemon.socket()).snapshot();
  ASSERT_TRUE(snapshot);
  lines = running.collect().split('\n');
  EXPECT_EQ(lines[7].toStdString(), "Host 版本：" + snapshot->host.version);
  // An address the daemon does not report reads as "未设置".
  EXPECT_EQ(lines[10].toStdString(), "relay 地址：" + snapshot->host.relayUrl.value_or("未设置"));
  EXPECT_TRUE(lines[11].startsWith("已配置："));
  EXPECT_TRUE(lines[12].startsWith("已连接："));
  EXPECT_EQ(lines[13].toStdString(), "配置来源：安装包内置");
  // With a running daemon the relay section has four lines, at indexes 10 to 13, which moves the
  // tmux heading from 11 to 14.
  EXPECT_EQ(lines[14].toStdString(), "## tmux");
  // A relay.env in the state directory wins.
  QFile local(options.places.localRelayEnv());
  ASSERT_TRUE(local.open(QIODevice::WriteOnly));
  local.close();
  // The bundled file is still in place, so this shows precedence and not just the lack of an
  // alternative. The same exporter notices the new file, as the files are looked up on each call.
  EXPECT_EQ(running.relaySummary().last(), "配置来源：本机 " + options.places.localRelayEnv());
}

}  // namespace
}  // namespace tiderun::app

namespace tiderun::app {
namespace {

using namespace std::chrono_literals;
using testing::ShellApp;
using testing::WaitFor;

// --- single instance -------------------------------------------------------------

TEST(SingleInstanceLock, ASecondClaimFailsAndHandsItsArgumentsToTheFirst) {
  ShellApp();
  TempDir dir;
  const QString base = QString::fromStdString(dir.Join("tiderun-app-test"));
  SingleInstance first(base);
  ASSERT_TRUE(first.claim());
  EXPECT_TRUE(first.listening());
  QStringList received;
  QObject::connect(&first, &SingleInstance::activated,
                   [&](const QStringList& args) { received = args; });

  {
    SingleInstance second(base);
    // A failed claim, and the end of the object that made it, must leave the first instance
    // working: the hand-over below still has to reach it.
    EXPECT_FALSE(second.claim());
  }
  // The second launch blocks while it hands over; the first answers from its
  // event loop.
  std::atomic<int> handed = -1;
  // Needs a thread of its own. On this one the blocking call would keep the first instance's event
  // loop from answering it.
  std::thread launch([&] {
    handed = SingleInstance::handOver(base, {"tiderun-app", "--page", "空 格"}) ? 1 : 0;
  });
  // An expectation, not an assertion: join() must be reached in any case, because destroying a
  // thread that is still joinable ends the whole program.
  EXPECT_TRUE(WaitFor([&] { return handed != -1; }, 10s));
  launch.join();
  EXPECT_EQ(handed, 1);
  ASSERT_TRUE(WaitFor([&] { return !received.isEmpty(); }, 5s));
  // The argument with a space and Chinese characters shows that the boundaries between arguments
  // and their encoding survive the transfer.
  EXPECT_EQ(received, QStringList({"tiderun-app", "--page", "空 格"}));
}

TEST(SingleInstanceLock, TheLockGoesWithItsHolderAndNobodyAnswersAfterwards) {
  ShellApp();
  TempDir dir;
  const QString base = QString::fromStdString(dir.Join("tiderun-app-test"));
  {
    SingleInstance gone(base);
    ASSERT_TRUE(gone.claim());
  }
  // Nobody holds the lock any more, so the hand-over gives up within its short limit and returns
  // false instead of hanging.
  EXPECT_FALSE(SingleInstance::handOver(base, {"x"}, 300ms));
  SingleInstance next(base);
  EXPECT_TRUE(next.claim());  // the socket it left is replaced
  EXPECT_TRUE(next.listening());
  struct stat info {};
  ASSERT_EQ(stat((base + ".lock").toLocal8Bit().constData(), &info), 0);
  // The lock file is accessible to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Different state directories give different instances.
  EXPECT_NE(SingleInstance::defaultBase("/a/state"), SingleInstance::defaultBase("/b/state"));
  // A trailing slash makes no difference; otherwise one state directory could end up with two
  // instances.
  EXPECT_EQ(SingleInstance::defaultBase("/a/state"), SingleInstance::defaultBase("/a/state/"));
}

// --- the binary's command-line modes ----------------------------------------------

struct Scratch {
  // Declared before `root`, whose initializer uses it; members are initialized in the order of
  // declaration.
  TempDir home;
  std::string root = home.Join("state");
  // Every place the app reads or writes is moved under the scratch home, so a run cannot touch the
  // user's settings or daemon. The offscreen platform lets Qt start without a display.
  std::vector<EnvEdit> env() const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.Join("config")},
            {"XDG_RUNTIME_DIR", home.path()},
            {"XDG_STATE_HOME", std::nullopt},
            {"TIDERUN_STATE_ROOT", root},
            {"DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SHELL", "/bin/sh"},
            {"TMUX", std::nullopt}};
  }
  std::string settingsFile() const { return home.Join("config/Tiderun/TiderunApp.conf"); }
  // The destructor's body runs before the members are destroyed, so a daemon is stopped while its
  // directory still exists.
  ~Scratch() { testing::StopDaemonAt(root); }
};

// The result is an error if the program could not be run at all. An unsuccessful exit is still a
// result, which is why callers check both the result and Success().
Result<RunResult> RunApp(const Scratch& scratch, std::vector<std::string> args) {
  return Run(Context::Background(),
             {.path = std::string(TIDERUN_BUNDLE_DIR) + "/Contents/MacOS/tiderun-app",
              .args = std::move(args),
              .env = scratch.env(),
              .timeout = 20s});
}

TEST(CommandLine, HelpPrintsTheUsageAndStartsNothing) {
  Scratch scratch;
  for (const char* flag : {"--help", "-h"}) {
    auto result = RunApp(scratch, {flag});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->Success()) << flag << ": " << result->Describe() << result->err;
    EXPECT_TRUE(result->out.starts_with("Usage: tiderun-app [options]\n")) << result->out;
    for (const char* option : {"--ui-snapshot <png>", "--theme", "--page", "--preview",
                               "--preview-settings", "--check-updates", "--help"}) {
      EXPECT_NE(result->out.find(option), std::string::npos) << option;
    }
  }
  // Printing help must leave no trace: neither the state directory nor the settings file may come
  // into being.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.root)));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.settingsFile())));
}

TEST(CommandLine, ASnapshotTouchesNeitherTheDaemonNorTheHotkeysNorTheSettings) {
  Scratch scratch;
  const std::string png = scratch.home.Join("shots/home.png");
  auto result = RunApp(scratch, {"--ui-snapshot", png, "--theme", "dark"});
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->Success()) << result->Describe() << result->err;
  // Standard output consists of the path and a line break only, so a script can use it directly.
  // The "shots" directory is not created by the test, so the app has to make it.
  EXPECT_EQ(result->out, png + "\n");
  EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
  // No hotkey labels stored (nor anything else).
  QSettings stored(QString::fromStdString(scratch.settingsFile()), QSettings::IniFormat);
  EXPECT_FALSE(stored.contains(kCloseSessionHotkeyLabelKey));
  EXPECT_FALSE(stored.contains(kRenameSessionHotkeyLabelKey));
  EXPECT_EQ(result->err.find("Lumenfold hotkeys"), std::string::npos) << result->err;
  // No daemon was started, then or a little later (a launch runs in the
  // background), and no host log was opened.
  const std::string socket = scratch.root + "/tiderun.sock";
  // The wait is expected to run its full two seconds and fail; an immediate check would miss a
  // daemon that was still starting up.
  EXPECT_FALSE(WaitFor([&] { return kit::HostClient(socket).snapshot().has_value(); }, 2s));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.root + "/logs")));
}

}  // namespace
}  // namespace tiderun::app
