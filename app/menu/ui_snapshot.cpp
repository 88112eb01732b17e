/*
 * Draws the menu from fixed data, either into a PNG file or into a preview window. For a file, the
 * arguments become a request, the request a model and view, the view an image, and the image an
 * encoded file; each step can stop the chain with a null image or an error text. The preview
 * window puts the same kind of model and view into a visible window. RunUiCommand() joins both
 * modes and tells the caller whether to exit or to start normally.
 */
#include "app/menu/ui_snapshot.h"

#include <QApplication>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QScreen>
#include <QTextStream>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "app/menu/menu_bar_view.h"

namespace tiderun::app {

using kit::AppThemePreference;

const kit::Snapshot& PreviewFixtures::snapshot() {
  // Built on first use and shared by reference afterwards, so callers must treat it as read-only;
  // the models are constructed from it.
  static const kit::Snapshot fixture = [] {
    kit::Snapshot s;
    kit::HostStatus& h = s.host;
    h.version = "0.1.0-m1 · UI Preview";
    // Process id, uptime and the times below are constants, so nothing in the fixture varies
    // between runs.
    h.pid = 0;
    h.uptimeSeconds = 0;
    h.tmuxAvailable = true;
    h.tmuxPath = "/usr/local/bin/tmux";
    h.tmuxVersion = "tmux 3.6a";
    h.tmuxSource = "system";
    h.defaultTerminal = "com.apple.Terminal";
    h.relayConfigured = true;
    h.relayConnected = true;
    h.relayUrl = "ws://127.0.0.1:8787/v1/host";
    h.relayPublicUrl = "ws://192.168.1.20:8787/v1/host";
    s.terminals = {
        {"com.apple.Terminal", "Terminal.app", true, "terminal-applescript", "implemented"},
        {"com.mitchellh.ghostty", "Ghostty", true, "ghostty-applescript", "implemented"},
    };
    auto session = [](std::string id, std::string name, uint64_t version, std::string tmux,
                      std::string terminal, std::string activity, bool attached, int64_t created) {
      kit::TerminalSession t;
      t.sessionId = std::move(id);
      t.displayName = std::move(name);
      t.version = version;
      t.macDeviceId = "preview";
      t.tmuxSessionName = std::move(tmux);
      t.terminalBundleId = std::move(terminal);
      t.agentId = "generic";
      t.lifecycleState = "active";
      t.activityState = std::move(activity);
      t.clientAttached = attached;
      t.lastOutputSeq = 0;
      t.updatedAtMs = 0;
      t.createdAtMs = created;
      return t;
    };
    // The creation times are just 2 and 1, which puts the newer session first. Tests take
    // sessions[1] for the rename and stop pages, so keep at least two entries.
    s.sessions = {
        session("7C1E5A3B-2F4D-4E8A-9B6C-0D1E2F3A4B52", "Terminal 2", 1, "tr_preview_2",
                "com.apple.Terminal", "running", true, 2),
        session("3A9F0C2D-6B7E-4F1A-8C5D-9E0F1A2B3C41", "Terminal 1", 2, "tr_preview_1",
                "com.mitchellh.ghostty", "idle", false, 1),
    };
    return s;
  }();
  return fixture;
}

std::optional<MenuBarSnapshotRequest> MenuBarSnapshotRequest::fromArguments(
    const QStringList& arguments) {
  std::optional<QString> output;
  std::optional<QString> theme;
  std::optional<QString> page;
  bool themeSeen = false;
  bool pageSeen = false;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    // Guards each read of arguments[i + 1]; an option at the very end has no value.
    const bool hasNext = i + 1 < arguments.size();
    if (a == QLatin1String("--ui-snapshot") && !output && hasNext) {
      output = arguments[i + 1];
    } else if (a == QLatin1String("--theme") && !themeSeen) {
      // Marked as seen on the first occurrence, so later ones are ignored: "--page settings --page
      // pair" gives settings.
      themeSeen = true;
      if (hasNext) theme = arguments[i + 1];
    } else if (a == QLatin1String("--page") && !pageSeen) {
      pageSeen = true;
      if (hasNext) page = arguments[i + 1];
    }
  }
  if (!output) return std::nullopt;
  MenuBarSnapshotRequest request;
  request.outputPath = *output;
  if (theme) {
    // An unknown name yields no value and leaves the request's default theme in place.
    if (auto t = AppThemePreference::fromRawValue(theme->toStdString())) request.theme = *t;
  }
  // An empty optional compares unequal to each name, so a missing page falls through to the
  // default just as an unknown one does.
  if (page == QLatin1String("settings")) {
    request.page = MenuPage::settings;
  } else if (page == QLatin1String("shortcuts")) {
    request.page = MenuPage::shortcuts;
  } else if (page == QLatin1String("pair")) {
    request.page = MenuPage::pair;
  }
  return request;
}

QString describe(SnapshotError error) {
  // There is no default label, so a compiler that checks enum switches can point out an enumerator
  // added without a text.
  switch (error) {
    case SnapshotError::bitmapCreationFailed:
      return QStringLiteral("无法创建菜单的离屏位图");
    case SnapshotError::pngEncodingFailed:
      return QStringLiteral("无法将菜单的离屏图像编码为 PNG");
  }
  return {};
}

