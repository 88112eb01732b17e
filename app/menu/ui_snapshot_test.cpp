// The UI snapshot command line, the renderer's files and pixels, and the
// preview window.
#include "app/menu/ui_snapshot.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cmath>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_test_support.h"
#include "app/menu/menu_widgets.h"

namespace tiderun::app {
namespace {

using kit::AppThemePreference;

// Each row gives a command line and the request it must produce. The rows cover a missing output
// path, repeated options, options in another order, wrong capitals and a missing value. For
// example, "--page rename --theme light" must give the home page, since rename is not a name the
// parser accepts, while the theme is still taken as light.
TEST(UiSnapshotRequest, FromArguments) {
  struct Case {
    QStringList args;
    std::optional<QString> output;
    AppThemePreference theme;
    MenuPage page;
  };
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
    // The joined arguments label a failure, because the loop has no other way to tell which row it
    // was on.
    const std::string name = c.args.join(' ').toStdString();
    ASSERT_EQ(r.has_value(), c.output.has_value()) << name;
    // Rows without an output path end here; there is no request whose fields could be compared.
    if (!r) continue;
    EXPECT_EQ(r->outputPath, *c.output) << name;
    EXPECT_EQ(r->theme, c.theme) << name;
    EXPECT_EQ(r->page, c.page) << name;
  }
}

TEST(UiSnapshotRender, WritesPngsIntoNewDirectoriesAtBothScales) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/new/deeper/home.png";
  // Both scales write to the same path. The first pass has to create two levels of directories,
  // and the second finds them present and replaces the file.
  for (qreal scale : {1.0, 2.0}) {
    auto written = renderMenuSnapshot({path, AppThemePreference::system, MenuPage::home}, scale);
    ASSERT_TRUE(written) << written.error().toStdString();
    // The path is already absolute, so it must come back unchanged.
    EXPECT_EQ(*written, path);
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    // 310 pixels at scale 1 and 620 at scale 2. The file is read back from disk, so this checks
    // the written PNG and not the image in memory.
    EXPECT_EQ(image.width(), qRound(310 * scale));
    EXPECT_GT(image.height(), 200 * scale);
  }
}

TEST(UiSnapshotRender, ThemeSystemDrawsLightWhateverTheMachine) {
  const QPalette saved = QApplication::palette();
  // A dark application palette stands for a machine in dark mode; the system theme must still draw
  // light.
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
    // renderMenuImage() does not use the output path, so any text will do.
    QImage image = renderMenuImage({"unused", c.theme, MenuPage::settings}, 1);
    ASSERT_FALSE(image.isNull());
    // Pixel (2, 2) lies in the top left corner, inside the margins the settings page keeps free,
    // so it shows plain background. At scale 1, image and logical pixels coincide.
    EXPECT_EQ(image.pixelColor(2, 2).rgb(), c.background.rgb());
  }
  // The palette belongs to the whole application and would carry over into later tests.
  QApplication::setPalette(saved);
}

TEST(UiSnapshotRender, PagesDiffer) {
  const QImage home = renderMenuImage({"x", AppThemePreference::light, MenuPage::home}, 1);
  const QImage settings = renderMenuImage({"x", AppThemePreference::light, MenuPage::settings}, 1);
  const QImage pair = renderMenuImage({"x", AppThemePreference::light, MenuPage::pair}, 1);
  // QImage compares size as well as pixels, so pages of different height are unequal too.
  EXPECT_NE(home, settings);
  EXPECT_NE(home, pair);
  EXPECT_GT(settings.height(), home.height());
}

TEST(UiSnapshotCommand, Outcomes) {
  QTemporaryDir dir;
  // No value follows the option, so this is not a snapshot request, and the command must report
  // nothing rather than a failure.
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--ui-snapshot"}), std::nullopt);
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--preview"}), std::nullopt);
  // Runs with the default scale of 0, which takes the primary screen's ratio. Comparing the
  // optional with 0 also fails when it is empty.
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--ui-snapshot", dir.path() + "/ok.png"}), 0);
  EXPECT_TRUE(QFile::exists(dir.path() + "/ok.png"));
  // The parent is a file: the directory cannot be made.
  QFile blocker(dir.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_EQ(RunUiSnapshotCommand({"app", "--ui-snapshot", dir.path() + "/file/x.png"}), 1);
  auto failed = renderMenuSnapshot(
      {dir.path() + "/file/x.png", AppThemePreference::system, MenuPage::home}, 1);
  ASSERT_FALSE(failed);
  // The text starts with the directory and not with the picture's path, which shows that the
  // failure came from creating the directory and not from writing the file.
  EXPECT_TRUE(failed.error().startsWith(dir.path() + "/file: ")) << failed.error().toStdString();
}

// --- the states the fixture does not show ------------------------------------------

// WCAG 2 contrast ratio of two opaque colours.
double Contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    // Undoes the gamma encoding of one channel, given as 0 to 1; the two branches cover dark
    // values and the rest.
    auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
           0.0722 * channel(c.blueF());
  };
  // The lighter colour goes on top, so the order of the arguments does not matter and the ratio is
  // at least 1.
  double x = luminance(a), y = luminance(b);
  if (x < y) std::swap(x, y);
  // White on black gives 1.05 / 0.05 = 21, and two equal colours give 1.
  return (x + 0.05) / (y + 0.05);
}

