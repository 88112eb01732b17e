// Drawing the menu without a daemon: the fixture snapshot, the UI snapshot
// command ("--ui-snapshot <png> [--theme system|light|dark]
// [--page settings|shortcuts|pair]") and the preview window ("--preview",
// "--preview-settings").
//
// main() calls RunUiCommand() once the launch sequence reaches the command-line
// modes (after the theme is applied; a snapshot is served before anything
// touches the daemon, the hotkeys or the settings):
//
//   if (auto code = tiderun::app::RunUiCommand(app, app.arguments())) return *code;
//
// For a snapshot it renders, prints the PNG's path (or "UI snapshot failed:
// <reason>" on standard error) and returns 0 or 1 without entering the event
// loop. For "--preview" it opens the preview window and runs the event loop,
// returning its exit code; anything else the preview needs (the update check
// of "--check-updates") must be scheduled before the call. Otherwise it
// returns nothing and the app starts normally. The pieces are public too, for
// tests and for a shell that wants to sequence them itself.
//
// Everything here runs on the main thread with a QApplication.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <expected>
#include <optional>

#include "app/model/app_model.h"
#include "kit/records.h"
#include "kit/theme.h"

class QApplication;

namespace tiderun::app {

class MenuBarView;

// The fixed snapshot the preview and the renderer show: an online host with
// a connected relay, Terminal.app and Ghostty, and two active sessions
// ("Terminal 2" attached and running, "Terminal 1" idle). Built once.
struct PreviewFixtures {
  static const kit::Snapshot& snapshot();
};

// What to draw, from the command line.
struct MenuBarSnapshotRequest {
  QString outputPath;
  kit::AppThemePreference theme = kit::AppThemePreference::system;
  MenuPage page = MenuPage::home;

  // The first "--ui-snapshot" followed by an argument gives the output; "--theme"
  // and "--page" take the argument right after their first occurrence, compared
  // exactly; unknown or missing values mean system and home. None without an
  // output.
  static std::optional<MenuBarSnapshotRequest> fromArguments(const QStringList& arguments);
};

// The renderer's own failures; file-system failures come as the system's text.
enum class SnapshotError { bitmapCreationFailed, pngEncodingFailed };
QString describe(SnapshotError error);

// Draws the request's page of MenuBarView on a preview model off screen, 310
// pixels wide and as tall as the content, at `scale` device pixels per pixel
// (0: the primary screen's ratio). The theme is dark for dark and light
// otherwise: a snapshot never follows the machine. Writes the PNG atomically
// after creating its directory. Returns the absolute path written, or the
// failure's description.
std::expected<QString, QString> renderMenuSnapshot(const MenuBarSnapshotRequest& request,
                                                   qreal scale = 0);

// The image alone (tests look at pixels without files). Null on failure.
QImage renderMenuImage(const MenuBarSnapshotRequest& request, qreal scale);
// Any view, drawn off screen at its fitting height. Null on failure.
QImage renderMenuView(MenuBarView& view, qreal scale);

// The preview window: "Lumenfold — UI Preview", a MenuBarView on a preview
// model of the fixture, 310 pixels wide and as tall as its content. It owns
// its model. Closing it only hides it.
class PreviewWindow : public QWidget {
  Q_OBJECT
 public:
  explicit PreviewWindow(MenuPage page = MenuPage::home, QWidget* parent = nullptr);
  AppModel* model() const { return model_; }
  MenuBarView* view() const { return view_; }

 private:
  AppModel* model_;
  MenuBarView* view_;
};

// Renders when the arguments ask for a snapshot: prints the path and returns 0,
// or prints the failure and returns 1. Nothing otherwise.
std::optional<int> RunUiSnapshotCommand(const QStringList& arguments);

// Opens the preview window when the arguments contain "--preview" (on the
// settings page with "--preview-settings" as well). Null otherwise. The
// window lives until the application ends.
PreviewWindow* ShowPreviewWindowIfRequested(const QStringList& arguments);

// The snapshot, else the preview with the event loop, else nothing.
std::optional<int> RunUiCommand(QApplication& app, const QStringList& arguments);

}  // namespace tiderun::app
