// MenuBarView: widgets found by their texts, their enablement, and what the
// buttons do to the model.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_test_support.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/qr_code_view.h"
#include "app/menu/ui_snapshot.h"
#include "app/supervise/host_launcher.h"

namespace tiderun::app {
namespace {

using kit::HostClient;
using nlohmann::json;
using testing::Button;
using testing::FakeHost;
using testing::Label;
using testing::Quiet;
using testing::WaitIdle;

// A model constructed with a snapshot is in preview mode: it shows "UI 预览" and refuses to save.
// The socket path leads nowhere, so a test using this model depends on no daemon.
std::unique_ptr<AppModel> PreviewModel(std::optional<kit::Snapshot> snapshot = std::nullopt) {
  auto model = std::make_unique<AppModel>(HostClient("/nonexistent/tiderun.sock"),
                                          snapshot.value_or(PreviewFixtures::snapshot()));
  Quiet(*model);
  return model;
}

TEST(MenuView, WithoutASnapshot) {
  // Constructed without a snapshot and not refreshed, so the view has nothing from a daemon to
  // show.
  AppModel model(HostClient("/nonexistent/tiderun.sock"));
  Quiet(model);
  MenuBarView view(&model);
  EXPECT_EQ(view.width(), 310);
  EXPECT_NE(Label(&view, "本机服务未运行"), nullptr);
  ASSERT_NE(Button(&view, "新建终端"), nullptr);
  EXPECT_FALSE(Button(&view, "新建终端")->isEnabled());
  EXPECT_NE(Label(&view, "启动本机服务后，在这里创建终端。"), nullptr);
  // With no snapshot the state of tmux is unknown, so the hint to start the service stands alone,
  // without the tmux warning.
  EXPECT_EQ(Label(&view, "终端会话服务不可用"), nullptr);
  EXPECT_FALSE(Button(&view, "配对设备")->isEnabled());
  // The row's right-hand text is separate from text(), which is what Button() matches, so it has
  // to be read through the row's own type.
  EXPECT_EQ(static_cast<CompactActionRow*>(Button(&view, "配对设备"))->trailing(),
            "远程连接未就绪");
}

TEST(MenuView, HomeRowsFollowTheSnapshot) {
  // Each variant departs from the fixture in one area, so a row that fails points at the field
  // behind it.
  kit::Snapshot noTmux = PreviewFixtures::snapshot();
  noTmux.host.tmuxAvailable = false;
  noTmux.host.terminalFallbackNote = "Ghostty 未安装，已改用 Terminal";
  kit::Snapshot noRelay = PreviewFixtures::snapshot();
  // Unset rather than false: an unknown connection must block pairing as well.
  noRelay.host.relayConnected.reset();
  kit::Snapshot empty = PreviewFixtures::snapshot();
  empty.sessions.clear();
  struct Case {
    const char* name;
    kit::Snapshot snapshot;
    bool createEnabled;
    std::vector<const char*> labels;
    bool pairingEnabled;
    const char* pairingTrailing;
  };
  // Losing tmux disables creation but leaves pairing enabled, and losing the relay does the
  // reverse. The "(2)" and "(0)" labels follow the number of sessions in the snapshot.
  const Case cases[] = {
      {"fixture",
       PreviewFixtures::snapshot(),
       true,
       {"UI 预览", "(2)", "Super+Alt+K 结束"},
       true,
       "0 台已连接"},
      {"no tmux",
       noTmux,
       false,
       {"终端会话服务不可用", "Ghostty 未安装，已改用 Terminal"},
       true,
       "0 台已连接"},
      {"no relay", noRelay, true, {}, false, "远程连接未就绪"},
      {"no sessions", empty, true, {"暂无托管终端", "(0)"}, true, "0 台已连接"},
  };
  for (const auto& c : cases) {
    // A new model and view for each row, so no page or error carries over from the row before.
    auto model = PreviewModel(c.snapshot);
    MenuBarView view(model.get());
    EXPECT_EQ(Button(&view, "新建终端")->isEnabled(), c.createEnabled) << c.name;
    for (const char* label : c.labels)
      EXPECT_NE(Label(&view, label), nullptr) << c.name << ": " << label;
    auto* pairing = static_cast<CompactActionRow*>(Button(&view, "配对设备"));
    EXPECT_EQ(pairing->isEnabled(), c.pairingEnabled) << c.name;
    EXPECT_EQ(pairing->trailing(), QString::fromUtf8(c.pairingTrailing)) << c.name;
  }
}

TEST(MenuView, SessionRowsInOrderWithTheirButtons) {
  kit::Snapshot snap = PreviewFixtures::snapshot();
  // One of the two sessions is under remote control, so exactly one revoke button is expected
  // further down.
  snap.sessions[1].remoteControlled = true;
  auto model = PreviewModel(snap);
  MenuBarView view(model.get());
  QStringList order;
  for (auto* b : view.findChildren<QAbstractButton*>()) {
    // The tooltip's prefix picks out the session rows among all the buttons; their text is the
    // session's name.
    if (b->toolTip().startsWith("重新打开 ")) order << b->text();
  }
  EXPECT_EQ(order, QStringList({"Terminal 2", "Terminal 1"}));
  int revokes = 0;
  // Adds each comparison as 0 or 1, which counts the matching buttons.
  for (auto* b : view.findChildren<QAbstractButton*>()) revokes += b->toolTip() == "收回远程控制权";
  EXPECT_EQ(revokes, 1);

  // The pencil opens the rename page for its session, the x the stop page.
  for (auto* b : view.findChildren<QAbstractButton*>()) {
    // The first match belongs to the first row, "Terminal 2". The loop ends right after the click,
    // since the page has changed and the remaining pointers came from the earlier search.
    if (b->toolTip() == "重命名") {
      b->click();
      break;
    }
  }
  EXPECT_EQ(model->page(), MenuPage::rename);
  EXPECT_EQ(model->renameDraft(), "Terminal 2");
  // Leaves the rename page before the rows are searched again for the stop button.
  model->cancelRename();
  for (auto* b : view.findChildren<QAbstractButton*>()) {
    if (b->toolTip() == "结束会话") {
      b->click();
      break;
    }
  }
  EXPECT_EQ(model->page(), MenuPage::stop);
  EXPECT_EQ(model->stopTarget()->displayName, "Terminal 2");
}

TEST(MenuView, BusyDisablesActions) {
  FakeHost host;
  // Unscripted methods are answered with an error, so the calls behind this test need their
  // results set up first.
  host.answer("state.get", testing::FixtureJson());
  host.answer("pairing.devices", json::array());
  host.answer("session.create", {{"session", testing::FixtureJson()["sessions"][0]}});
  AppModel model(HostClient(host.socket()));
  Quiet(model);
  MenuBarView view(&model);
  model.refresh(true);
  // The button must be enabled before the create call starts; otherwise its disabled state later
  // would prove nothing about being busy.
  ASSERT_TRUE(WaitIdle(model));
  ASSERT_TRUE(Button(&view, "新建终端")->isEnabled());

  // Set before the call, so the answer cannot slip through and the model stays busy for the checks
  // below.
  host.hold("session.create");
  model.createTerminal();
  ASSERT_TRUE(model.busy());
  EXPECT_FALSE(Button(&view, "新建终端")->isEnabled());
  for (auto* b : view.findChildren<QAbstractButton*>()) {
    if (b->toolTip().startsWith("重新打开 ") || b->toolTip() == "重命名" ||
        b->toolTip() == "结束会话") {
      EXPECT_FALSE(b->isEnabled()) << b->toolTip().toStdString();
    }
  }
  // The stop page is opened while the create call is still pending, so its buttons have to appear
  // disabled and come back to life on the same page.
  model.beginStop(model.activeSessions()[0]);
  EXPECT_FALSE(Button(&view, "结束会话")->isEnabled());
  EXPECT_FALSE(Button(&view, "取消")->isEnabled());
  // Without this the held answer would keep the call pending and WaitIdle would run into its
  // limit.
  host.release();
  ASSERT_TRUE(WaitIdle(model));
  EXPECT_TRUE(Button(&view, "结束会话")->isEnabled());
}

TEST(MenuView, RenameSaveEnablement) {
  struct Case {
    QString draft;
    bool enabled;
    const char* counter;
  };
  // 48 characters is the last length that can be saved. Three spaces count as 3 in the counter yet
  // cannot be saved, so the counter shows the raw length while the button also needs something
  // other than blanks.
  const Case cases[] = {
      {QString(48, QChar('x')), true, "48/48"},
      {QString(49, QChar('x')), false, "49/48"},
      {"   ", false, "3/48"},
      {"", false, "0/48"},
      {QString::fromUtf8("新名字"), true, "3/48"},
  };
  for (const auto& c : cases) {
    auto model = PreviewModel();
    MenuBarView view(model.get());
    // Opens the rename page after the view exists, so the view has to follow the model to show the
    // button and the counter.
    model->beginRename(PreviewFixtures::snapshot().sessions[0]);
    model->setRenameDraft(c.draft);
    ASSERT_NE(Button(&view, "保存"), nullptr);
    EXPECT_EQ(Button(&view, "保存")->isEnabled(), c.enabled) << c.counter;
    EXPECT_NE(Label(&view, c.counter), nullptr) << c.counter;
  }
}

TEST(MenuView, ReturnSavesEvenA49CharacterDraft) {
  auto model = PreviewModel();
  MenuBarView view(model.get());
  model->beginRename(PreviewFixtures::snapshot().sessions[0]);
  auto* field = view.findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  // The field starts with the session's present name, which would otherwise add to the count.
  field->clear();
  // Typed as key events, one by one, so the test goes through the field's own input handling. The
  // 49th character must be accepted: the limit shows in the button, not in the field.
  for (int i = 0; i < 49; ++i) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Y, Qt::NoModifier, "y");
    QCoreApplication::sendEvent(field, &key);
  }
  EXPECT_EQ(model->renameDraft(), QString(49, QChar('y')));
  EXPECT_FALSE(Button(&view, "保存")->isEnabled());
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // Return takes a different route from the disabled button, and the notice below is the trace it
  // leaves.
  QCoreApplication::sendEvent(field, &enter);
  // A preview model answers a save with its refusal: the save ran.
  EXPECT_EQ(model->notice(), QString("UI 预览不会写入本机服务数据"));
}

