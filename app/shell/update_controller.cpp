/*
 * Fetches a version feed, judges it against the running version and shows the result in a dialog.
 * checkForUpdates() guards against overlapping runs with checking_ and calls check(), which passes
 * the downloaded bytes to evaluate(); the outcome then goes to showOutcome() and out through
 * checked(). The callback does not run inside check() itself, whether or not a feed is configured.
 * evaluate() and compareVersions() use only their arguments, so they can be called without a
 * network.
 */
#include "app/shell/update_controller.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QUrl>

namespace tiderun::app {

QString UpdateOutcome::title() const {
  // failed leaves the switch for the return below it. With no default label, the compiler can warn
  // when a Kind added later is not handled.
  switch (kind) {
    case Kind::upToDate:
      return "已是最新版本";
    case Kind::available:
      return "发现新版本 " + latestVersion;
    case Kind::notConfigured:
      return "未配置更新源";
    case Kind::failed:
      break;
  }
  return "无法检查更新";
}

QString UpdateOutcome::text() const {
  switch (kind) {
    case Kind::upToDate:
      return "当前版本 " + currentVersion + " 已是最新。";
    case Kind::available: {
      QString text = "当前版本 " + currentVersion + "。";
      if (!notes.isEmpty()) text += "\n\n" + notes;
      return text;
    }
    case Kind::notConfigured:
      return "请通过 TIDERUN_UPDATE_FEED 或设置项 updates.feedURL 指定更新源地址。";
    case Kind::failed:
      break;
  }
  return error;
}

UpdateController& UpdateController::shared() {
  // Built on first use and never deleted. Feed address and version are read just once, so the
  // application version must be set before the first call, and a setting changed later does not
  // reach this object.
  static auto* controller =
      new UpdateController(configuredFeed(), QCoreApplication::applicationVersion());
  return *controller;
}

UpdateController::UpdateController(QString feedUrl, QString currentVersion, QObject* parent)
    : QObject(parent),
      feedUrl_(std::move(feedUrl)),
      currentVersion_(std::move(currentVersion)),
      network_(new QNetworkAccessManager(this)) {}

QString UpdateController::configuredFeed() {
  const QString fromEnvironment = qEnvironmentVariable("TIDERUN_UPDATE_FEED");
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  return QSettings().value("updates.feedURL").toString();
}

int UpdateController::compareVersions(const QString& a, const QString& b) {
  const QStringList left = a.trimmed().split('.');
  const QStringList right = b.trimmed().split('.');
  for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
    // A missing part and one that is not a number both count as 0: "1.2" equals "1.2.0", while
    // "1.2" against "1.2.1" compares 0 with 1 and gives -1.
    const qlonglong l = i < left.size() ? left[i].toLongLong() : 0;
    const qlonglong r = i < right.size() ? right[i].toLongLong() : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

UpdateOutcome UpdateController::evaluate(const QByteArray& feed, const QString& currentVersion) {
  UpdateOutcome outcome;
  outcome.currentVersion = currentVersion;
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(feed, &parseError);
  const QJsonValue version = doc.object().value("version");
  // object() is empty for a document that is not an object, so reading the version before this
  // test does no harm. The kind is left at its default, failed.
  if (!doc.isObject() || !version.isString() || version.toString().trimmed().isEmpty()) {
    outcome.error = "更新源内容无法识别";
    return outcome;
  }
  outcome.latestVersion = version.toString().trimmed();
  // A feed older than the running app also counts as up to date: 1.4 offered to 1.5 compares as
  // -1.
  if (compareVersions(outcome.latestVersion, currentVersion) <= 0) {
    outcome.kind = UpdateOutcome::Kind::upToDate;
    return outcome;
  }
  outcome.kind = UpdateOutcome::Kind::available;
  outcome.downloadUrl = doc.object().value("url").toString();
  outcome.notes = doc.object().value("notes").toString();
  return outcome;
}

void UpdateController::check(std::function<void(UpdateOutcome)> done) {
  if (feedUrl_.isEmpty()) {
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Kind::notConfigured;
    outcome.currentVersion = currentVersion_;
    // Delivered from the event loop like a downloaded answer would be.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), outcome] { done(outcome); }, Qt::QueuedConnection);
    return;
  }
  // fromUserInput() also takes an address without a scheme and an absolute file path.
  QNetworkRequest request{QUrl::fromUserInput(feedUrl_)};
  // A stalled transfer is aborted after 15 seconds and ends as an error, so the callback still
  // runs and checking_ is cleared.
  request.setTransferTimeout(15000);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = network_->get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply, done = std::move(done)] {
    // Deferred, because this runs inside the reply's own signal and the reply is still read below.
    reply->deleteLater();
    UpdateOutcome outcome;
    if (reply->error() != QNetworkReply::NoError) {
      outcome.currentVersion = currentVersion_;
      outcome.error = "无法读取更新源：" + reply->errorString();
    } else {
      outcome = evaluate(reply->readAll(), currentVersion_);
    }
    done(outcome);
  });
}

void UpdateController::checkForUpdates() {
  if (checking_) return;
  checking_ = true;
  check([this](const UpdateOutcome& outcome) {
    // Cleared before the dialog and the signal, so a handler of checked() can start another check.
    checking_ = false;
    showOutcome(outcome);
    emit checked(outcome);
  });
}

void UpdateController::showOutcome(const UpdateOutcome& outcome) {
  // One dialog at a time: closing the old box also deletes it, through WA_DeleteOnClose.
  if (dialog_) dialog_->close();
  auto* box = new QMessageBox(
      outcome.kind == UpdateOutcome::Kind::failed ? QMessageBox::Warning : QMessageBox::Information,
      "检查更新", outcome.title());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setInformativeText(outcome.text());
  if (outcome.kind == UpdateOutcome::Kind::available && !outcome.downloadUrl.isEmpty()) {
    QPushButton* download = box->addButton("下载", QMessageBox::AcceptRole);
    box->addButton("稍后", QMessageBox::RejectRole);
    const QUrl url(outcome.downloadUrl);
    // The address is captured by value, since the outcome may be gone when the button is clicked.
    connect(download, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
  } else {
    box->addButton(QMessageBox::Ok);
  }
  dialog_ = box;
  // Not modal: the check never holds the menu or the hotkeys.
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace tiderun::app
