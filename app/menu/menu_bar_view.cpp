/*
 * Assembles the menu column and keeps it in step with the model. A model change runs sync(), which
 * picks the visible page, updates the pages and the banner, starts or stops the pairing poll and
 * finally asks the sizer to refit the window. Theme changes go through applyScheme(), which sets
 * the palette and then calls sync() so that colours stored in widgets follow. Without a model
 * sync() returns at once and the pages stay hidden.
 */
#include "app/menu/menu_bar_view.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>
#include <thread>

#include "app/menu/home_page.h"
#include "app/menu/menu_banner.h"
#include "app/menu/menu_header.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/pair_page.h"
#include "app/menu/rename_page.h"
#include "app/menu/settings_page.h"
#include "app/menu/shortcuts_page.h"
#include "app/menu/stop_page.h"
#include "app/supervise/host_launcher.h"

namespace tiderun::app {

// Runs inside the constructor's initialiser list, when most members do not exist yet. The lambdas
// therefore only store the pointer and read the view's members when they are called.
MenuBarView::Services MenuBarView::defaultServices(MenuBarView* view) {
  MenuBarView::Services s;
  s.applyAppearance = [](const QString&) {};
  s.checkForUpdates = [] {};
  s.openLogFolder = [] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(HostPlaces::current().logDirectory()));
  };
  s.openFullDiskAccessSettings = [] {};
  s.quit = [view] {
    // The path is read here on the main thread and copied into the worker, which then needs
    // neither the view nor the model.
    const std::string socket =
        view->model() ? view->model()->client().socketPath() : kit::HostClient::defaultSocketPath();
    // The daemon would otherwise outlive the app for up to 10 seconds; ask it
    // to stop first. Its answer does not matter.
    view->quitCalls_.emplace_back([socket] {
      (void)kit::HostClient(socket).shutdown();
      // The worker has no event loop to run a timer, so the delayed exit is queued to the
      // application's thread. It is posted whether or not the shutdown call succeeded.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [] {
            QTimer::singleShot(150, QCoreApplication::instance(),
                               [] { QCoreApplication::exit(0); });
          },
          Qt::QueuedConnection);
    });
  };
  return s;
}

MenuBarView::MenuBarView(AppModel* model, QWidget* parent)
    : QWidget(parent), model_(model), services_(defaultServices(this)) {
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  setFont(menuFont(13));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new MenuHeader(this);
  layout->addWidget(header_);
  layout->addWidget(new Divider(this));
  home_ = new HomePage(this);
  settings_ = new SettingsPage(this);
  shortcuts_ = new ShortcutsPage(this);
  rename_ = new RenamePage(this);
  stop_ = new StopPage(this);
  pair_ = new PairPage(this);
  for (QWidget* page :
       std::initializer_list<QWidget*>{home_, settings_, shortcuts_, rename_, stop_, pair_}) {
    // Pages start hidden so that the layout reserves no height for them; sync() shows the one that
    // the model selects.
    page->setVisible(false);
    layout->addWidget(page);
  }
  banner_ = new MenuBanner(this);
  auto* bannerBox = new QWidget(this);
  auto* bannerLayout = new QVBoxLayout(bannerBox);
  bannerLayout->setContentsMargins(8, 0, 8, 8);
  bannerLayout->addWidget(banner_);
  banner_->setParent(bannerBox);
  layout->addWidget(bannerBox);
  layout->addStretch(0);
  sizer_ = new MenuWindowContentSizer(this);

  refreshTimer_.setInterval(5000);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] {
    if (model_) model_->refresh(/*silently=*/true);
  });
  pairingPoll_.setInterval(2000);
  connect(&pairingPoll_, &QTimer::timeout, this, [this] {
    if (model_) model_->refreshPairing(/*loadDevices=*/false);
  });
  connect(HostNotifications::instance(), &HostNotifications::tiderunHostStateChanged, this, [this] {
    if (model_) model_->refresh(/*silently=*/true);
  });
  if (model_) connect(model_, &AppModel::changed, this, &MenuBarView::sync);

  // The last steps need everything above: reloadSettings() and sync() reach the header, the pages,
  // the banner and the sizer, so these must already exist.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  reloadSettings();
  sync();
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::setServices(Services services) {
  // Keep the defaults for whatever the caller leaves empty.
  Services defaults = defaultServices(this);
  if (!services.applyAppearance) services.applyAppearance = defaults.applyAppearance;
  if (!services.checkForUpdates) services.checkForUpdates = defaults.checkForUpdates;
  if (!services.openLogFolder) services.openLogFolder = defaults.openLogFolder;
  if (!services.openFullDiskAccessSettings) {
    services.openFullDiskAccessSettings = defaults.openFullDiskAccessSettings;
  }
  if (!services.quit) services.quit = defaults.quit;
  services_ = std::move(services);
}

