// The session service on a real private tmux server, with the desktop
// stand-in's headless windows (real tmux clients on their own
// pseudo-terminals) and a metadata store in a temporary directory.
#include "host/session/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "host/session/session_testing.h"
#include "host/tmux/input.h"
#include "host/tmux/tmux_testing.h"
#include "testing/env.h"
#include "testing/wait.h"

namespace tiderun::session {
namespace {

using namespace std::chrono_literals;
using tiderun::testing::WaitFor;

// Records published events.
struct Events {
  // Guards list; the service may publish from a thread other than the test's.
  std::mutex mu;
  std::vector<model::Event> list;
  // The returned function keeps a pointer to this object, so the recorder must outlive each
  // service that publishes to it.
  model::Publisher publisher() {
    return [this](const model::Event& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
      return Status();
    };
  }
  // Copies the types out under the lock, so a test can compare them without holding it.
  std::vector<std::string> Types() {
    std::lock_guard lock(mu);
    std::vector<std::string> types;
    for (const auto& e : list) types.push_back(e.type);
    return types;
  }
  // Called after the setup steps, so that later checks count only what the step under test
  // published.
  void Clear() {
    std::lock_guard lock(mu);
    list.clear();
  }
};

// A desktop whose answers the test sets, for the faults a real window cannot
// be made to show on demand.
class FakeDesktop : public terminal::Desktop {
 public:
  bool terminal_installed = true;
  // When set, Launch fails with this error; when empty, Launch reports success.
  std::optional<Error> launch_error;
  // Counts the calls to Launch, failed ones included, since it goes up before launch_error is
  // looked at.
  int launches = 0;

  // Lists three applications in a fixed order, of which only the first can be installed. A
  // preference for either of the others therefore forces the service to fall back to Terminal.app.
  std::vector<terminal::App> Discover() override {
    std::vector<terminal::App> apps(3);
    const char* ids[] = {terminal::kTerminalBundleID, terminal::kGhosttyBundleID,
                         terminal::kITerm2BundleID};
    const char* names[] = {"Terminal.app", "Ghostty", "iTerm2"};
    for (int i = 0; i < 3; ++i) {
      apps[i].terminal.BundleID = ids[i];
      apps[i].terminal.Name = names[i];
      apps[i].terminal.Installed = i == 0 && terminal_installed;
      apps[i].terminal.AdapterStatus = apps[i].terminal.Installed ? "implemented" : "not-installed";
    }
    return apps;
  }
  Status Launch(const Context&, const terminal::App&, const std::string&) override {
    ++launches;
    if (launch_error) return std::unexpected(*launch_error);
    return {};  // "opens" a window that never attaches
  }
  // Reports without an error that no window was focused.
  Result<bool> Focus(const Context&, const terminal::App&, const std::string&) override {
    return false;
  }
  Status CloseWindowWithTTY(const Context&, const std::string&, const std::string&) override {
    return {};
  }
  // Fills in the bundle id even though it returns an error, so a caller gets both the name of the
  // front application and the reason it is unusable. A null bundle is allowed.
  Result<terminal::Frontmost> FrontmostTerminal(const Context&, std::string* bundle) override {
    if (bundle) *bundle = "org.example.browser";
    return Fail("frontmost app is not a supported terminal");
  }
};

class ServiceTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    env_.Unset("DISPLAY");  // windows are headless attaches
    env_.Set("SHELL", "/bin/sh");
    ASSERT_NO_FATAL_FAILURE(
        tiderun::testing::OpenState(state_.path(), paths_, store_, client_.Socket));
  }

