// The UI snapshot command line, the renderer's files and pixels, and the
// preview window.
#include "app/ui_snapshot.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "app/menu_bar_view.h"
#include "app/menu_test_support.h"
#include "app/menu_widgets.h"

namespace tiderun::app {
namespace {

using kit::AppThemePreference;

// Runs each argument list through the parser and compares output, theme and page. The rows cover
// repeated options, where the first wins, options placed before "--ui-snapshot", and values that
// differ only in case, which count as unknown.
TEST(UiSnapshotRequest, FromArguments) {
  struct Case {
    QStringList args;
    std::optional<QString> output;
    AppThemePreference theme;
    MenuPage page;
  };
  // The first two rows yield no request, so their theme and page are not compared. "rename" is a
  // real MenuPage but not one the command line accepts, hence home.
  const Case cases[] = {
      {{"app"}, std::nullopt, AppThemePreference::system, MenuPage::home},
      {{"app", "--ui-snapshot"}, std::nullopt, AppThemePreference::system, MenuPage::home},
      {{"app", "--ui-snapshot", "a.png"}, "a.png", AppThemePreference::system, MenuPage::home},
      {{"app", "--ui-snapshot", "a.png", "--ui-snapshot", "b.png"},
       "a.png",
       AppThemePreference::system,
       MenuPage::home},
      {{"app", "--page", "pair", "--ui-snapshot", "a.png", "--theme", "dark"},
       "a.png",
       AppThemePreference::dark,
       MenuPage::pair},
      {{"app", "--ui-snapshot", "a.png", "--page", "Settings"},
       "a.png",
       AppThemePreference::system,
       MenuPage::home},
      {{"app", "--ui-snapshot", "a.png", "--page", "settings", "--page", "pair"},
       "a.png",
       AppThemePreference::system,
       MenuPage::settings},
      {{"app", "--ui-snapshot", "a.png", "--page", "shortcuts", "--theme", "Dark"},
       "a.png",
       AppThemePreference::system,
       MenuPage::shortcuts},
      {{"app", "--ui-snapshot", "a.png", "--page", "rename", "--theme", "light"},
       "a.png",
       AppThemePreference::light,
       MenuPage::home},
      {{"app", "--ui-snapshot", "a.png", "--theme"},
       "a.png",
       AppThemePreference::system,
       MenuPage::home},
  };
  for (const auto& c : cases) {
    auto r = MenuBarSnapshotRequest::fromArguments(c.args);
    const std::string name = c.args.join(' ').toStdString();
    ASSERT_EQ(r.has_value(), c.output.has_value()) << name;
    if (!r) continue;
    EXPECT_EQ(r->outputPath, *c.output) << name;
    EXPECT_EQ(r->theme, c.theme) << name;
    EXPECT_EQ(r->page, c.page) << name;
  }
}

// Both scales write to the same path: the first pass has to create two missing directories, the
// second finds them and replaces the file.
TEST(UiSnapshotRender, WritesPngsIntoNewDirectoriesAtBothScales) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/new/deeper/home.png";
  for (qreal scale : {1.0, 2.0}) {
    auto written = renderMenuSnapshot({path, AppThemePreference::system, MenuPage::home}, scale);
    ASSERT_TRUE(written) << written.error().toStdString();
    EXPECT_EQ(*written, path);
    // Read back from disk, so the file itself is checked. Its width is in device pixels: 310 at
    // scale 1, 620 at scale 2. The height depends on the content and gets only a lower bound.
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), qRound(310 * scale));
    EXPECT_GT(image.height(), 200 * scale);
  }
}

// Puts the application on the dark palette to stand for a dark desktop, then checks that system
// still draws the light window colour. The palette is global, so the saved one is put back for the
// tests that follow.
TEST(UiSnapshotRender, ThemeSystemDrawsLightWhateverTheMachine) {
  const QPalette saved = QApplication::palette();
  QApplication::setPalette(paletteFor(MenuColors::darkScheme()));
  struct Case {
    AppThemePreference theme;
    QColor background;
  };
  const Case cases[] = {
      {AppThemePreference::system, MenuColors::lightScheme().window},
      {AppThemePreference::light, MenuColors::lightScheme().window},
      {AppThemePreference::dark, MenuColors::darkScheme().window},
  };
  for (const auto& c : cases) {
    QImage image = renderMenuImage({"unused", c.theme, MenuPage::settings}, 1);
    ASSERT_FALSE(image.isNull());
    // A point 2 pixels in from the corner is expected to show bare window background, so one pixel
    // tells the schemes apart.
    EXPECT_EQ(image.pixelColor(2, 2).rgb(), c.background.rgb());
  }
  QApplication::setPalette(saved);
}

