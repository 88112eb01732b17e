// The content of the menu window: a 310-pixel column with a header (product
// name, spinner, status dot, re-check button), a divider, the page the model
// selects, and an error banner at the bottom.
//
// Who uses it: MenuWindow (the tray popup), PreviewWindow and the UI snapshot
// renderer. The view reads AppModel's state, calls its operations and never
// talks to the daemon itself, except that the quit row asks the daemon to
// shut down before the app exits.
//
// What it runs on its own: when first shown, one refresh and then a silent
// refresh every 5 seconds for as long as the view lives; a silent refresh
// each time it is shown again and on every tiderunHostStateChanged; while the
// pair page is shown, the claims poll every 2 seconds. Whenever the model
// changes, the window around the view is refitted to the content's height
// (three attempts 50 ms apart, keeping the window's top edge).
//
// Settings it reads (QSettings of the application): "macTheme" (default
// "system"), "closeSessionHotkeyLabel" (default "⌥⌘K"),
// "renameSessionHotkeyLabel" (default "⌥⌘R"); the theme picker writes
// "macTheme". An empty hotkey label means the hotkey could not be registered.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/model/app_model.h"
#include "kit/theme.h"

namespace tiderun::app {

class CompactActionRow;
class HomePage;
class SettingsPage;
class ShortcutsPage;
class RenamePage;
class StopPage;
class PairPage;
class MenuBanner;
class MenuHeader;
class MenuWindowContentSizer;

class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 310;

  // What the settings page and the quit row hand to the rest of the app.
  // Each has a working default; the shell replaces them with its own
  // controllers (appearance, updates, diagnostics).
  struct Services {
    // After the theme picker stored a new raw value: apply it app-wide.
    // Default: nothing beyond restyling this view.
    std::function<void(const QString& raw)> applyAppearance;
    // "检测更新". Default: nothing.
    std::function<void()> checkForUpdates;
    // "日志". Default: opens the daemon's log directory.
    std::function<void()> openLogFolder;
    // "文件访问权限". Default: nothing (no such setting on this platform).
    std::function<void()> openFullDiskAccessSettings;
    // "退出 Lumenfold". Default: "host.shutdown" on the model's socket path
    // off the main thread (failures ignored), 0.15 s, then the event loop
    // exits with 0.
    std::function<void()> quit;
  };

  explicit MenuBarView(AppModel* model, QWidget* parent = nullptr);
  ~MenuBarView() override;

  AppModel* model() const { return model_; }
  void setServices(Services services);
  const Services& services() const { return services_; }

  // The snapshot renderer draws in a fixed scheme whatever "macTheme" says.
  void setForcedScheme(std::optional<kit::AppThemePreference::ColorScheme> scheme);
  // Re-reads the three stored settings (done at construction and on show).
  void reloadSettings();
  const QString& themeRaw() const { return themeRaw_; }
  const QString& closeHotKeyLabel() const { return closeHotKeyLabel_; }
  const QString& renameHotKeyLabel() const { return renameHotKeyLabel_; }
  // The theme picker: stores the raw value, restyles, calls applyAppearance.
  void chooseTheme(const QString& raw);

  // The height the content wants at the fixed width.
  int fittingHeight();

  // The pairing QR payload for the shown offer (empty without one).
  QString currentPairingPayload() const;

  // The header's re-check: nothing in preview mode; otherwise the supervisor
  // probes (and launches), then a silent refresh.
  void recheckHost();
  void quit();

  // For tests: whether the 5-second refresh and the pairing poll run.
  bool periodicRefreshActive() const { return refreshTimer_.isActive(); }
  bool pairingPollActive() const { return pairingPoll_.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static Services defaultServices(MenuBarView* view);
  void sync();
  void applyScheme();

  QPointer<AppModel> model_;
  Services services_;
  QString themeRaw_;
  QString closeHotKeyLabel_;
  QString renameHotKeyLabel_;
  std::optional<kit::AppThemePreference::ColorScheme> forcedScheme_;
  bool shownOnce_ = false;
  bool applyingScheme_ = false;
  std::optional<MenuPage> shownPage_;

  MenuHeader* header_ = nullptr;
  HomePage* home_ = nullptr;
  SettingsPage* settings_ = nullptr;
  ShortcutsPage* shortcuts_ = nullptr;
  RenamePage* rename_ = nullptr;
  StopPage* stop_ = nullptr;
  PairPage* pair_ = nullptr;
  MenuBanner* banner_ = nullptr;
  MenuWindowContentSizer* sizer_ = nullptr;

  QTimer refreshTimer_;
  QTimer pairingPoll_;
  // The default quit's "host.shutdown" calls, joined when the view goes (by
  // then a call has normally posted the exit and ended).
  std::vector<std::jthread> quitCalls_;
};

// Keeps the window around a MenuBarView as tall as its content. refit() is
// called on every change of the model; it runs three fits 50 ms apart unless
// a round is already scheduled (a page's layout may settle only after the
// first one). A fit that changes the height by more than half a pixel resizes
// the window to 310 by the new height, keeping the top edge, and moves it back
// inside the screen if it would leave it.
class MenuWindowContentSizer : public QObject {
  Q_OBJECT
 public:
  explicit MenuWindowContentSizer(MenuBarView* view);
  void refit(const QString& layoutKey);
  void applyFit();
  const QString& lastLayoutKey() const { return lastLayoutKey_; }
  bool scheduled() const { return scheduled_; }

 private:
  void attempt(int remaining);
  MenuBarView* view_;
  QString lastLayoutKey_;
  bool scheduled_ = false;
};

}  // namespace tiderun::app
