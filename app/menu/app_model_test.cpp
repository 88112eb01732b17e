// AppModel in preview mode, against a scripted stand-in daemon (for answers
// the real daemon cannot give yet: warnings, pairing), and against the real
// daemon binary in a private state root.
#include "app/model/app_model.h"

#include <gtest/gtest.h>

#include "app/menu/menu_test_support.h"
#include "app/menu/ui_snapshot.h"
#include "app/supervise/host_launcher.h"
#include "testing/testing.h"

namespace tiderun::app {
namespace {

using kit::HostClient;
using nlohmann::json;
using testing::FakeHost;
using testing::FixtureJson;
using testing::Quiet;
using testing::WaitFor;
using testing::WaitIdle;

const kit::TerminalSession& FirstFixtureSession() {
  return PreviewFixtures::snapshot().sessions[0];
}

kit::PairingClaim Claim(const std::string& id, const std::string& device) {
  return {id, device, "pk", "hash-" + id, 1};
}

json ClaimJson(const std::string& id, const std::string& device) {
  return {{"claimId", id},
          {"deviceName", device},
          {"devicePublicKey", "pk"},
          {"publicKeyHash", "hash"},
          {"claimedAtMs", 1}};
}

const json kOffer = {{"offerId", "offer-1"}, {"claimSecret", "secret"}, {"expiresAtMs", 5}};

// --- Preview mode ---------------------------------------------------------------

TEST(AppModelPreview, GuardedActionsOnlySetTheirRefusal) {
  struct Case {
    const char* notice;
    std::function<void(AppModel&)> act;
  };
  const Case cases[] = {
      {"UI 预览不会创建真实终端", [](AppModel& m) { m.createTerminal(); }},
      {"UI 预览不会打开真实终端", [](AppModel& m) { m.reattach(FirstFixtureSession()); }},
      {"UI 预览不会修改 Claude 设置", [](AppModel& m) { m.setAgentHooks(true); }},
      {"UI 预览不会修改 Codex 设置", [](AppModel& m) { m.setCodexHooks(false); }},
      {"UI 预览不会收回远程控制权", [](AppModel& m) { m.revokeControl(FirstFixtureSession()); }},
      {"UI 预览不会写入本机服务数据", [](AppModel& m) { m.saveRename(); }},
      {"UI 预览不会结束真实会话", [](AppModel& m) { m.confirmStop(); }},
      {"UI 预览不会生成真实配对码", [](AppModel& m) { m.createPairingOffer(); }},
      {"UI 预览不会修改默认终端",
       [](AppModel& m) { m.setDefaultTerminal("com.mitchellh.ghostty"); }},
  };
  for (const auto& c : cases) {
    AppModel model(HostClient("/nonexistent/tiderun.sock"), PreviewFixtures::snapshot());
    Quiet(model);
    c.act(model);
    EXPECT_EQ(model.notice(), QString::fromUtf8(c.notice));
    EXPECT_FALSE(model.busy()) << c.notice;
    EXPECT_EQ(model.pendingHostCalls(), 0) << c.notice;
    EXPECT_FALSE(model.actionError()) << c.notice;
  }
}

TEST(AppModelPreview, RefreshesDoNothing) {
  AppModel model(HostClient("/nonexistent/tiderun.sock"), PreviewFixtures::snapshot());
  int launches = 0;
  model.setHostControl({.ensureRunning = [&] { ++launches; }, .recheck = {}});
  model.refresh(false);
  model.refresh(true);
  model.setPage(MenuPage::pair);
  model.refreshPairing(true);
  EXPECT_EQ(model.pendingHostCalls(), 0);
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(model.snapshot(), PreviewFixtures::snapshot());
  EXPECT_TRUE(model.isPreview());
  EXPECT_EQ(launches, 0);
}

TEST(AppModelPreview, DerivedValuesAndPageMoves) {
  AppModel model(HostClient("/nonexistent/tiderun.sock"), PreviewFixtures::snapshot());
  ASSERT_EQ(model.activeSessions().size(), 2u);
  EXPECT_EQ(model.activeSessions()[0].displayName, "Terminal 2");

  model.beginRename(FirstFixtureSession());
  EXPECT_EQ(model.page(), MenuPage::rename);
  EXPECT_EQ(model.renameDraft(), "Terminal 2");
  EXPECT_EQ(model.renameTarget(), FirstFixtureSession());
  model.cancelRename();
  EXPECT_EQ(model.page(), MenuPage::home);
  EXPECT_TRUE(model.renameDraft().isEmpty());
  EXPECT_FALSE(model.renameTarget());

  model.beginStop(FirstFixtureSession());
  EXPECT_EQ(model.page(), MenuPage::stop);
  model.cancelStop();
  EXPECT_FALSE(model.stopTarget());
  EXPECT_EQ(model.page(), MenuPage::home);
}

// --- Without a daemon ------------------------------------------------------------

TEST(AppModelNoDaemon, ActionsNeedingATargetDoNothingWithoutOne) {
  AppModel model(HostClient("/nonexistent/tiderun.sock"));
  Quiet(model);
  int changes = 0;
  QObject::connect(&model, &AppModel::changed, [&] { ++changes; });
  model.confirmStop();
  model.saveRename();
  model.confirmPairing(Claim("c", "phone"), true);
  model.denyPairing(Claim("c", "phone"));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(model.pendingHostCalls(), 0);
  EXPECT_FALSE(model.busy());
}

TEST(AppModelNoDaemon, OnlyANonSilentRefreshReportsTheFailure) {
  AppModel model(HostClient("/nonexistent/tiderun.sock"));
  int launches = 0;
  model.setHostControl({.ensureRunning = [&] { ++launches; }, .recheck = {}});

  model.refresh(true);
  EXPECT_FALSE(model.busy());
  ASSERT_TRUE(WaitIdle(model));
  EXPECT_FALSE(model.snapshot());
  EXPECT_FALSE(model.lastError());
  EXPECT_EQ(launches, 1);

  model.refresh(false);
  EXPECT_TRUE(model.busy());
  ASSERT_TRUE(WaitIdle(model));
  EXPECT_FALSE(model.busy());
  ASSERT_TRUE(model.lastError());
  EXPECT_TRUE(model.lastError()->startsWith("无法连接 Lumenfold 本机服务："))
      << model.lastError()->toStdString();
  EXPECT_EQ(launches, 2);
}

TEST(AppModelNoDaemon, StartupFailureNotificationSetsTheText) {
  AppModel model(HostClient("/nonexistent/tiderun.sock"));
  emit HostNotifications::instance()->tiderunHostStartupFailed("本机服务启动失败");
  EXPECT_EQ(model.hostStartupError(), QString("本机服务启动失败"));
}

// --- Scripted daemon ----------------------------------------------------------------

class AppModelScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    host.answer("state.get", testing::FixtureJson());
    host.answer("pairing.devices", json::array());
    model = std::make_unique<AppModel>(HostClient(host.socket()));
    Quiet(*model);
  }
  FakeHost host;
  std::unique_ptr<AppModel> model;
};