  // Builds a service and keeps its desktop in desktop_, so that a test can act on the same
  // windows. With no argument it uses the platform desktop, and FakeDesktop is passed where
  // windows don't matter or must misbehave. The 50 ms watch interval and 4 s attach wait keep the
  // tests short.
  std::unique_ptr<Service> MakeService(std::shared_ptr<terminal::Desktop> desktop = nullptr) {
    if (!desktop) desktop = terminal::PlatformDesktop();
    desktop_ = desktop;
    ServiceOptions options{
        .version = model::kProductVersion,
        .paths = paths_,
        .store = store_,
        .tmux = tmux::Runtime{client_.Path, "tmux 3.3a", "system"},
        .desktop = desktop,
        .publisher = events_.publisher(),
        .stop_daemon = [this] { stopped_.fetch_add(1); },
        .watch_interval = 50ms,
        .attach_wait = 4000ms,
        .home = home_.path(),
        .clock = [this] { return now_ ? *now_ : std::chrono::system_clock::now(); },
    };
    // Runs after the defaults are filled in, so a test can override any of them.
    if (MakeOptions) MakeOptions(options);
    return std::make_unique<Service>(std::move(options));
  }
  // Adjusts the options of the next MakeService.
  std::function<void(ServiceOptions&)> MakeOptions;

  // Creates a session that the test needs as a starting point. A failure is recorded but does not
  // stop the test, which then goes on with an empty session.
  model::TerminalSession Created(Service& service) {
    auto created = service.Create(ctx_);
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->Session : model::TerminalSession{};
  }

  Context ctx_ = Context::Background();
  TempDir state_;
  config::Paths paths_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<terminal::Desktop> desktop_;
  Events events_;
  // Counts the calls to stop_daemon. It is atomic because the call need not come from the test's
  // thread.
  std::atomic<int> stopped_{0};
  // Set: the agent tables' wall clock stands at this time.
  std::optional<std::chrono::system_clock::time_point> now_;
};

TEST_F(ServiceTest, CreateOpensAnAttachedWindow) {
  auto service = MakeService();
  auto created = service->Create(ctx_);
  ASSERT_TRUE(created) << created.error().text();
  const auto& s = created->Session;
  EXPECT_EQ(created->Warning, "");
  EXPECT_EQ(s.DisplayName, "Terminal 1");
  EXPECT_EQ(s.LifecycleState, "active");
  EXPECT_EQ(s.ActivityState, "idle");
  EXPECT_TRUE(s.ClientAttached);
  EXPECT_EQ(s.TerminalBundleID, terminal::kTerminalBundleID);
  EXPECT_EQ(*client_.HasSession(ctx_, s.TmuxSessionName), true);
  EXPECT_FALSE(client_.ClientTTY(ctx_, s.TmuxSessionName)->empty());
  // The leading "=" makes tmux match the session name exactly instead of also accepting a prefix,
  // and ":0" picks the first window.
  EXPECT_EQ(Display("=" + s.TmuxSessionName + ":0", "#{window_name}"), "Terminal 1");
  // Without an earlier live session it starts in the home directory.
  EXPECT_EQ(*client_.PaneCurrentPath(ctx_, s.TmuxSessionName), home_.path());
  // The record handed to the caller and the stored one must agree in full, not just in the fields
  // checked above.
  EXPECT_EQ(*store_->Get(s.SessionID), s);
  EXPECT_EQ(events_.Types(), std::vector<std::string>{"session.created"});
  EXPECT_EQ(events_.list[0].session_id, s.SessionID);
  EXPECT_EQ(events_.list[0].payload["clientAttached"], true);
  EXPECT_FALSE(events_.list[0].payload.contains("macDeviceId"));

  auto snap = service->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Host.DefaultTerminal, terminal::kTerminalBundleID);
  ASSERT_EQ(snap->Terminals.size(), 3u);
  EXPECT_EQ(snap->Terminals[0].BundleID, terminal::kTerminalBundleID);
  ASSERT_EQ(snap->Sessions.size(), 1u);
}

TEST_F(ServiceTest, SecondSessionStartsWhereTheUserLastWorked) {
  auto service = MakeService();
  auto first = Created(*service);
  std::string work = dir_.Join("work dir");
  ASSERT_TRUE(SecureMkdirAll(work));
  ASSERT_TRUE(tmux::SendBytes(client_, ctx_, first.TmuxSessionName, "cd '" + work + "'\r"));
  ASSERT_TRUE(
      WaitFor([&] { return *client_.PaneCurrentPath(ctx_, first.TmuxSessionName) == work; }));
  auto second = Created(*service);
  EXPECT_EQ(second.DisplayName, "Terminal 2");
  EXPECT_EQ(*client_.PaneCurrentPath(ctx_, second.TmuxSessionName), work);
}