void MenuBarView::setForcedScheme(std::optional<kit::AppThemePreference::ColorScheme> scheme) {
  forcedScheme_ = scheme;
  applyScheme();
}

void MenuBarView::reloadSettings() {
  QSettings settings;
  themeRaw_ = settings.value("macTheme", QStringLiteral("system")).toString();
  closeHotKeyLabel_ = settings.value("closeSessionHotkeyLabel", QStringLiteral("⌥⌘K")).toString();
  renameHotKeyLabel_ = settings.value("renameSessionHotkeyLabel", QStringLiteral("⌥⌘R")).toString();
  applyScheme();
  sync();
}

void MenuBarView::chooseTheme(const QString& raw) {
  themeRaw_ = raw;
  QSettings().setValue("macTheme", raw);
  // The app-wide appearance first: "跟随系统" reads the desktop's palette,
  // which is back only once the forced one is gone.
  if (services_.applyAppearance) services_.applyAppearance(raw);
  applyScheme();
  sync();
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
  // The desktop (or the appearance controller) changed the application
  // palette: a menu that follows the system restyles at once, open or not.
  if (watched == QCoreApplication::instance() &&
      event->type() == QEvent::ApplicationPaletteChange && !applyingScheme_) {
    applyScheme();
  }
  // Installed on the application object, the filter sees the events of other objects too. Handing
  // them to the base class leaves their delivery unchanged.
  return QWidget::eventFilter(watched, event);
}

void MenuBarView::applyScheme() {
  using Scheme = kit::AppThemePreference::ColorScheme;
  // The forced scheme wins over the stored theme. An unknown raw value, or a preference without a
  // scheme of its own, leaves this empty and the system palette decides: a window colour of
  // lightness 32 gives dark, one of 255 gives light.
  std::optional<Scheme> scheme = forcedScheme_;
  if (!scheme) {
    if (auto pref = kit::AppThemePreference::fromRawValue(themeRaw_.toStdString())) {
      scheme = pref->colorScheme();
    }
  }
  bool dark = false;
  if (scheme) {
    dark = *scheme == Scheme::dark;
  } else {
    // Follow the system: the application palette is the desktop's.
    dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  }
  const MenuColors& colors = dark ? MenuColors::darkScheme() : MenuColors::lightScheme();
  // While the flag is set, eventFilter() ignores application palette changes, so setting the
  // palette here cannot start applyScheme() again.
  applyingScheme_ = true;
  setPalette(paletteFor(colors));
  applyingScheme_ = false;
  // Colours some parts keep (dots, tints) come from sync(); every widget
  // repaints.
  sync();
  for (QWidget* child : findChildren<QWidget*>()) child->update();
  update();
}

int MenuBarView::fittingHeight() {
  if (QLayout* l = layout()) {
    // Showing or hiding rows changes the wanted height; dropping the cached layout first makes the
    // figures below current.
    l->invalidate();
    l->activate();
  }
  // Wrapped labels get taller as the column gets narrower, so the height for the fixed width is
  // preferred and the size hint is only the fallback.
  int h = hasHeightForWidth() ? heightForWidth(kWidth) : -1;
  if (h < 0) h = sizeHint().height();
  return std::max(1, h);
}

QString MenuBarView::currentPairingPayload() const {
  if (!model_ || !model_->pairingOffer()) return {};
  return pairingPayload(*model_->pairingOffer(), model_->snapshot(), computerName());
}

void MenuBarView::recheckHost() {
  if (!model_ || model_->isPreview()) return;
  // The probe may call back after the model has been destroyed; the guarded pointer then turns the
  // callback into a no-op.
  QPointer<AppModel> model = model_;
  auto done = [model] {
    if (model) model->refresh(/*silently=*/true);
  };
  if (model_->hostControl().recheck) {
    model_->hostControl().recheck(done);
  } else {
    done();
  }
}