TEST(MenuView, BannerLocalizesCopiesRawAndClosesBothErrors) {
  FakeHost host;
  // Both calls fail with different texts, so the banner shows which error it is displaying at each
  // step.
  host.fail("state.get", "operation_failed", "Tiderun Host is down");
  host.fail("session.create", "operation_failed", "Tiderun Host refused: tmux missing");
  AppModel model(HostClient(host.socket()));
  Quiet(model);
  MenuBarView view(&model);
  model.refresh(false);
  ASSERT_TRUE(WaitIdle(model));
  EXPECT_NE(Label(&view, "Lumenfold 本机服务 is down"), nullptr);
  model.createTerminal();
  ASSERT_TRUE(WaitIdle(model));
  // Both errors have to be set for the close button's effect on each of them to be tested.
  ASSERT_TRUE(model.lastError());
  EXPECT_NE(Label(&view, "Lumenfold 本机服务 refused: 终端会话服务 missing"), nullptr);

  QAbstractButton* copy = nullptr;
  QAbstractButton* close = nullptr;
  for (auto* b : view.findChildren<QAbstractButton*>()) {
    // The tooltips may also occur on hidden pages, so visibility is checked to get the banner's
    // own buttons.
    if (b->toolTip() == "复制" && b->isVisibleTo(&view)) copy = b;
    if (b->toolTip() == "关闭" && b->isVisibleTo(&view)) close = b;
  }
  ASSERT_TRUE(copy && close);
  copy->click();
  // The clipboard gets the original wording, not the translated text on screen.
  EXPECT_EQ(QApplication::clipboard()->text(), "Tiderun Host refused: tmux missing");
  close->click();
  EXPECT_FALSE(model.actionError());
  EXPECT_FALSE(model.lastError());
  EXPECT_FALSE(close->isVisibleTo(&view));

  // A start-up failure stays: closing it only clears the (unshown) notice.
  emit HostNotifications::instance()->tiderunHostStartupFailed("launch failed");
  // The signal comes from the shared notification object and reaches the model by itself. With the
  // other two errors cleared, bannerText falls through to the start-up error.
  EXPECT_NE(Label(&view, "launch failed"), nullptr);
  close->click();
  EXPECT_TRUE(model.hostStartupError());
}