TEST_F(ServiceTest, StopClosesTheWindowAndEndsTheRecord) {
  auto service = MakeService();
  auto s = Created(*service);
  events_.Clear();

  auto refused = service->Stop(ctx_, s.SessionID, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kConfirmationRequiredKind));
  EXPECT_EQ(refused.error().text(), "停止终端会话需要明确确认");
  EXPECT_EQ(store_->Get(s.SessionID)->LifecycleState, "active");

  auto stopped = service->Stop(ctx_, s.SessionID, true);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->Session.LifecycleState, "ended");
  EXPECT_EQ(stopped->Session.ActivityState, "unknown");
  EXPECT_FALSE(stopped->Session.ClientAttached);
  EXPECT_EQ(*client_.HasSession(ctx_, s.TmuxSessionName), false);
  // The headless window went with its session: nothing is front any more.
  std::string bundle;
  EXPECT_FALSE(desktop_->FrontmostTerminal(ctx_, &bundle));
  // Stopping again rewrites and publishes the ended record.
  EXPECT_TRUE(service->Stop(ctx_, s.SessionID, true));
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"session.updated", "session.updated"}));
  EXPECT_EQ(service->Stop(ctx_, "missing", true).error().text(), "terminal session not found");
}

// Control-mode clients attached to the private server.
int ControlClients(const tmux::Client& client) {
  auto out = client.Run(Context::Background(), {"list-clients", "-F", "#{client_control_mode}"});
  if (!out) return 0;
  int n = 0;
  for (const auto& line : SplitLines(*out)) n += line == "1";
  return n;
}

TEST_F(ServiceTest, StopAndCloseEndTheTerminalStreams) {
  auto service = MakeService();
  auto s = Created(*service);
  auto other = Created(*service);
  auto viewer = [](const model::Event&) { return Status(); };
  auto sub = service->Streams()->Subscribe(ctx_, s.SessionID, s.TmuxSessionName, "device-1",
                                           viewer, 90, 30);
  ASSERT_TRUE(sub) << sub.error().text();
  // A snapshot opens a stream as well, so together with the subscription above there are two
  // control clients, one per session.
  ASSERT_TRUE(service->Streams()->Snapshot(ctx_, other.TmuxSessionName));
  EXPECT_EQ(ControlClients(client_), 2);

  ASSERT_TRUE(service->Stop(ctx_, s.SessionID, true));
  EXPECT_EQ(service->Streams()->FindStream(s.TmuxSessionName), nullptr);
  // The client that remains belongs to the other session, so a stop ends only its own stream.
  EXPECT_EQ(ControlClients(client_), 1);
  // Once a session has been stopped, asking for its name must not open a new stream.
  auto late = service->Streams()->Snapshot(ctx_, s.TmuxSessionName);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "terminal session is closing");

  // The other session was never stopped, so this shows that closing the service ends the streams
  // still open.
  service->Close();
  EXPECT_EQ(ControlClients(client_), 0);
}

TEST_F(ServiceTest, ReconciliationFollowsTmux) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  // A session killed behind the daemon's back.
  auto gone = store_->CreateStarting(terminal::kTerminalBundleID);
  // CreateStarting only writes a record. Starting a tmux session under the name in that record
  // gives the reconciliation something to match.
  StartSession(gone->TmuxSessionName);
  // A record left "starting" by an interrupted create, whose tmux session exists.
  auto left = store_->CreateStarting(terminal::kTerminalBundleID);
  StartSession(left->TmuxSessionName);
  // A record left "starting" whose tmux session never came.
  auto never = store_->CreateStarting(terminal::kTerminalBundleID);

  ASSERT_TRUE(service->Snapshot(ctx_));  // all three "starting" ones settle
  EXPECT_EQ(store_->Get(gone->SessionID)->LifecycleState, "active");
  EXPECT_EQ(store_->Get(left->SessionID)->ActivityState, "idle");
  EXPECT_EQ(store_->Get(never->SessionID)->LifecycleState, "ended");
  events_.Clear();

  ASSERT_TRUE(client_.KillSession(ctx_, gone->TmuxSessionName));
  tmux::testing::PtyClient window(client_, left->TmuxSessionName, 80, 24);
  // The client attaches in its own time. Without this wait the snapshot could run first and find
  // no attachment.
  ASSERT_TRUE(client_.WaitForAttached(ctx_, left->TmuxSessionName, 5s));
  auto snap = service->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(store_->Get(gone->SessionID)->LifecycleState, "ended");
  EXPECT_TRUE(store_->Get(left->SessionID)->ClientAttached);
  // One update for the session that ended and one for the new attachment. The third record had
  // already ended, so it adds none.
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"session.updated", "session.updated"}));
  // Nothing changes: nothing is published.
  events_.Clear();
  ASSERT_TRUE(service->Snapshot(ctx_));
  EXPECT_TRUE(events_.Types().empty());
}

