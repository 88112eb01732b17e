// Checking for a newer version of the app, only when the user asks.
//
// The check reads a small JSON feed of our own:
//   {"version": "0.2.0", "url": "https://…/download", "notes": "…"}
// `version` (dotted numbers) is required; `url` is where the new version can be
// downloaded and `notes` what changed, both optional. The feed address comes
// from TIDERUN_UPDATE_FEED when set, else the user setting "updates.feedURL";
// http, https and file addresses work. Without an address the check reports
// that no feed is configured.
//
// There are no background checks: a check starts only from "--check-updates"
// (the preview window) or the settings page's "检测更新" button, and its
// outcome is shown in a dialog.
//
// Threads: one UpdateController lives on the main thread; the download runs
// in Qt's network stack and its answer arrives on the main thread.
#pragma once

#include <QByteArray>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QNetworkAccessManager;

namespace tiderun::app {

struct UpdateOutcome {
  enum class Kind { upToDate, available, failed, notConfigured };
  Kind kind = Kind::failed;
  QString currentVersion;
  QString latestVersion;  // available and upToDate
  QString downloadUrl;    // available, when the feed names one
  QString notes;          // available, when the feed has them
  QString error;          // failed

  // The dialog's message and informative text.
  QString title() const;
  QString text() const;
};

class UpdateController : public QObject {
  Q_OBJECT
 public:
  // The app's controller: the configured feed and the app's own version.
  static UpdateController& shared();

  UpdateController(QString feedUrl, QString currentVersion, QObject* parent = nullptr);

  // TIDERUN_UPDATE_FEED, else the "updates.feedURL" setting, else empty.
  static QString configuredFeed();

  // A user-initiated check whose outcome is shown in a dialog. A check
  // already running is not started twice; its dialog answers both.
  void checkForUpdates();
  // The check without any dialog; `done` runs on the main thread.
  void check(std::function<void(UpdateOutcome)> done);

  // The outcome of a downloaded feed for `currentVersion`.
  static UpdateOutcome evaluate(const QByteArray& feed, const QString& currentVersion);
  // Compares dotted version numbers numerically ("0.10" after "0.9", a
  // missing part counts as 0): negative, zero or positive.
  static int compareVersions(const QString& a, const QString& b);

  // The dialog of the last check, while it is open.
  QMessageBox* dialog() const { return dialog_; }

 signals:
  // After each check, with its outcome (also when a dialog shows it).
  void checked(const tiderun::app::UpdateOutcome& outcome);

 private:
  void showOutcome(const UpdateOutcome& outcome);

  const QString feedUrl_;
  const QString currentVersion_;
  QNetworkAccessManager* network_;
  bool checking_ = false;
  QPointer<QMessageBox> dialog_;
};

}  // namespace tiderun::app