TEST(MenuView, ShortcutsShowStoredLabelsAndUnregistered) {
  QSettings settings;
  // Stored before the model and the view exist, so both find these values when they are built. The
  // empty label stands for a hotkey that is not registered.
  settings.setValue("closeSessionHotkeyLabel", "⌃⌘K");
  settings.setValue("renameSessionHotkeyLabel", "");
  auto model = PreviewModel();
  model->setPage(MenuPage::shortcuts);
  MenuBarView view(model.get());
  // Shown the Linux way; the stored values keep their glyphs.
  EXPECT_NE(Label(&view, "Super+Ctrl+K"), nullptr);
  // Nothing was stored for this one, so it is the default label.
  EXPECT_NE(Label(&view, "Super+Alt+N"), nullptr);
  EXPECT_EQ(settings.value("closeSessionHotkeyLabel").toString(), "⌃⌘K");
  QLabel* missing = Label(&view, "未注册");
  ASSERT_NE(missing, nullptr);
  // Compared with the view's own colour set, so the check holds in a light or a dark theme.
  EXPECT_EQ(missing->palette().color(QPalette::WindowText), colorsFor(&view).redText);
  // The settings directory is shared by the whole run, so leftover labels would change what other
  // tests see.
  settings.remove("closeSessionHotkeyLabel");
  settings.remove("renameSessionHotkeyLabel");
}