TEST_F(ServiceTest, ReattachFocusesAnOpenWindowOrOpensOne) {
  auto service = MakeService();
  auto s = Created(*service);
  std::string tty = *client_.ClientTTY(ctx_, s.TmuxSessionName);

  auto again = service->Reattach(ctx_, s.SessionID);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->TerminalName, "Terminal.app");
  EXPECT_EQ(*client_.ClientTTY(ctx_, s.TmuxSessionName), tty);  // no second window
  EXPECT_EQ(*client_.Run(ctx_, {"list-clients", "-t", "=" + s.TmuxSessionName, "-F", "x"}), "x\n");

  ASSERT_TRUE(desktop_->CloseWindowWithTTY(ctx_, terminal::kTerminalBundleID, tty));
  ASSERT_TRUE(WaitFor([&] { return client_.ClientTTY(ctx_, s.TmuxSessionName)->empty(); }));
  auto reopened = service->Reattach(ctx_, s.SessionID);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_TRUE(reopened->Session.ClientAttached);
  EXPECT_FALSE(client_.ClientTTY(ctx_, s.TmuxSessionName)->empty());

  ASSERT_TRUE(client_.KillSession(ctx_, s.TmuxSessionName));
  auto gone = service->Reattach(ctx_, s.SessionID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "tmux 会话已不存在；可能已被本机显式终止");
  EXPECT_EQ(store_->Get(s.SessionID)->LifecycleState, "ended");
  EXPECT_EQ(service->Reattach(ctx_, s.SessionID).error().text(), "终端会话已经结束");
}

TEST_F(ServiceTest, FocusedSessionIsTheOneInTheFrontWindow) {
  auto service = MakeService();
  auto first = Created(*service);
  auto second = Created(*service);
  auto focused = service->FocusedSession(ctx_);
  ASSERT_TRUE(focused) << focused.error().text();
  // The window opened last is in front.
  EXPECT_EQ(focused->SessionID, second.SessionID);
  ASSERT_TRUE(service->Reattach(ctx_, first.SessionID));  // focuses the first window
  EXPECT_EQ(service->FocusedSession(ctx_)->SessionID, first.SessionID);

  // Takes no session id and no confirmation; the front window decides which session is stopped.
  auto stopped = service->StopFocused(ctx_);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->Session.SessionID, first.SessionID);
  EXPECT_EQ(store_->Get(first.SessionID)->LifecycleState, "ended");

  // A window of something that is not a managed session.
  ASSERT_TRUE(client_.NewDetachedAt(ctx_, "tr_unmanaged", "/bin/sh", ""));
  ASSERT_TRUE(
      desktop_->Launch(ctx_, desktop_->Discover()[0], *client_.AttachCommand("tr_unmanaged")));
  // The window can be traced to a tmux session only after its client has attached.
  ASSERT_TRUE(client_.WaitForAttached(ctx_, "tr_unmanaged", 5s));
  EXPECT_EQ(service->FocusedSession(ctx_).error().text(), "前台终端没有对应的托管会话");
}