// QImage compares size and pixels. The height check adds that the image follows its page's
// content: settings needs more room than home.
TEST(UiSnapshotRender, PagesDiffer) {
  const QImage home = renderMenuImage({"x", AppThemePreference::light, MenuPage::home}, 1);
  const QImage settings = renderMenuImage({"x", AppThemePreference::light, MenuPage::settings}, 1);
  const QImage pair = renderMenuImage({"x", AppThemePreference::light, MenuPage::pair}, 1);
  EXPECT_NE(home, settings);
  EXPECT_NE(home, pair);
  EXPECT_GT(settings.height(), home.height());
}

// Three outcomes are told apart: nothing when no snapshot was asked for, 0 with a file on disk,
// and 1 on failure. An option without its value counts as not asked for.
TEST(UiSnapshotCommand, Outcomes) {
  QTemporaryDir dir;
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--ui-snapshot"}), std::nullopt);
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--preview"}), std::nullopt);
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--ui-snapshot", dir.path() + "/ok.png"}), 0);
  EXPECT_TRUE(QFile::exists(dir.path() + "/ok.png"));
  // The parent is a file: the directory cannot be made.
  QFile blocker(dir.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--ui-snapshot", dir.path() + "/file/x.png"}), 1);
  // The command prints the reason and returns only a code, so the same failure is repeated one
  // level down to see the text. Only the directory prefix is compared, because the rest is the
  // system's own message.
  auto failed = renderMenuSnapshot(
      {dir.path() + "/file/x.png", AppThemePreference::system, MenuPage::home}, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().startsWith(dir.path() + "/file: ")) << failed.error().toStdString();
}

TEST(UiSnapshotErrors, Descriptions) {
  EXPECT_EQ(describe(SnapshotError::bitmapCreationFailed), "无法创建菜单的离屏位图");
  EXPECT_EQ(describe(SnapshotError::pngEncodingFailed), "无法将菜单的离屏图像编码为 PNG");
}

// The settings option only picks a page: without "--preview" it opens nothing.
TEST(PreviewWindowTest, OpensOnlyForPreviewAndOnTheRequestedPage) {
  EXPECT_EQ(ShowPreviewWindowIfRequested({"app"}), nullptr);
  EXPECT_EQ(ShowPreviewWindowIfRequested({"app", "--preview-settings"}), nullptr);
  struct Case {
    QStringList args;
    MenuPage page;
  };
  for (const Case& c : {Case{{"app", "--preview"}, MenuPage::home},
                        Case{{"app", "--preview", "--preview-settings"}, MenuPage::settings}}) {
    // Takes ownership so that each window is gone before the next case; deleting it also drops its
    // connection to aboutToQuit.
    std::unique_ptr<PreviewWindow> window(ShowPreviewWindowIfRequested(c.args));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Lumenfold — UI Preview");
    EXPECT_TRUE(window->model()->isPreview());
    EXPECT_EQ(window->model()->page(), c.page);
    EXPECT_EQ(window->width(), 310);
    EXPECT_GT(window->height(), 1);
  }
}

// Every page in both schemes at both scales, for looking at. Written to
// $MENU_SNAPSHOT_DIR when set.
TEST(UiSnapshotRender, AllPages) {
  QTemporaryDir temp;
  const QString dir = qEnvironmentVariableIsSet("MENU_SNAPSHOT_DIR")
                          ? qEnvironmentVariable("MENU_SNAPSHOT_DIR")
                          : temp.path();
  // Only themes with a fixed colour scheme belong here, because colorScheme() is dereferenced
  // below.
  for (AppThemePreference theme : {AppThemePreference(AppThemePreference::light),
                                   AppThemePreference(AppThemePreference::dark)}) {
    for (qreal scale : {1.0, 2.0}) {
      // Makes "-light-1x.png" or "-dark-2x.png", to go after the page name.
      const QString suffix =
          QString("-%1-%2x.png")
              .arg(QString::fromUtf8(theme.rawValue().data(), theme.rawValue().size()))
              .arg(scale);
      // These four pages go the whole way through the command's renderer, which also creates the
      // directory.
      for (MenuPage page :
           {MenuPage::home, MenuPage::settings, MenuPage::shortcuts, MenuPage::pair}) {
        auto written =
            renderMenuSnapshot({dir + "/" + menuPageName(page) + suffix, theme, page}, scale);
        ASSERT_TRUE(written) << written.error().toStdString();
      }
      // These pages need a session to act on, which a request cannot name, so the model is set up
      // by hand. No host is expected at the path; the fixture supplies the data.
      for (MenuPage page : {MenuPage::rename, MenuPage::stop}) {
        AppModel model(kit::HostClient("/nonexistent"), PreviewFixtures::snapshot());
        if (page == MenuPage::rename) model.beginRename(PreviewFixtures::snapshot().sessions[1]);
        if (page == MenuPage::stop) model.beginStop(PreviewFixtures::snapshot().sessions[1]);
        MenuBarView view(&model);
        view.setForcedScheme(*theme.colorScheme());
        QImage image = renderMenuView(view, scale);
        // QImage::save() creates no directories; renderMenuSnapshot() made this one in the loop
        // above.
        ASSERT_TRUE(image.save(dir + "/" + menuPageName(page) + suffix));
      }
    }
  }
}

// States the fixture cannot show (an offer with a claim, devices, an error
// banner, a daemon that is down), drawn from a scripted daemon for looking at.
TEST(UiSnapshotRender, ScriptedStates) {
  using nlohmann::json;
  QTemporaryDir temp;
  const QString dir = qEnvironmentVariableIsSet("MENU_SNAPSHOT_DIR")
                          ? qEnvironmentVariable("MENU_SNAPSHOT_DIR")
                          : temp.path();
  testing::FakeHost host;
  json snapshot = testing::FixtureJson();
  snapshot["host"]["macDeviceId"] = "6f1c2a9e-0b4d-4c1e-9a7f-3d2e1c0b9a88";
  snapshot["sessions"][1]["remoteControlled"] = true;
  snapshot["sessions"][1]["lifecycleState"] = "starting";
  host.answer("state.get", snapshot);
  host.answer("pairing.devices", json::array({{{"deviceId", "d1"},
                                               {"hostId", "h"},
                                               {"name", "林的 Pixel 8 Pro"},
                                               {"publicKey", "k"},
                                               {"permissions", {"viewer", "controller"}},
                                               {"createdAtMs", 1718000000000}}}));
  host.answer("pairing.create", {{"offerId", "0f3e9c1a2b7d4e8f9a6b5c4d3e2f1a0b"},
                                 {"claimSecret", "Zr8yQk2mV1xW9pL4tN7cJ3hF6dS0aB5e"},
                                 {"expiresAtMs", 1718000300000},
                                 {"e2eeKey", "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c="}});
  host.answer("pairing.claims", json::array({{{"claimId", "c1"},
                                              {"deviceName", "iPhone 15 Pro"},
                                              {"devicePublicKey", "k"},
                                              {"publicKeyHash", "SHA256:9f86d081884c7d65"},
                                              {"claimedAtMs", 1}}}));
  // A scripted refusal for createTerminal() below; the message is long enough to need more than
  // one line at the menu's width.
  host.fail("session.create", "operation_failed",
            "Tiderun Host could not start tmux: the Relay is unreachable and the bundled tmux is "
            "missing");
  for (AppThemePreference theme : {AppThemePreference(AppThemePreference::light),
                                   AppThemePreference(AppThemePreference::dark)}) {
    const QString suffix =
        QString("-%1.png").arg(theme == AppThemePreference::dark ? "dark" : "light");
    for (qreal scale : {1.0, 2.0}) {
      // Drops the four characters of ".png" to insert the scale: "-light.png" becomes
      // "-light-2x.png".
      const QString sfx = suffix.left(suffix.size() - 4) + QString("-%1x.png").arg(scale);
      AppModel model(kit::HostClient(host.socket()));
      testing::Quiet(model);
      // The state is loaded before the failing call, so the picture shows the error together with
      // the session list.
      model.refresh(true);
      ASSERT_TRUE(testing::WaitIdle(model));
      model.createTerminal();
      ASSERT_TRUE(testing::WaitIdle(model));
      {
        // Scoped so that this view is gone before the model moves on to the pair page.
        MenuBarView view(&model);
        view.setForcedScheme(*theme.colorScheme());
        ASSERT_TRUE(renderMenuView(view, scale).save(dir + "/home-error" + sfx));
      }
      // Otherwise the failed creation could still show on the pair picture.
      model.clearErrors();
      model.setPage(MenuPage::pair);
      model.createPairingOffer();
      ASSERT_TRUE(testing::WaitIdle(model));
      model.refreshPairing(true);
      ASSERT_TRUE(testing::WaitIdle(model));
      MenuBarView view(&model);
      view.setForcedScheme(*theme.colorScheme());
      ASSERT_TRUE(renderMenuView(view, scale).save(dir + "/pair-offer" + sfx));
    }
    // No socket is expected at this path, so the refresh fails and the model has no snapshot to
    // show.
    AppModel down(kit::HostClient("/nonexistent/tiderun.sock"));
    testing::Quiet(down);
    down.refresh(false);
    ASSERT_TRUE(testing::WaitIdle(down));
    MenuBarView view(&down);
    view.setForcedScheme(*theme.colorScheme());
    ASSERT_TRUE(renderMenuView(view, 2).save(dir + "/home-down" + suffix.left(suffix.size() - 4) +
                                             "-2x.png"));
  }
}

}  // namespace
}  // namespace tiderun::app