TEST(MenuView, PageNavigation) {
  auto model = PreviewModel();
  MenuBarView view(model.get());
  // The path goes two levels down and back up one step at a time: "返回" on the shortcuts page leads
  // to settings, not straight home.
  Button(&view, "设置")->click();
  EXPECT_EQ(model->page(), MenuPage::settings);
  Button(&view, "快捷键")->click();
  EXPECT_EQ(model->page(), MenuPage::shortcuts);
  Button(&view, "返回")->click();
  EXPECT_EQ(model->page(), MenuPage::settings);
  Button(&view, "返回")->click();
  EXPECT_EQ(model->page(), MenuPage::home);
  Button(&view, "配对设备")->click();
  EXPECT_EQ(model->page(), MenuPage::pair);
  // Polling is tied to the page: it runs once the pairing page is open and has stopped after
  // leaving it.
  EXPECT_TRUE(view.pairingPollActive());
  EXPECT_NE(Label(&view, "暂无设备"), nullptr);
  Button(&view, "返回")->click();
  EXPECT_EQ(model->page(), MenuPage::home);
  EXPECT_FALSE(view.pairingPollActive());
}

TEST(MenuView, PairPageShowsTheCodeAndCopiesThePayload) {
  FakeHost host;
  json snapshot = testing::FixtureJson();
  // Given a dash so the payload check below can see it removed: "aa-bb" becomes "aabb".
  snapshot["host"]["macDeviceId"] = "aa-bb";
  host.answer("state.get", snapshot);
  // One paired device. Its creation time of 0 is below the 1 ms limit of pairedAtText, which is
  // where "配对于 未知" comes from.
  host.answer("pairing.devices", json::array({{{"deviceId", "d1"},
                                               {"hostId", "h"},
                                               {"name", "Pixel 8"},
                                               {"publicKey", "k"},
                                               {"permissions", {"viewer", "controller"}},
                                               {"createdAtMs", 0}}}));
  host.answer("pairing.create", {{"offerId", "o1"}, {"claimSecret", "s1"}, {"expiresAtMs", 9}});
  // One phone waiting for approval; it is what puts the "允许控制" button on the page.
  host.answer("pairing.claims", json::array({{{"claimId", "c1"},
                                              {"deviceName", "iPhone 15"},
                                              {"devicePublicKey", "k"},
                                              {"publicKeyHash", "ab12"},
                                              {"claimedAtMs", 1}}}));
  AppModel model(HostClient(host.socket()));
  Quiet(model);
  MenuBarView view(&model);
  model.refresh(true);
  ASSERT_TRUE(WaitIdle(model));
  // Opening the page can start calls of its own, so the device list is checked after the model is
  // idle again.
  Button(&view, "配对设备")->click();
  ASSERT_TRUE(WaitIdle(model));
  EXPECT_NE(Label(&view, "Pixel 8"), nullptr);
  EXPECT_NE(Label(&view, "viewer · controller"), nullptr);
  EXPECT_NE(Label(&view, "配对于 未知"), nullptr);
  Button(&view, "生成配对码")->click();
  ASSERT_TRUE(WaitIdle(model));
  // Asks for the claims directly instead of waiting for the page's poll to do so.
  model.refreshPairing(false);
  ASSERT_TRUE(WaitIdle(model));
  // Once an offer exists the button carries this text in place of "生成配对码".
  ASSERT_NE(Button(&view, "重新生成"), nullptr);
  auto* qr = view.findChild<QRCodeView*>();
  ASSERT_NE(qr, nullptr);
  EXPECT_TRUE(qr->isVisibleTo(&view));
  EXPECT_TRUE(qr->hasCode());
  const QString payload = view.currentPairingPayload();
  // The drawn code and the copied JSON must both equal the view's current payload, so scanning and
  // pasting give the same offer.
  EXPECT_EQ(qr->payload(), payload);
  EXPECT_TRUE(payload.contains(R"("h":"aabb")")) << payload.toStdString();
  Button(&view, "复制配对 JSON")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), payload);
  EXPECT_NE(Label(&view, "iPhone 15"), nullptr);
  ASSERT_NE(Button(&view, "允许控制"), nullptr);
  Button(&view, "允许控制")->click();
  ASSERT_TRUE(WaitIdle(model));
  // Checks what went over the socket: allowing control grants viewing along with it. back() takes
  // the latest confirm request.
  EXPECT_EQ(host.requests("pairing.confirm").back()["params"]["permissions"],
            json::array({"viewer", "controller"}));
}

