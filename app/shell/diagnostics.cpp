#include "app/shell/diagnostics.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QStringDecoder>
#include <QSysInfo>
#include <QThreadPool>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cerrno>

#include "kit/host_client.h"
#include "proto/state_root.h"

namespace tiderun::app {
namespace {

QString isoNow(const QDateTime& now) { return now.toUTC().toString(Qt::ISODate); }

bool isExecutableFile(const QString& path) {
  QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

// UTF-8 text of `bytes`, or nothing when they are not UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

std::optional<QString> readUtf8File(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return decodeUtf8(file.readAll());
}

QString flag(const std::optional<bool>& value) {
  if (!value) return "未知";
  return *value ? "true" : "false";
}

std::optional<kit::Snapshot> snapshotAt(const QString& socket) {
  auto snapshot = kit::HostClient(socket.toStdString()).snapshot();
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

// This machine's operating system line.
QString systemLine() {
#ifdef Q_OS_MACOS
  return "macOS：" + QSysInfo::productVersion();
#else
  return QSysInfo::productType() == "unknown" ? "Linux：" + QSysInfo::kernelVersion()
                                              : "Linux：" + QSysInfo::prettyProductName() +
                                                    "（内核 " + QSysInfo::kernelVersion() + "）";
#endif
}

QString machineName() {
  struct utsname name {};
  if (uname(&name) != 0) return "?";
  return QString::fromLocal8Bit(name.machine);
}

}  // namespace

CrashReportPlace CrashReportPlace::current() {
#ifdef Q_OS_MACOS
  return {QDir::homePath() + "/Library/Logs/DiagnosticReports", "ips"};
#else
  return {"/var/crash", "crash"};
#endif
}

DiagnosticLogExporter DiagnosticLogExporter::forApp() {
  Options options{
      .places = HostPlaces::current(),
      .crashReports = CrashReportPlace::current(),
      .appShortVersion = QCoreApplication::applicationVersion(),
      .appBuildVersion = QCoreApplication::applicationVersion(),
  };
#ifdef Q_OS_MACOS
  options.probeShell = "/bin/zsh";
#else
  // The login shell the daemon would give a session; zsh is not a given here.
  const QString shell = qEnvironmentVariable("SHELL");
  options.probeShell =
      QDir::isAbsolutePath(shell) && isExecutableFile(shell) ? shell : QString("/bin/sh");
#endif
  return DiagnosticLogExporter(std::move(options));
}

QString DiagnosticLogExporter::todaysHostLog() const {
  return logDirectory() + "/host-" + options_.now().date().toString("yyyy-MM-dd") + ".log";
}

QString DiagnosticLogExporter::appVersion() const {
  auto orUnknown = [](const QString& text) { return text.isEmpty() ? QString("?") : text; };
  return orUnknown(options_.appShortVersion) + " (" + orUnknown(options_.appBuildVersion) + ")";
}

QStringList DiagnosticLogExporter::relaySummary() const {
  auto snapshot = snapshotAt(options_.places.socketPath);
  if (!snapshot) return {"无法连接本机服务"};
  const kit::HostStatus& host = snapshot->host;
  QStringList lines{
      "relay 地址：" + (host.relayUrl && !host.relayUrl->empty()
                            ? QString::fromStdString(*host.relayUrl)
                            : QString("未设置")),
      "已配置：" + flag(host.relayConfigured),
      "已连接：" + flag(host.relayConnected),
  };
  if (QFileInfo::exists(options_.places.localRelayEnv())) {
    lines << "配置来源：本机 " + options_.places.localRelayEnv();
  } else if (QFileInfo::exists(options_.places.bundledRelayEnv())) {
    lines << "配置来源：安装包内置";
  } else {
    lines << "配置来源：未找到";
  }
  return lines;
}

std::optional<QString> DiagnosticLogExporter::bundledTmuxURL() const {
  const QString path = options_.places.contents + "/Resources/tmux/tmux";
  if (!isExecutableFile(path)) return std::nullopt;
  return path;
}

QStringList DiagnosticLogExporter::tmuxProbe() const {
  QStringList lines;
  if (auto tmux = bundledTmuxURL()) {
    lines << "路径：" + *tmux;
    lines << "版本：" + run(*tmux, {"-V"});
    const QString socket = QDir::tempPath() + "/lumenfold-diag-" +
                           QUuid::createUuid().toString(QUuid::WithoutBraces) + ".sock";
    QStringList probe;
    for (const std::string& arg : proto::TmuxServerArgs(socket.toStdString())) {
      probe << QString::fromStdString(arg);
    }
    probe << QStringList{"new-session", "-d", "-s", "probe", "--", options_.probeShell, "-l"};
    lines << "new-session：" + run(*tmux, probe);
    (void)run(*tmux, {"-u", "-S", socket, "kill-server"});
    QFile::remove(socket);
  } else {
    lines << "未找到内嵌 tmux";
  }
  for (const QString& candidate : options_.systemTmuxCandidates) {
    if (!isExecutableFile(candidate)) continue;
    lines << "系统 tmux：" + candidate + "（" + run(candidate, {"-V"}) + "）";
  }
  return lines;
}

QString DiagnosticLogExporter::logTail() const {
  const QString path = todaysHostLog();
  auto text = readUtf8File(path);
  if (!text) return "未找到 " + path;
  QStringList pieces = text->split('\n');
  if (pieces.size() > 500) pieces = pieces.mid(pieces.size() - 500);
  return pieces.join('\n');
}

QStringList DiagnosticLogExporter::crashReports() const {
  QDir dir(options_.crashReports.directory);
  if (options_.crashReports.directory.isEmpty() || !dir.exists() || !dir.isReadable()) {
    return {"无法读取崩溃报告目录"};
  }
  struct Entry {
    QFileInfo info;
    std::optional<QDateTime> modified;
  };
  std::vector<Entry> entries;
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (info.suffix() != options_.crashReports.extension) continue;
    const QString name = info.fileName().toLower();
    if (!name.contains("tmux") && !name.contains("tiderun")) continue;
    const QDateTime modified = info.lastModified();
    entries.push_back(
        {info, modified.isValid() ? std::optional<QDateTime>(modified) : std::nullopt});
  }
  // Newest first; a report without a readable date counts as infinitely old.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
  });
  if (entries.empty()) return {"最近没有 tmux / Lumenfold 的崩溃报告"};
  QStringList result;
  for (size_t i = 0; i < entries.size() && i < 2; ++i) {
    auto text = readUtf8File(entries[i].info.filePath());
    const QString body = text ? text->split('\n').mid(0, 200).join('\n') : QString("无法读取");
    result << "### " + entries[i].info.fileName() + "\n" + body;
  }
  return result;
}