// Checks the colour tables themselves, without drawing anything. Each colour is measured against
// the window background, so text placed on another surface is not covered.
TEST(UiStates, TextAndControlsReachAaContrastInBothSchemes) {
  for (const MenuColors* c : {&MenuColors::lightScheme(), &MenuColors::darkScheme()}) {
    const std::string scheme = c->dark ? "dark" : "light";
    struct Pair {
      const char* name;
      QColor color;
      double minimum;
    };
    // Text needs a ratio of 4.5; the disabled label and the track of a switch that is off need 3.
    const Pair pairs[] = {
        {"text", c->text, 4.5},
        {"secondary", c->secondary, 4.5},
        {"orange text (fallback note)", c->orangeText, 4.5},
        {"red text", c->redText, 4.5},
        {"blue text", c->blueText, 4.5},
        {"accent text", c->accentText, 4.5},
        {"disabled label", c->tertiary, 3.0},
        {"off switch track", c->toggleOff, 3.0},
    };
    for (const auto& pair : pairs) {
      EXPECT_GE(Contrast(pair.color, c->window), pair.minimum)
          << scheme << " " << pair.name << " " << pair.color.name().toStdString();
    }
  }
}

// A daemon state with everything the fixture leaves out: a fallback note, no
// relay, a relay error, no tmux, six sessions, and a pairing offer with a
// claim whose key hash is long.
TEST(UiStates, RenderAndOptionallyKeepThePictures) {
  // Lives outside the loops because the model of each pass connects to its socket.
  testing::FakeHost host;
  nlohmann::json snapshot = testing::FixtureJson();
  snapshot["host"]["terminalFallbackNote"] = "Ghostty 未安装，已改用 Terminal.app 打开新终端";
  snapshot["host"]["relayConnected"] = false;
  snapshot["host"]["relayError"] = "Relay handshake failed";
  snapshot["host"]["tmuxAvailable"] = false;
  auto sessions = snapshot["sessions"];
  // The fixture has two sessions, so numbers 3 to 6 make six. The copies are taken from
  // `sessions`, a separate value, so appending to the snapshot does not disturb the source.
  for (int i = 3; i <= 6; ++i) {
    auto extra = sessions[0];
    extra["sessionId"] = "S" + std::to_string(i);
    extra["displayName"] = "Terminal " + std::to_string(i);
    extra["tmuxSessionName"] = "tr_preview_" + std::to_string(i);
    snapshot["sessions"].push_back(extra);
  }
  // Answers are registered by method name before any model exists, so the first refresh already
  // finds them.
  host.answer("state.get", snapshot);
  host.answer("pairing.devices", nlohmann::json::array());
  host.answer("pairing.create", {{"offerId", "0f9c2d3e-6a1b-4c8d-9e7f-1a2b3c4d5e6f"},
                                 {"claimSecret", "c2KvskK9QOEdE4BsxS0lOGFpIBMkx9DcuaV4"},
                                 {"expiresAtMs", 1765700000000},
                                 {"e2eeKey", "a2V5LWtleS1rZXkta2V5LWtleS1rZXkta2V5LWtleS0="}});
  // The hash is 7 + 64 + 4 = 75 characters, far wider than a row, with a distinct ending that
  // shows in the picture if the text is shortened in the middle.
  host.answer("pairing.claims",
              nlohmann::json::array({{{"claimId", "c1"},
                                      {"deviceName", "iPhone 15 Pro"},
                                      {"devicePublicKey", "k"},
                                      {"publicKeyHash", "sha256:" + std::string(64, 'f') + "0123"},
                                      {"claimedAtMs", 1}}}));
  // Empty when the variable is unset; the pictures are then drawn and checked but not kept.
  const QString keep = qEnvironmentVariable("TIDERUN_UI_SHOTS");
  // Two schemes, two scales and three pages make twelve pictures. Each combination of scheme and
  // scale starts with a fresh model, so no pairing state carries over.
  for (const char* scheme : {"light", "dark"}) {
    for (qreal scale : {1.0, 2.0}) {
      AppModel model(kit::HostClient(host.socket()));
      testing::Quiet(model);
      MenuBarView view(&model);
      view.setForcedScheme(QString(scheme) == "dark" ? AppThemePreference::ColorScheme::dark
                                                     : AppThemePreference::ColorScheme::light);
      // Shown once first: the first showing refreshes (and shows the spinner).
      view.setAttribute(Qt::WA_DontShowOnScreen);
      view.show();
      // The refresh runs asynchronously; drawing before it ends would show a page without the
      // scripted state.
      ASSERT_TRUE(testing::WaitIdle(model));
      for (MenuPage page : {MenuPage::home, MenuPage::settings, MenuPage::pair}) {
        model.setPage(page);
        if (page == MenuPage::pair) {
          // The offer has to be in place before the claims on it are fetched, so each request is
          // waited for before the next begins.
          model.createPairingOffer();
          ASSERT_TRUE(testing::WaitIdle(model));
          model.refreshPairing(false);
          ASSERT_TRUE(testing::WaitIdle(model));
        }
        // renderMenuView() hides the view at the end and shows it again on the next call, so one
        // view serves all three pages.
        const QImage image = renderMenuView(view, scale);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), qRound(310 * scale));
        if (!keep.isEmpty()) {
          QDir().mkpath(keep);
          // With the variable set to "shots", the first picture is shots/state-home-light-1x.png.
          const QString name = QStringLiteral("%1/state-%2-%3-%4x.png")
                                   .arg(keep, page == MenuPage::home       ? "home"
                                              : page == MenuPage::settings ? "settings"
                                                                           : "pair",
                                        scheme, QString::number(scale));
          EXPECT_TRUE(image.save(name)) << name.toStdString();
        }
      }
    }
  }
}