TEST(MenuView, ThemePickerStoresAndRestyles) {
  auto model = PreviewModel();
  model->setPage(MenuPage::settings);
  MenuBarView view(model.get());
  QString applied;
  // The service here just records the value and leaves the application palette alone, so the
  // colour checks below test the view's own restyling.
  view.setServices({.applyAppearance = [&](const QString& raw) { applied = raw; }});
  // One choice has three effects, each checked: the stored setting, the call to the service and
  // the view's colours.
  view.chooseTheme("dark");
  EXPECT_EQ(QSettings().value("macTheme").toString(), "dark");
  EXPECT_EQ(applied, "dark");
  EXPECT_TRUE(colorsFor(&view).dark);
  view.chooseTheme("light");
  EXPECT_FALSE(colorsFor(&view).dark);
  // Removed so that later tests start without a stored theme.
  QSettings().remove("macTheme");
}

TEST(MenuView, FollowingTheSystemAfterDarkRestylesTheOpenMenuAtOnce) {
  // The appearance service as the app has it: the forced palette goes, the
  // desktop's comes back.
  const QPalette desktop = QApplication::palette();
  // The test needs a light desktop to begin with; on a dark one, leaving the dark theme would
  // change nothing.
  ASSERT_FALSE(desktop.color(QPalette::Window).lightness() < 128);
  auto model = PreviewModel();
  model->setPage(MenuPage::settings);
  QWidget window;
  // Declared after its parent window, so it is destroyed first and leaves the window's list of
  // children by itself.
  MenuBarView view(model.get(), &window);
  window.show();
  view.setServices({.applyAppearance = [&](const QString& raw) {
    // The system choice brings back the saved desktop palette; the dark one is built from the
    // menu's own dark colours.
    QApplication::setPalette(raw == "dark" ? paletteFor(MenuColors::darkScheme()) : desktop);
  }});
  view.chooseTheme("dark");
  ASSERT_TRUE(colorsFor(&view).dark);
  // The view must drop its forced dark colours and take up the application's palette without being
  // reopened.
  view.chooseTheme("system");
  EXPECT_FALSE(colorsFor(&view).dark) << "the open menu stayed dark";
  // A child is checked too, since restyling the view alone could leave its buttons dark.
  EXPECT_FALSE(colorsFor(Button(&view, "返回")).dark);

  // Following the system, a palette change of the desktop restyles it too.
  QApplication::setPalette(paletteFor(MenuColors::darkScheme()));
  EXPECT_TRUE(colorsFor(&view).dark);
  QApplication::setPalette(desktop);
  EXPECT_FALSE(colorsFor(&view).dark);
  // A fixed choice does not follow.
  view.chooseTheme("light");
  QApplication::setPalette(paletteFor(MenuColors::darkScheme()));
  // The application is dark here while the choice is light, so the colours must come from the
  // choice.
  EXPECT_FALSE(colorsFor(&view).dark);
  // The palette belongs to the whole application, so it is put back for the tests that follow.
  QApplication::setPalette(desktop);
  QSettings().remove("macTheme");
}