QImage renderMenuView(MenuBarView& view, qreal scale) {
  if (scale <= 0) {
    QScreen* screen = QGuiApplication::primaryScreen();
    scale = screen ? screen->devicePixelRatio() : 1.0;
  }
  // Shown without a window on screen, so that layouts treat the pages as
  // visible.
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  // Measured after show(), because the height depends on the pages being treated as visible.
  const int height = view.fittingHeight();
  view.resize(MenuBarView::kWidth, height);
  // Places the children now; a pending layout would otherwise wait for an event loop that need not
  // be running.
  if (QLayout* layout = view.layout()) layout->activate();

  // The image is sized in device pixels: a width of 310 at scale 1.5 gives 465.
  const QSize pixels(qRound(MenuBarView::kWidth * scale), qRound(height * scale));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  // Must be set before rendering: the view paints in logical pixels, and the ratio maps them onto
  // the larger image.
  image.setDevicePixelRatio(scale);
  // A new QImage has undefined contents, so it is filled before anything is painted.
  image.fill(view.palette().color(QPalette::Window));
  view.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  view.hide();
  return image;
}

QImage renderMenuImage(const MenuBarSnapshotRequest& request, qreal scale) {
  // Declared before the view, so that it is destroyed after it; the view holds a pointer to it.
  AppModel model(kit::HostClient(kit::HostClient::defaultSocketPath()),
                 PreviewFixtures::snapshot());
  model.setPage(request.page);
  MenuBarView view(&model);
  // Light for light and for system: the same request gives the same picture
  // on every machine.
  view.setForcedScheme(request.theme == AppThemePreference::dark
                           ? AppThemePreference::ColorScheme::dark
                           : AppThemePreference::ColorScheme::light);
  return renderMenuView(view, scale);
}

std::expected<QString, QString> renderMenuSnapshot(const MenuBarSnapshotRequest& request,
                                                   qreal scale) {
  const QImage image = renderMenuImage(request, scale);
  if (image.isNull()) return std::unexpected(describe(SnapshotError::bitmapCreationFailed));
  // Encoding goes to memory first, so a failure there leaves the disk untouched.
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) {
      return std::unexpected(describe(SnapshotError::pngEncodingFailed));
    }
  }
  const QFileInfo info(request.outputPath);
  // A relative output path is resolved against the working directory.
  const QString path = info.absoluteFilePath();
  std::error_code ec;
  // The error_code overload reports failures without throwing, and a directory that already exists
  // is not an error.
  std::filesystem::create_directories(info.absolutePath().toStdString(), ec);
  if (ec) {
    return std::unexpected(info.absolutePath() + QStringLiteral(": ") +
                           QString::fromStdString(ec.message()));
  }
  // QSaveFile writes to a temporary file and replaces the target on commit(). A short write or a
  // failed commit therefore leaves an earlier picture at this path intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
    return std::unexpected(path + QStringLiteral(": ") + file.errorString());
  }
  return path;
}

PreviewWindow::PreviewWindow(MenuPage page, QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Lumenfold — UI Preview"));
  model_ = new AppModel(kit::HostClient(kit::HostClient::defaultSocketPath()),
                        PreviewFixtures::snapshot(), this);
  model_->setPage(page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new MenuBarView(model_, this);
  layout->addWidget(view_);
  setFixedWidth(MenuBarView::kWidth);
  // At least one pixel high, even if the view reports no height.
  resize(MenuBarView::kWidth, std::max(1, view_->fittingHeight()));
}

std::optional<int> RunUiSnapshotCommand(const QStringList& arguments) {
  auto request = MenuBarSnapshotRequest::fromArguments(arguments);
  if (!request) return std::nullopt;
  auto written = renderMenuSnapshot(*request);
  if (!written) {
    QTextStream(stderr) << "UI snapshot failed: " << written.error() << "\n";
    return 1;
  }
  // Standard output carries just the path, so a script can read it directly; failures go to
  // standard error.
  QTextStream(stdout) << *written << "\n";
  return 0;
}

PreviewWindow* ShowPreviewWindowIfRequested(const QStringList& arguments) {
  // The match is on the whole argument, so "--preview-settings" alone opens nothing.
  if (!arguments.contains(QStringLiteral("--preview"))) return nullptr;
  const bool settings = arguments.contains(QStringLiteral("--preview-settings"));
  auto* window = new PreviewWindow(settings ? MenuPage::settings : MenuPage::home);
  // Lives as long as the application; closing only hides it.
  window->setParent(nullptr);
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, &QObject::deleteLater);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // On a 1440 by 900 area at the origin the centre is x = 719, so a window 310 wide starts at
    // 719 - 155 = 564.
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

std::optional<int> RunUiCommand(QApplication& app, const QStringList& arguments) {
  // The condition tests whether there is a code, not its value, so a successful 0 also ends here.
  // A snapshot request wins over "--preview".
  if (auto code = RunUiSnapshotCommand(arguments)) return code;
  if (ShowPreviewWindowIfRequested(arguments)) return app.exec();
  return std::nullopt;
}

}  // namespace tiderun::app