void MenuBarView::quit() {
  if (services_.quit) services_.quit();
}

void MenuBarView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reloadSettings();
  if (!model_) return;
  // The first show refreshes visibly and starts the periodic timer. Later shows refresh silently
  // and leave the running timer alone.
  if (!shownOnce_) {
    shownOnce_ = true;
    model_->refresh(/*silently=*/false);
    refreshTimer_.start();
  } else {
    model_->refresh(/*silently=*/true);
  }
}

void MenuBarView::sync() {
  if (!model_) return;
  const AppModel& model = *model_;
  header_->sync(model);
  const MenuPage page = model.page();
  home_->setVisible(page == MenuPage::home);
  settings_->setVisible(page == MenuPage::settings);
  shortcuts_->setVisible(page == MenuPage::shortcuts);
  rename_->setVisible(page == MenuPage::rename);
  stop_->setVisible(page == MenuPage::stop);
  pair_->setVisible(page == MenuPage::pair);
  // Every page is kept current, so switching never shows stale rows.
  home_->sync(model);
  settings_->sync(model);
  shortcuts_->sync(model);
  rename_->sync(model);
  stop_->sync(model);
  pair_->sync(model);
  banner_->sync(model);
  // isHidden() reports the banner's own flag. isVisible() would also be false while the box is
  // hidden, so the box could never come back.
  banner_->parentWidget()->setVisible(!banner_->isHidden());
  // The rename page opens ready for typing: the field takes the keyboard
  // focus with the name selected, so no keystroke goes elsewhere.
  if (page == MenuPage::rename && shownPage_ != MenuPage::rename) {
    rename_->field()->setFocus(Qt::OtherFocusReason);
    rename_->field()->selectAll();
  }
  // Remembering the page limits the focus step to the moment of entry. sync() also runs while the
  // user types, and selecting everything again would let the next key replace the name.
  shownPage_ = page;

  if (page == MenuPage::pair) {
    // The timer is started before the immediate refresh, so a sync() caused by that refresh finds
    // it active and does not poll again.
    if (!pairingPoll_.isActive()) {
      pairingPoll_.start();
      model_->refreshPairing(/*loadDevices=*/false);
    }
  } else {
    pairingPoll_.stop();
  }
  // Comes last because the fit measures the pages and the banner as just shown or hidden.
  sizer_->refit(layoutKey(model));
}

// --- MenuWindowContentSizer ---------------------------------------------------

MenuWindowContentSizer::MenuWindowContentSizer(MenuBarView* view) : QObject(view), view_(view) {}

void MenuWindowContentSizer::refit(const QString& layoutKey) {
  lastLayoutKey_ = layoutKey;
  // A round already under way measures the live height at each fit, so a further request only
  // records its key.
  if (scheduled_) return;
  scheduled_ = true;
  attempt(3);
}

void MenuWindowContentSizer::attempt(int remaining) {
  applyFit();
  // Starting from 3, fits run at about 0, 50 and 100 ms; the one with 1 remaining ends the round
  // and lets refit() start another.
  if (remaining < 2) {
    scheduled_ = false;
    return;
  }
  QTimer::singleShot(50, this, [this, remaining] { attempt(remaining - 1); });
}

void MenuWindowContentSizer::applyFit() {
  QWidget* window = view_->window();
  if (!window) return;
  const int height = view_->fittingHeight();
  // Anything the window puts around the view (nothing, in our windows) stays.
  const int extra = window == view_ ? 0 : window->height() - view_->height();
  // For example, a window 520 high around a view 500 high keeps its extra 20 pixels on top of the
  // new content height.
  const int target = height + std::max(0, extra);
  if (std::abs(window->height() - target) < 1) return;
  const QPoint topLeft = window->pos();
  window->resize(MenuBarView::kWidth, target);
  if (!window->isWindow() || !window->isVisible()) return;
  // Keep the top edge; but a window opened from a bottom panel must not grow
  // off the screen.
  QPoint pos = topLeft;
  if (QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    // With a screen area from 0 to 1079, a window at 800 that becomes 400 high moves up to 679. If
    // it is taller than the area, the top edge wins.
    if (pos.y() + target > area.bottom()) pos.setY(std::max(area.top(), area.bottom() - target));
  }
  window->move(pos);
}

}  // namespace tiderun::app