TEST(MenuView, TheRenameFieldTakesTheFocusWhenItsPageOpens) {
  auto model = PreviewModel();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  MenuBarView view(model.get());
  layout->addWidget(&view);
  window.show();
  // The off-screen platform has no user to activate the window, so the test does it.
  QApplication::setActiveWindow(&window);
  for (auto* b : view.findChildren<QAbstractButton*>()) {
    if (b->toolTip() == "重命名") {
      b->setFocus();  // the row's button had the focus, as after a click
      b->click();
      break;
    }
  }
  ASSERT_EQ(model->page(), MenuPage::rename);
  auto* field = view.findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  // Asks the window which child holds its focus, and so catches a focus left behind on the clicked
  // row button.
  EXPECT_EQ(window.focusWidget(), field);
  // The first keystroke lands in the field and replaces the selected name.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_D, Qt::NoModifier, "d");
  // Sent to the widget with the focus rather than to the field, so the text check also proves
  // where typing goes. A plain "d" means the old name was selected; otherwise it would have been
  // added to that name.
  QApplication::sendEvent(window.focusWidget(), &press);
  EXPECT_EQ(field->text(), "d");
  EXPECT_EQ(model->renameDraft(), "d");
  // The layout made the window the parent of this local view; detaching it leaves the scope as its
  // one owner.
  layout->removeWidget(&view);
  view.setParent(nullptr);
}