TEST_F(ServiceTest, WindowProblemsBecomeWarnings) {
  auto desktop = std::make_shared<FakeDesktop>();
  auto service = MakeService(desktop);
  // A window that never attaches, with a preference that had to be replaced.
  ASSERT_TRUE(store_->SetDefaultTerminal(terminal::kITerm2BundleID));
  auto created = service->Create(ctx_);
  ASSERT_TRUE(created) << created.error().text();
  std::string want =
      std::string("先前选择的终端 com.googlecode.iterm2 不可用，已回退到 Terminal.app") + "；" +
      kNoAttachWarning;
  // A window problem doesn't undo the create: the tmux session runs and the record is active, so
  // the text is returned and also stored with the record.
  EXPECT_EQ(created->Warning, want);
  EXPECT_EQ(created->Session.LastLaunchWarning, want);
  EXPECT_EQ(created->Session.LifecycleState, "active");
  EXPECT_FALSE(created->Session.ClientAttached);

  desktop->launch_error = Error("启动 Terminal.app 失败: not allowed");
  auto failed_window = service->Create(ctx_);
  ASSERT_TRUE(failed_window);
  // Only the launch error is left; the fallback warning is not repeated on the second create.
  EXPECT_EQ(failed_window->Warning, "启动 Terminal.app 失败: not allowed");
  EXPECT_EQ(store_->Get(failed_window->Session.SessionID)->LastLaunchWarning,
            "启动 Terminal.app 失败: not allowed");

  // launch_error is still set here. A remote create gives no warning and leaves the count
  // unchanged, so it never tried to open a window.
  int launches = desktop->launches;
  auto remote = service->CreateRemote(ctx_);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Warning, "");
  EXPECT_FALSE(remote->Session.ClientAttached);
  EXPECT_EQ(desktop->launches, launches);
}

TEST_F(ServiceTest, CreateFailuresLeaveNoRecord) {
  auto desktop = std::make_shared<FakeDesktop>();
  // With this off, no application in the list is installed, so there is nothing to fall back to.
  desktop->terminal_installed = false;
  auto service = MakeService(desktop);
  auto created = service->Create(ctx_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "Terminal.app 不可用，无法创建托管终端");
  // A refused create must not leave a "starting" record behind in the store.
  EXPECT_TRUE(store_->List().empty());

  // No tmux runtime is given here, only the reason why there is none, and Create passes that text
  // on as it is.
  Service no_tmux(ServiceOptions{.paths = paths_,
                                 .store = store_,
                                 .tmux_error = Error("没有兼容的 tmux 运行时: /x: too old"),
                                 .desktop = desktop});
  EXPECT_EQ(no_tmux.Create(ctx_).error().text(), "没有兼容的 tmux 运行时: /x: too old");
  // With neither a runtime nor a reason, a general message is used.
  Service no_tmux_no_error(ServiceOptions{.paths = paths_, .store = store_, .desktop = desktop});
  EXPECT_EQ(no_tmux_no_error.Create(ctx_).error().text(), "tmux runtime is unavailable");
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(ServiceTest, SetDefaultTerminalOnlyTakesInstalledApplications) {
  auto service = MakeService();
  // iTerm2 is on the list but not installed, and the id in the next check is unknown; both get the
  // same refusal.
  EXPECT_EQ(service->SetDefaultTerminal(ctx_, terminal::kITerm2BundleID).error().text(),
            "所选终端未安装或不受支持");
  EXPECT_EQ(service->SetDefaultTerminal(ctx_, "org.example.nope").error().text(),
            "所选终端未安装或不受支持");
  EXPECT_TRUE(service->SetDefaultTerminal(ctx_, terminal::kTerminalBundleID));
  // Setting the terminal is not just accepted for this run: the choice is in the store.
  EXPECT_EQ(store_->DefaultTerminal(), terminal::kTerminalBundleID);
}

// Renames racing reconciliations: no reconciliation may write back a record
// read before a rename.
TEST_F(ServiceTest, ConcurrentRenamesSurviveReconciliation) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  auto created = service->CreateRemote(ctx_);
  ASSERT_TRUE(created);
  std::string id = created->Session.SessionID;
  std::atomic<bool> done{false};
  std::vector<std::thread> reconcilers;
  for (int i = 0; i < 3; ++i) {
    reconcilers.emplace_back([&] {
      // Each pass attaches a client that goes away at the end of the pass, so the attachment keeps
      // changing and the reconciliation has something to write.
      while (!done) {
        // Flip the attachment so every pass writes the record.
        tmux::testing::PtyClient window(client_, created->Session.TmuxSessionName, 80, 24);
        (void)service->Snapshot(ctx_);
      }
    });
  }
  constexpr int kRenames = 40;
  for (int i = 1; i <= kRenames; ++i) {
    // An expected version of 0 skips the version check, so the renames go through although the
    // version rises each time.
    auto renamed = service->Rename(ctx_, id, "name " + std::to_string(i), 0);
    ASSERT_TRUE(renamed) << renamed.error().text();
  }
  done = true;
  // All reconcilers are finished before the record is read, so no late write can change the
  // result.
  for (auto& t : reconcilers) t.join();
  auto final_record = store_->Get(id);
  EXPECT_EQ(final_record->DisplayName, "name " + std::to_string(kRenames));
  // The record starts at version 1 and only the renames raise it, giving 1 + 40 = 41. A lost
  // rename, or a reconciliation that counted as an edit, would give another number.
  EXPECT_EQ(final_record->Version, 1u + kRenames);
}