QString DiagnosticLogExporter::collect() const {
  const QDateTime now = options_.now();
  QStringList lines;
  lines << "Lumenfold 诊断报告";
  lines << "生成时间：" + isoNow(now);
  lines << ""
        << "## 系统";
  lines << systemLine();
  lines << "架构：" + machineName();
  lines << "App 版本：" + appVersion();
  auto snapshot = snapshotAt(options_.places.socketPath);
  lines << "Host 版本：" +
               (snapshot ? QString::fromStdString(snapshot->host.version) : QString("无法获取"));
  lines << ""
        << "## relay 配置";
  lines << relaySummary();
  lines << "## tmux";
  lines << tmuxProbe();
  lines << "## host 日志（最后 500 行）";
  lines << logTail();
  lines << ""
        << "## 最近崩溃报告";
  lines << crashReports();
  return lines.join('\n');
}

QString DiagnosticLogExporter::writeReport() const {
  HostLauncher::makePrivateLogDirectory(logDirectory());
  QString stamp = isoNow(options_.now());
  stamp.replace(':', '-');
  // The name says when; a second report within the same second gets "-2",
  // "-3"... instead of replacing the first. The name is claimed by creating
  // the file exclusively, so two exports running at once never share one.
  QString path;
  for (int n = 1; n < 1000; ++n) {
    path = logDirectory() + "/diagnostics-" + stamp + (n == 1 ? QString() : "-" + QString::number(n)) +
           ".txt";
    const int fd = open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (errno != EEXIST) break;
  }
  const QString text = collect();
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly)) {
    // Private like the rest of the state: the report quotes the host log.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(text.toUtf8());
    file.commit();
  }
  return path;
}

void DiagnosticLogExporter::openLogFolder(QObject* receiver,
                                          std::function<void(const QString&)> reveal) const {
  if (!reveal) reveal = &DiagnosticLogExporter::revealInFileManager;
  QPointer<QObject> target(receiver);
  QThreadPool::globalInstance()->start([exporter = *this, target, reveal = std::move(reveal)] {
    const QString path = exporter.writeReport();
    if (!target) return;
    QMetaObject::invokeMethod(
        target.data(), [reveal, path] { reveal(path); }, Qt::QueuedConnection);
  });
}

QString DiagnosticLogExporter::run(const QString& executable, const QStringList& arguments,
                                   std::chrono::milliseconds limit) {
  QProcess process;
  process.setProgram(executable);
  process.setArguments(arguments);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TMUX", "");
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted()) return "启动失败：" + process.errorString();
  if (!process.waitForFinished(static_cast<int>(limit.count()))) {
    process.terminate();
    if (!process.waitForFinished(1000)) {
      process.kill();
      process.waitForFinished(1000);
    }
    return "超时";
  }
  const QString output = decodeUtf8(process.readAll()).value_or(QString()).trimmed();
  const QString status = process.exitStatus() == QProcess::CrashExit
                             ? "崩溃 signal " + QString::number(process.exitCode())
                             : "exit " + QString::number(process.exitCode());
  return output.isEmpty() ? status : status + "｜" + output;
}

void DiagnosticLogExporter::revealInFileManager(const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface() &&
      bus.interface()->isServiceRegistered("org.freedesktop.FileManager1")) {
    QDBusMessage show = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    show << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    bus.asyncCall(show);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).path()));
}

}  // namespace tiderun::app