TEST(MenuView, ALongKeyHashIsElidedInTheMiddleAndKeepsTheLayout) {
  FakeHost host;
  host.answer("state.get", testing::FixtureJson());
  host.answer("pairing.devices", json::array());
  host.answer("pairing.create", {{"offerId", "o1"}, {"claimSecret", "s1"}, {"expiresAtMs", 9}});
  // 130 characters, with a different letter in each third and a distinct ending, so the shown text
  // reveals which part was cut.
  const std::string hash =
      "sha256:" + std::string(40, 'a') + std::string(40, 'b') + std::string(40, 'c') + "END";
  host.answer("pairing.claims", json::array({{{"claimId", "c1"},
                                              {"deviceName", "iPhone 15"},
                                              {"devicePublicKey", "k"},
                                              {"publicKeyHash", hash},
                                              {"claimedAtMs", 1}}}));
  AppModel model(HostClient(host.socket()));
  Quiet(model);
  model.setPage(MenuPage::pair);
  MenuBarView view(&model);
  // The view goes through a real show and layout without appearing on a screen; the geometry
  // checks below need laid-out sizes.
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  model.refresh(true);
  ASSERT_TRUE(WaitIdle(model));
  model.createPairingOffer();
  ASSERT_TRUE(WaitIdle(model));
  // The claim with the long hash arrives with this call, after the offer exists.
  model.refreshPairing(false);
  ASSERT_TRUE(WaitIdle(model));
  // Sized from the content now on the page, then the events are run so the layout settles before
  // positions are read.
  view.resize(MenuBarView::kWidth, view.fittingHeight());
  QCoreApplication::processEvents();

  ElidedLabel* shown = nullptr;
  for (auto* label : view.findChildren<ElidedLabel*>()) {
    // Matched on the full text, because text() already holds the shortened form.
    if (label->fullText() == QString::fromStdString(hash)) shown = label;
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->text().startsWith("sha256:aaa")) << shown->text().toStdString();
  EXPECT_TRUE(shown->text().endsWith("cEND")) << shown->text().toStdString();
  // Start and end are both kept, so the ellipsis has to stand for the middle. The tooltip still
  // gives the complete hash.
  EXPECT_TRUE(shown->text().contains(QChar(0x2026)));
  EXPECT_EQ(shown->toolTip().toStdString(), hash);
  // Nothing is wider than the column, and the copy button sits below the QR
  // card rather than on it.
  EXPECT_EQ(view.width(), MenuBarView::kWidth);
  // The label's right edge in the view's coordinates; a hash that forced its row wider would push
  // it past the column.
  EXPECT_LE(shown->mapTo(&view, QPoint(shown->width(), 0)).x(), MenuBarView::kWidth);
  auto* qr = view.findChild<QRCodeView*>();
  QAbstractButton* copy = Button(&view, "复制配对 JSON");
  ASSERT_NE(qr, nullptr);
  ASSERT_NE(copy, nullptr);
  // Both rectangles are mapped into the view, since each widget's own position is relative to its
  // parent.
  const QRect qrRect(qr->mapTo(&view, QPoint()), qr->size());
  const QRect copyRect(copy->mapTo(&view, QPoint()), copy->size());
  EXPECT_FALSE(qrRect.intersects(copyRect));
  // QRect::bottom() is the last row inside the rectangle: a code at y 100 with height 168 ends at
  // 267.
  EXPECT_GE(copyRect.top(), qrRect.bottom());
  // The code keeps its full height instead of being squeezed by the content below it.
  EXPECT_EQ(qr->height(), 168);
}

TEST(MenuView, QrCodeFailureShowsText) {
  EXPECT_TRUE(qrCodeImage("").isNull());
  // Lower-case letters need the QR byte mode, whose largest symbol holds 2953 bytes, so 8000
  // cannot fit and the image is null.
  EXPECT_TRUE(qrCodeImage(QString(8000, QChar('x'))).isNull());
  // "{}" is what pairingPayload returns when it cannot serialize, and even that still draws as a
  // code.
  EXPECT_FALSE(qrCodeImage("{}").isNull());
}

}  // namespace
}  // namespace tiderun::app