TEST(UiSnapshotErrors, Descriptions) {
  EXPECT_EQ(describe(SnapshotError::bitmapCreationFailed), "无法创建菜单的离屏位图");
  EXPECT_EQ(describe(SnapshotError::pngEncodingFailed), "无法将菜单的离屏图像编码为 PNG");
}

// A missing "--preview" must open nothing, even when the settings variant is given. With it, the
// window has to carry a preview model on the right page and take its size from the content.
TEST(PreviewWindowTest, OpensOnlyForPreviewAndOnTheRequestedPage) {
  EXPECT_EQ(ShowPreviewWindowIfRequested({"app"}), nullptr);
  EXPECT_EQ(ShowPreviewWindowIfRequested({"app", "--preview-settings"}), nullptr);
  struct Case {
    QStringList args;
    MenuPage page;
  };
  for (const Case& c : {Case{{"app", "--preview"}, MenuPage::home},
                        Case{{"app", "--preview", "--preview-settings"}, MenuPage::settings}}) {
    // The window has no parent, so the test takes ownership and deletes it at the end of each pass
    // instead of leaving it until the application quits.
    std::unique_ptr<PreviewWindow> window(ShowPreviewWindowIfRequested(c.args));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Lumenfold — UI Preview");
    EXPECT_TRUE(window->model()->isPreview());
    EXPECT_EQ(window->model()->page(), c.page);
    EXPECT_EQ(window->width(), 310);
    // Greater than the one pixel that PreviewWindow falls back to, so the view did report a real
    // height.
    EXPECT_GT(window->height(), 1);
  }
}