TEST_F(ServiceTest, ACreateThatFinishesDuringAReconciliationStaysActive) {
  // The reconciliation has listed tmux's sessions when a phone's create
  // makes one and answers; the record it then finds must stay active.
  std::unique_ptr<Service> service;
  // Empty until the hook has run, which lets the check below tell "never called" from "called and
  // failed".
  std::optional<Result<model::CreateSessionResult>> created;
  MakeOptions = [&](ServiceOptions& o) {
    o.reconcile_listed = [&] {
      // Creates a session on the first pass only. The second snapshot runs the hook again, and a
      // further session there would confuse the test. The hook reaches service by reference,
      // because the service is built after the hook is set.
      if (!created) created = service->CreateRemote(ctx_);
    };
  };
  service = MakeService(std::make_shared<FakeDesktop>());
  ASSERT_TRUE(service->Snapshot(ctx_));
  ASSERT_TRUE(created && *created) << (created ? created->error().text() : "no create");
  auto record = store_->Get((*created)->Session.SessionID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->LifecycleState, model::kLifecycleActive);
  // A session that is really gone still ends.
  ASSERT_TRUE(client_.Run(ctx_, {"kill-session", "-t", "=" + record->TmuxSessionName}));
  ASSERT_TRUE(service->Snapshot(ctx_));
  EXPECT_EQ(store_->Get(record->SessionID)->LifecycleState, model::kLifecycleEnded);
}

TEST_F(ServiceTest, RenameChecksVersionAndRetitlesTheWindow) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  auto s = service->CreateRemote(ctx_)->Session;
  events_.Clear();
  // A new record has version 1, so this matches and the rename raises the version. The spaces
  // around the name are trimmed before it is stored.
  auto renamed = service->Rename(ctx_, s.SessionID, "  构建  ", 1);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Session.DisplayName, "构建");
  EXPECT_EQ(Display("=" + s.TmuxSessionName + ":0", "#{window_name}"), "构建");
  // Version 1 is now out of date, so the rename is refused, and the error carries the current
  // record for the caller to show.
  auto stale = service->Rename(ctx_, s.SessionID, "other", 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(model::ConflictCurrent(stale.error())->DisplayName, "构建");
  // Only the rename that took effect is published.
  EXPECT_EQ(events_.Types(), std::vector<std::string>{"session.updated"});
}

TEST_F(ServiceTest, IdsThatNameNothingLeaveNothingBehind) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  auto s = service->CreateRemote(ctx_)->Session;
  for (int i = 0; i < 50; ++i) {
    std::string unknown = std::string(1000, 'x') + std::to_string(i);
    auto renamed = service->Rename(ctx_, unknown, "name", 0);
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().Is(kNotFoundKind));
    EXPECT_FALSE(service->Stop(ctx_, unknown, true));
    EXPECT_FALSE(service->Reattach(ctx_, unknown));
  }
  ASSERT_TRUE(service->Rename(ctx_, s.SessionID, "known", 1));
  EXPECT_EQ(service->session_lock_count(), 0u);
}