TEST_F(AppModelScripted, CreateShowsTheWarningOrTheName) {
  json session = FixtureJson()["sessions"][0];
  struct Case {
    json result;
    const char* notice;
  };
  const Case cases[] = {
      {{{"session", session}, {"warning", "Terminal.app 未响应"}},
       "会话已创建，但外部终端未打开：Terminal.app 未响应"},
      {{{"session", session}, {"warning", ""}}, "Terminal 2 已创建"},
      {{{"session", session}}, "Terminal 2 已创建"},
  };
  for (const auto& c : cases) {
    host.answer("session.create", c.result);
    model->createTerminal();
    ASSERT_TRUE(WaitIdle(*model));
    EXPECT_EQ(model->notice(), QString::fromUtf8(c.notice));
    EXPECT_FALSE(model->actionError());
    // The follow-up refresh ran.
    EXPECT_EQ(model->snapshot(), PreviewFixtures::snapshot());
  }
}

TEST_F(AppModelScripted, ActionFailureKeepsTheNoticeAndSetsActionError) {
  host.answer("session.create", {{"session", FixtureJson()["sessions"][0]}});
  model->createTerminal();
  ASSERT_TRUE(WaitIdle(*model));
  host.fail("session.create", "operation_failed", "tmux 不可用");
  model->createTerminal();
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_EQ(model->notice(), QString("Terminal 2 已创建"));
  EXPECT_EQ(model->actionError(), QString("tmux 不可用"));
}

TEST_F(AppModelScripted, BusyStaysSetUntilTheLastOverlappingActionEnds) {
  host.answer("session.create", {{"session", FixtureJson()["sessions"][0]}});
  host.answer("settings.default-terminal", {{"bundleId", "com.apple.Terminal"}});
  host.hold("session.create");
  model->createTerminal();
  model->setDefaultTerminal("com.apple.Terminal");
  ASSERT_TRUE(WaitFor([&] { return !model->notice().value_or("").isEmpty(); }));
  EXPECT_EQ(model->notice(), QString("默认终端已更新"));
  EXPECT_TRUE(model->busy()) << "the create is still running";
  host.release();
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_FALSE(model->busy());
}