// Every page in both schemes at both scales, for looking at. Written to
// $MENU_SNAPSHOT_DIR when set.
TEST(UiSnapshotRender, AllPages) {
  QTemporaryDir temp;
  // Without the variable, the pictures go to a temporary directory that is removed with the test.
  const QString dir = qEnvironmentVariableIsSet("MENU_SNAPSHOT_DIR")
                          ? qEnvironmentVariable("MENU_SNAPSHOT_DIR")
                          : temp.path();
  for (AppThemePreference theme : {AppThemePreference(AppThemePreference::light),
                                   AppThemePreference(AppThemePreference::dark)}) {
    for (qreal scale : {1.0, 2.0}) {
      // The scale prints without decimals, giving "-light-1x.png" and "-dark-2x.png".
      const QString suffix =
          QString("-%1-%2x.png")
              .arg(QString::fromUtf8(theme.rawValue().data(), theme.rawValue().size()))
              .arg(scale);
      // These four pages can be asked for on the command line, so they go through the full path to
      // a file. This loop has to run before the next one: renderMenuSnapshot() creates the
      // directory, while QImage::save() does not.
      for (MenuPage page :
           {MenuPage::home, MenuPage::settings, MenuPage::shortcuts, MenuPage::pair}) {
        auto written =
            renderMenuSnapshot({dir + "/" + menuPageName(page) + suffix, theme, page}, scale);
        ASSERT_TRUE(written) << written.error().toStdString();
      }
      // Rename and stop act on a particular session and have no command-line name, so the model is
      // brought there directly.
      for (MenuPage page : {MenuPage::rename, MenuPage::stop}) {
        AppModel model(kit::HostClient("/nonexistent"), PreviewFixtures::snapshot());
        // There is no setPage() call here; beginRename() and beginStop() are relied on to open
        // their pages for the second fixture session.
        if (page == MenuPage::rename) model.beginRename(PreviewFixtures::snapshot().sessions[1]);
        if (page == MenuPage::stop) model.beginStop(PreviewFixtures::snapshot().sessions[1]);
        MenuBarView view(&model);
        // The result is dereferenced unchecked, which is why the loop is limited to light and dark
        // and leaves out system.
        view.setForcedScheme(*theme.colorScheme());
        QImage image = renderMenuView(view, scale);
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
  // Changes the second session alone, so the picture shows it next to an unchanged one.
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
  // Creating a terminal is scripted to fail with a long message, so the error banner is drawn with
  // text that has to wrap or be cut.
  host.fail("session.create", "operation_failed",
            "Tiderun Host could not start tmux: the Relay is unreachable and the bundled tmux is "
            "missing");
  for (AppThemePreference theme : {AppThemePreference(AppThemePreference::light),
                                   AppThemePreference(AppThemePreference::dark)}) {
    const QString suffix =
        QString("-%1.png").arg(theme == AppThemePreference::dark ? "dark" : "light");
    for (qreal scale : {1.0, 2.0}) {
      // Drops the four characters of ".png" and adds the scale: "-light.png" becomes
      // "-light-1x.png".
      const QString sfx = suffix.left(suffix.size() - 4) + QString("-%1x.png").arg(scale);
      AppModel model(kit::HostClient(host.socket()));
      testing::Quiet(model);
      // The state must have arrived before the terminal is requested, so that the failure is drawn
      // over a filled home page.
      model.refresh(true);
      ASSERT_TRUE(testing::WaitIdle(model));
      model.createTerminal();
      ASSERT_TRUE(testing::WaitIdle(model));
      {
        // This view lives in its own block, so it is gone before the model clears the error and
        // moves on to pairing.
        MenuBarView view(&model);
        view.setForcedScheme(*theme.colorScheme());
        ASSERT_TRUE(renderMenuView(view, scale).save(dir + "/home-error" + sfx));
      }
      // Otherwise the failed creation could still show in the pairing picture.
      model.clearErrors();
      model.setPage(MenuPage::pair);
      // Offer first, then the devices and claims, with a wait after each step; the view is built
      // once everything has arrived.
      model.createPairingOffer();
      ASSERT_TRUE(testing::WaitIdle(model));
      model.refreshPairing(true);
      ASSERT_TRUE(testing::WaitIdle(model));
      MenuBarView view(&model);
      view.setForcedScheme(*theme.colorScheme());
      ASSERT_TRUE(renderMenuView(view, scale).save(dir + "/pair-offer" + sfx));
    }
    // No socket exists at this path, so the refresh fails and the model is left without a
    // snapshot.
    AppModel down(kit::HostClient("/nonexistent/tiderun.sock"));
    testing::Quiet(down);
    down.refresh(false);
    ASSERT_TRUE(testing::WaitIdle(down));
    MenuBarView view(&down);
    view.setForcedScheme(*theme.colorScheme());
    // Drawn at scale 2 only, as home-down-light-2x.png and home-down-dark-2x.png.
    ASSERT_TRUE(renderMenuView(view, 2).save(dir + "/home-down" + suffix.left(suffix.size() - 4) +
                                             "-2x.png"));
  }
}

}  // namespace
}  // namespace tiderun::app