TEST_F(ServiceTest, AppWatcherStopsTheDaemonWhenTheAppIsGone) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  auto app = Spawn({.path = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(app);
  service->WatchAppProcess(ctx_, app->pid());
  service->WatchAppProcess(ctx_, app->pid());  // the same process is watched once
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stopped_.load(), 0);
  app->Signal(SIGKILL);
  app->Wait();
  ASSERT_TRUE(WaitFor([&] { return stopped_.load() > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stopped_.load(), 1);
}

// Encodes hook payloads the way reports carry them. Three bytes are packed into the low 24 bits of
// n and read out as four groups of six bits, with "=" for groups that have no input. "Hi" gives n
// = 0x486900, groups 18, 6, 36 and 0, and so "SGk=". The casts to unsigned char keep bytes from
// 0x80 up from being sign-extended into the other groups.
std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[n & 63] : '=';
  }
  return out;
}

TEST_F(ServiceTest, AgentReportsSetStatesRecordNoticesAndPublish) {
  now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto service = MakeService(std::make_shared<FakeDesktop>());
  auto s = service->CreateRemote(ctx_)->Session;
  // The agent is in front, not the shell, so reconciliation keeps its state.
  ASSERT_TRUE(tmux::SendBytes(client_, ctx_, s.TmuxSessionName, "exec sleep 600\r"));
  ASSERT_TRUE(WaitFor([&] { return *client_.PaneCommand(ctx_, s.TmuxSessionName) == "sleep"; }));
  events_.Clear();

  struct Step {
    std::string payload;
    std::chrono::seconds after;  // clock advance before the report
    std::string state;           // the session's state afterwards
    int published;               // session.updated events
    std::string notice;          // kind attached to the event
  };
  const std::string tool = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
  const std::string stop = R"({"hook_event_name":"Stop","background_tasks":[]})";
  const std::string permission = R"({"hook_event_name":"PermissionRequest"})";
  const std::string idle_prompt =
      R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})";
  std::vector<Step> steps = {
      {tool, 0s, "working", 1, ""},
      {tool, 1s, "working", 0, ""},
      {stop, 1s, "idle", 1, "completed"},
      {stop, 1s, "idle", 0, ""},  // a stop without work is no completion
      {tool, 1s, "working", 1, ""},
      {stop, 2s, "idle", 1, ""},  // 5 s after the last completion: a repeat
      {tool, 1s, "working", 1, ""},
      {R"({"hook_event_name":"Stop","background_tasks":[{"id":"t"}]})", 9s, "idle", 1, ""},
      {tool, 1s, "working", 1, ""},
      {stop, 1s, "idle", 1, "completed"},  // 16 s after the first
      {permission, 1s, "waiting_permission", 1, "permission_required"},
      {idle_prompt, 1s, "waiting_permission", 0, ""},
      {permission, 10s, "waiting_permission", 0, ""},
      {tool, 1s, "working", 1, ""},
      {idle_prompt, 1s, "working", 1, "input_required"},
      {R"({"hook_event_name":"Notification","notification_type":"other"})", 1s, "working", 0, ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].payload);
    *now_ += steps[i].after;
    events_.Clear();
    ASSERT_TRUE(service->HandleAgentReport(
        ctx_, {.raw = Base64(steps[i].payload), .tmux_session = s.TmuxSessionName}));
    ASSERT_EQ(events_.Types().size(), static_cast<size_t>(steps[i].published));
    auto snap = service->Snapshot(ctx_);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Sessions[0].AgentState, steps[i].state);
    EXPECT_EQ(snap->Sessions[0].Agent, "claude");
    if (steps[i].published == 0) continue;
    const Json& payload = events_.list[0].payload;
    EXPECT_EQ(events_.list[0].type, "session.updated");
    EXPECT_EQ(payload["agentState"], steps[i].state);
    EXPECT_EQ(payload.contains("agentNotice") ? payload["agentNotice"]["kind"] : Json(""),
              steps[i].notice);
  }
  auto snap = service->Snapshot(ctx_);
  ASSERT_EQ(snap->AgentNotices.size(), 1u);
  EXPECT_EQ(snap->AgentNotices[0].Kind, "input_required");
  EXPECT_EQ(snap->AgentNotices[0].SessionName, "Terminal 1");
  EXPECT_EQ(service->RemoteSessions(ctx_)->Sessions[0].AgentState, "working");

  // Ten minutes later the state reads as empty.
  *now_ += 601s;
  EXPECT_EQ(service->Snapshot(ctx_)->Sessions[0].AgentState, "");
  EXPECT_TRUE(service->Snapshot(ctx_)->AgentNotices.empty());

  // Reports for no session, or without anything to match, change nothing.
  events_.Clear();
  EXPECT_TRUE(service->HandleAgentReport(ctx_, {.raw = Base64(tool), .tmux_session = "tr_none"}));
  EXPECT_TRUE(service->HandleAgentReport(ctx_, {.raw = "not base64"}));
  EXPECT_TRUE(events_.Types().empty());
  auto bad = service->HandleAgentReport(ctx_, {.raw = "%%%%", .tmux_session = s.TmuxSessionName});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode agent payload: "));
}