TEST_F(AppModelScripted, PairingApproveSendsPermissionsAndDropsTheOffer) {
  host.answer("pairing.create", kOffer);
  host.answer("pairing.claims", json::array({ClaimJson("c1", "Pixel"), ClaimJson("c2", "iPhone")}));
  host.answer("pairing.confirm", {{"ok", true}});
  model->setPage(MenuPage::pair);
  model->createPairingOffer();
  ASSERT_TRUE(WaitIdle(*model));
  ASSERT_TRUE(model->pairingOffer());
  EXPECT_EQ(model->notice(), QString("配对码已生成"));
  model->refreshPairing(false);
  ASSERT_TRUE(WaitIdle(*model));
  ASSERT_EQ(model->pairingClaims().size(), 2u);

  struct Case {
    bool controller;
    json permissions;
  };
  // Deny keeps the offer; approving with and without control sends the
  // matching permissions and removes the offer.
  model->denyPairing(model->pairingClaims()[1]);
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_TRUE(model->pairingOffer());
  EXPECT_EQ(model->notice(), QString("已拒绝 iPhone"));
  ASSERT_EQ(model->pairingClaims().size(), 1u);
  auto deny = host.requests("pairing.confirm").back()["params"];
  EXPECT_EQ(deny["approved"], false);
  EXPECT_EQ(deny["permissions"], json::array());

  for (const Case& c : {Case{true, {"viewer", "controller"}}, Case{false, {"viewer"}}}) {
    model->createPairingOffer();
    ASSERT_TRUE(WaitIdle(*model));
    model->refreshPairing(false);
    ASSERT_TRUE(WaitIdle(*model));
    model->confirmPairing(model->pairingClaims()[0], c.controller);
    ASSERT_TRUE(WaitIdle(*model));
    auto sent = host.requests("pairing.confirm").back()["params"];
    EXPECT_EQ(sent["offerId"], "offer-1");
    EXPECT_EQ(sent["claimId"], "c1");
    EXPECT_EQ(sent["approved"], true);
    EXPECT_EQ(sent["permissions"], c.permissions);
    EXPECT_FALSE(model->pairingOffer());
    EXPECT_EQ(model->notice(), QString("已允许 Pixel 配对"));
  }
  // The follow-up loaded the device list.
  EXPECT_FALSE(host.requests("pairing.devices").empty());
}

TEST_F(AppModelScripted, PairingListFailuresReachLastErrorOnlyWhenLoadingDevices) {
  host.answer("pairing.create", kOffer);
  host.fail("pairing.claims", "operation_failed", "claims down");
  model->setPage(MenuPage::pair);
  model->createPairingOffer();
  ASSERT_TRUE(WaitIdle(*model));
  model->refreshPairing(false);
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_FALSE(model->lastError());
  model->refreshPairing(true);
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_EQ(model->lastError(), QString("claims down"));
  EXPECT_TRUE(host.requests("pairing.devices").empty()) << "the device list waits for the claims";
}

TEST_F(AppModelScripted, AClosedOfferGetsNoLateClaims) {
  host.answer("pairing.create", kOffer);
  host.answer("pairing.claims", json::array({ClaimJson("c1", "Pixel")}));
  model->setPage(MenuPage::pair);
  model->createPairingOffer();
  ASSERT_TRUE(WaitIdle(*model));
  host.hold("pairing.claims");
  model->refreshPairing(false);
  model->closePairing();
  host.release();
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_TRUE(model->pairingClaims().empty());
}

TEST_F(AppModelScripted, RevokeDeviceReportsTheHostsRefusal) {
  host.answer("pairing.revoke", {{"ok", false}});
  model->revokeDevice({"d1", "h", "Pixel", "pk", {"viewer"}, 1, std::nullopt});
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_EQ(model->actionError(), QString("本机服务未完成设备撤销"));
  host.answer("pairing.revoke", {{"ok", true}});
  model->revokeDevice({"d1", "h", "Pixel", "pk", {"viewer"}, 1, std::nullopt});
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_FALSE(model->actionError());
  EXPECT_EQ(model->notice(), QString("已撤销 Pixel"));
}

TEST_F(AppModelScripted, SuccessfulRefreshClearsBothErrorTexts) {
  host.fail("state.get", "operation_failed", "down");
  model->refresh(false);
  ASSERT_TRUE(WaitIdle(*model));
  emit HostNotifications::instance()->tiderunHostStartupFailed("launch failed");
  ASSERT_TRUE(model->lastError());
  ASSERT_TRUE(model->hostStartupError());
  host.answer("state.get", testing::FixtureJson());
  model->refresh(true);
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_FALSE(model->lastError());
  EXPECT_FALSE(model->hostStartupError());
}

// --- The real daemon ---------------------------------------------------------------

class AppModelDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Start());
    model = std::make_unique<AppModel>(HostClient(daemon.socket()));
    Quiet(*model);
    model->refresh(false);
    ASSERT_TRUE(WaitIdle(*model));
    ASSERT_TRUE(model->snapshot()) << model->lastError().value_or("").toStdString();
  }
  // Creates one session through the model; skips when the daemon cannot.
  std::optional<kit::TerminalSession> Create() {
    model->createTerminal();
    EXPECT_TRUE(WaitIdle(*model));
    if (model->actionError()) return std::nullopt;
    auto sessions = model->activeSessions();
    if (sessions.empty()) return std::nullopt;
    return sessions.back();
  }
  ::tiderun::testing::Daemon daemon{{}};
  std::unique_ptr<AppModel> model;
};

TEST_F(AppModelDaemon, CreateRenameWithConflictAndStop) {
  auto session = Create();
  if (!session)
    GTEST_SKIP() << "this daemon cannot create sessions: " << model->actionError()->toStdString();
  EXPECT_TRUE(model->notice()->endsWith(" 已创建") ||
              model->notice()->startsWith("会话已创建，但外部终端未打开："))
      << model->notice()->toStdString();

  // Another client renames the session after the page opened.
  model->beginRename(*session);
  HostClient other(daemon.socket());
  auto theirs = other.rename(session->sessionId, "他们的名字", session->version);
  ASSERT_TRUE(theirs) << theirs.error().description();
  model->setRenameDraft("我的名字");
  model->saveRename();
  ASSERT_TRUE(WaitIdle(*model));
  ASSERT_TRUE(model->actionError());
  EXPECT_EQ(model->renameDraft(), "他们的名字");
  EXPECT_EQ(model->page(), MenuPage::rename);
  EXPECT_EQ(model->renameTarget()->version, theirs->session.version);

  // Saving again goes against the current version.
  model->setRenameDraft("我的名字");
  model->saveRename();
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_FALSE(model->actionError()) << model->actionError()->toStdString();
  EXPECT_EQ(model->notice(), QString("已重命名为 我的名字"));
  EXPECT_EQ(model->page(), MenuPage::home);
  ASSERT_EQ(model->activeSessions().size(), 1u);
  EXPECT_EQ(model->activeSessions()[0].displayName, "我的名字");

  model->beginStop(model->activeSessions()[0]);
  model->confirmStop();
  EXPECT_TRUE(model->busy());
  ASSERT_TRUE(WaitIdle(*model));
  EXPECT_FALSE(model->actionError()) << model->actionError()->toStdString();
  EXPECT_EQ(model->notice(), QString("我的名字 已结束"));
  EXPECT_EQ(model->page(), MenuPage::home);
  EXPECT_FALSE(model->stopTarget());
  EXPECT_TRUE(model->activeSessions().empty());
}

TEST_F(AppModelDaemon, HookTogglesShowTheOutcome) {
  struct Case {
    std::function<void(AppModel&)> act;
    std::function<kit::HostResult<bool>(const HostClient&)> direct;
    const char* notice;
    std::function<std::optional<bool>(const kit::HostStatus&)> flag;
  };
  const Case cases[] = {
      {[](AppModel& m) { m.setAgentHooks(true); },
       [](const HostClient& c) { return c.enableAgentHooks(); }, "已启用 Claude 状态识别",
       [](const kit::HostStatus& h) { return h.agentHooksEnabled; }},
      {[](AppModel& m) { m.setAgentHooks(false); },
       [](const HostClient& c) { return c.disableAgentHooks(); }, "已关闭 Claude 状态识别",
       [](const kit::HostStatus& h) { return h.agentHooksEnabled; }},
      {[](AppModel& m) { m.setCodexHooks(true); },
       [](const HostClient& c) { return c.enableCodexHooks(); }, "已启用 Codex 状态识别",
       [](const kit::HostStatus& h) { return h.codexHooksEnabled; }},
      {[](AppModel& m) { m.setCodexHooks(false); },
       [](const HostClient& c) { return c.disableCodexHooks(); }, "已关闭 Codex 状态识别",
       [](const kit::HostStatus& h) { return h.codexHooksEnabled; }},
  };
  const bool enable[] = {true, false, true, false};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    c.act(*model);
    ASSERT_TRUE(WaitIdle(*model));
    if (model->actionError()) {
      // Only a daemon without hook support may refuse: the same call made
      // directly must fail with "operation_failed" and the same text.
      auto direct = c.direct(HostClient(daemon.socket()));
      ASSERT_FALSE(direct) << c.notice << ": the daemon serves it, but the model failed";
      ASSERT_NE(direct.error().apiError(), nullptr);
      EXPECT_EQ(direct.error().apiError()->code, "operation_failed");
      EXPECT_EQ(model->actionError(), QString::fromStdString(direct.error().description()));
      continue;
    }
    EXPECT_EQ(model->notice(), QString::fromUtf8(c.notice));
    ASSERT_TRUE(model->snapshot());
    EXPECT_EQ(c.flag(model->snapshot()->host).value_or(false), enable[i]) << c.notice;
  }
}

}  // namespace
}  // namespace tiderun::app