TEST_F(ServiceTest, AgentStateEndsWhenTheShellIsBackInFront) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  auto s = service->CreateRemote(ctx_)->Session;
  ASSERT_TRUE(
      service->HandleAgentReport(ctx_, {.raw = Base64(R"({"hook_event_name":"UserPromptSubmit"})"),
                                        .tmux_session = s.TmuxSessionName}));
  // Drops the event from the report itself, leaving only what the snapshot publishes.
  events_.Clear();
  auto snap = service->Snapshot(ctx_);  // the pane runs the login shell
  EXPECT_EQ(snap->Sessions[0].AgentState, "");
  EXPECT_EQ(events_.Types(), std::vector<std::string>{"session.updated"});
  // A cleared state is left out of the payload; it is not sent as an empty string.
  EXPECT_FALSE(events_.list[0].payload.contains("agentState"));
  events_.Clear();
  // The state is already cleared, so a second snapshot has nothing to publish.
  ASSERT_TRUE(service->Snapshot(ctx_));
  EXPECT_TRUE(events_.Types().empty());
}

TEST_F(ServiceTest, HookSwitchesRecordThePreference) {
  auto service = MakeService(std::make_shared<FakeDesktop>());
  // The first start installed both.
  EXPECT_TRUE(*service->AgentHooksStatus(ctx_));
  EXPECT_TRUE(*service->CodexHooksStatus(ctx_));
  EXPECT_TRUE(service->Snapshot(ctx_)->Host.AgentHooksEnabled);
  ASSERT_TRUE(service->DisableCodexHooks(ctx_));
  EXPECT_FALSE(*service->CodexHooksStatus(ctx_));
  EXPECT_FALSE(service->Snapshot(ctx_)->Host.CodexHooksEnabled);
  EXPECT_EQ(
      agents::readHooksPreference(paths_.Root),
      (agents::HooksPreference{.initialized = true, .schemaVersion = 2, .codexDisabled = true}));
  // A later start keeps it off.
  service.reset();
  service = MakeService(std::make_shared<FakeDesktop>());
  EXPECT_FALSE(*service->CodexHooksStatus(ctx_));
  ASSERT_TRUE(service->EnableCodexHooks(ctx_));
  EXPECT_FALSE(agents::readHooksPreference(paths_.Root).codexDisabled);

  env_.Unset("HOME");
  Service homeless(
      ServiceOptions{.paths = paths_, .store = store_, .desktop = std::make_shared<FakeDesktop>()});
  EXPECT_EQ(homeless.AgentHooksStatus(ctx_).error().text(), "找不到用户目录");
  EXPECT_EQ(homeless.EnableCodexHooks(ctx_).error().text(), "找不到用户目录");
}

TEST(SelectLoginShell, FallsBackFromAMissingShell) {
  tiderun::testing::ScopedEnv env;
  env.Set("SHELL", "/nonexistent/zsh");
  auto shell = SelectLoginShell();
  ASSERT_TRUE(shell);
  std::string first_existing;
  for (const char* c : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (access(c, X_OK) == 0) {
      first_existing = c;
      break;
    }
  }
  EXPECT_EQ(*shell, first_existing);
  env.Set("SHELL", "/bin/sh");
  EXPECT_EQ(*SelectLoginShell(), "/bin/sh");
  env.Set("SHELL", "sh");  // not absolute
  EXPECT_EQ(*SelectLoginShell(), first_existing);
}

}  // namespace
}  // namespace tiderun::session
