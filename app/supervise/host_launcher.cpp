#include "app/supervise/host_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <cstring>
#include <expected>
#include <list>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "kit/host_client.h"

namespace tiderun::app {
namespace {

using kit::HostClient;

// Launches block for up to half a minute, so they get their own pool rather
// than the global one (as many threads as cores). It is never destroyed: its
// destructor would hold the app's exit until a running launch ended.
QThreadPool* launcherPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(8);
    return p;
  }();
  return pool;
}

void runInBackground(QObject* receiver, std::function<bool()> work, HostLauncher::Done done) {
  QPointer<QObject> target(receiver);
  launcherPool()->start([target, work = std::move(work), done = std::move(done)] {
    bool result = work();
    if (!target) return;
    QMetaObject::invokeMethod(
        target.data(), [done, result] { done(result); }, Qt::QueuedConnection);
  });
}

HostClient clientFor(const HostPlaces& places) {
  return HostClient(places.socketPath.toStdString());
}

// Answers "state.get", then learns the app's process id (failure ignored: the
// daemon then only outlives the app).
bool answersAndRegister(const HostPlaces& places, qint64 appPid) {
  HostClient client = clientFor(places);
  if (!client.snapshot()) return false;
  (void)client.registerApp(static_cast<int32_t>(appPid));
  return true;
}

bool isExecutableFile(const QString& path) {
  QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

// Creates `path` and missing parents as private directories: the state
// directory may not exist yet when the app writes the first log line.
void makePrivateDirs(const QString& path) {
  QString built;
  for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
    built += "/" + part;
    mkdir(QFile::encodeName(built).constData(), 0700);
  }
}

// Waits for the daemon `pid` to end and reaps it, unless `stop` comes first.
// The wait is on a pidfd next to an eventfd the stop request writes to; where
// pidfd_open is refused, waitpid is polled every 100 ms instead.
void reap(std::stop_token stop, pid_t pid, const std::shared_ptr<std::atomic<bool>>& exited) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int wake = pidfd < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
  if (wake >= 0) {
    bool ended = false;
    {
      std::stop_callback onStop(stop, [wake] {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      });
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      ended = (fds[0].revents & POLLIN) != 0;
    }
    close(wake);
    close(pidfd);
    if (!ended) return;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *exited = true;
    return;
  }
  if (pidfd >= 0) close(pidfd);
  while (!stop.stop_requested()) {
    const pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      *exited = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The reapers of the daemons this process started, one thread each. A daemon
// runs on its own once it answers and may outlive the app, so its reaper can
// be stopped: at exit the ones still waiting are stopped and joined, and the
// daemons they watched go on without the app as before. The set itself is
// never destroyed, so a launch still running on the pool at exit finds it.
class Reapers {
 public:
  static Reapers& instance() {
    static Reapers* reapers = new Reapers;
    struct JoinAtExit {
      ~JoinAtExit() { reapers->stopAll(); }
    };
    static JoinAtExit joinAtExit;
    return *reapers;
  }

  void add(pid_t pid, std::shared_ptr<std::atomic<bool>> exited) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    std::erase_if(running_, [](const Reaper& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(
        {done, std::jthread([pid, exited = std::move(exited), done](std::stop_token stop) {
           reap(stop, pid, exited);
           *done = true;
         })});
  }

 private:
  struct Reaper {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void stopAll() EXCLUDES(mu_) {
    std::list<Reaper> stopping;
    {
      MutexLock lock(mu_);
      closed_ = true;
      stopping.swap(running_);
    }
    // Each jthread is stopped and joined as the list goes.
  }

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<Reaper> running_ GUARDED_BY(mu_);
};

// A started daemon process. The app does not keep it: once it answers, it
// runs on its own. Its reaper waits for it to end, so it never lingers as a
// zombie under a long-running app.
struct Started {
  pid_t pid = -1;
  std::shared_ptr<std::atomic<bool>> exited;
};

std::expected<Started, int> spawnHost(const QString& executable, const QProcessEnvironment& env,
                                      QFile* log) {
  std::vector<std::string> envText;
  for (const QString& entry : env.toStringList()) envText.push_back(entry.toStdString());
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string path = QFile::encodeName(executable).toStdString();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (log != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, log->handle(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log->handle(), STDERR_FILENO);
  }
  // The daemon starts with a clean signal state whatever Qt set up here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(err);

  Started started{pid, std::make_shared<std::atomic<bool>>(false)};
  Reapers::instance().add(pid, started.exited);
  return started;
}

void sleepFor(std::chrono::milliseconds d) {
  QThread::msleep(static_cast<unsigned long>(d.count()));
}

}  // namespace

HostNotifications* HostNotifications::instance() {
  static HostNotifications* center = [] {
    auto* c = new HostNotifications;
    if (auto* app = QCoreApplication::instance()) c->moveToThread(app->thread());
    return c;
  }();
  return center;
}

HostPlaces HostPlaces::current() {
  QString socket = QString::fromStdString(HostClient::defaultSocketPath());
  return HostPlaces{
      .contents = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/.."),
      .stateDirectory = QFileInfo(socket).path(),
      .socketPath = socket,
  };
}

void HostLauncher::postStateChanged() {
  auto* center = HostNotifications::instance();
  QMetaObject::invokeMethod(
      center, [center] { emit center->tiderunHostStateChanged(); }, Qt::QueuedConnection);
}

void HostLauncher::postHostStartupFailure(const QString& message) {
  auto* center = HostNotifications::instance();
  QMetaObject::invokeMethod(
      center, [center, message] { emit center->tiderunHostStartupFailed(message); },
      Qt::QueuedConnection);
}

bool HostLauncher::probeNow(const HostPlaces& places) {
  return clientFor(places).snapshot().has_value();
}

void HostLauncher::probe(QObject* receiver, const HostPlaces& places, Done done) {
  runInBackground(
      receiver, [places] { return probeNow(places); }, std::move(done));
}

void HostLauncher::launchInBackground(QObject* receiver, const HostPlaces& places,
                                      LaunchTiming timing, Done done) {
  qint64 appPid = QCoreApplication::applicationPid();
  runInBackground(
      receiver, [places, appPid, timing] { return launchWork(places, appPid, timing); },
      std::move(done));
}

void HostLauncher::launchIfNeeded(QObject* receiver, const HostPlaces& places, LaunchTiming timing,
                                  Done done) {
  launchInBackground(receiver, places, timing, [done = std::move(done)](bool answers) {
    if (answers) postStateChanged();
    if (done) done(answers);
  });
}

bool HostLauncher::launchWork(const HostPlaces& places, qint64 appPid, const LaunchTiming& timing) {
  if (answersAndRegister(places, appPid)) return true;

  const QString executable = places.executable();
  if (!isExecutableFile(executable)) {
    postHostStartupFailure("找不到本机服务程序，请重新安装 Lumenfold");
    return false;
  }

  for (int attempt = 1; attempt <= timing.attempts; ++attempt) {
    QString message;
    std::unique_ptr<QFile> log = hostLogHandle(places);
    auto started = spawnHost(executable, hostEnvironment(places), log.get());
    log.reset();  // the daemon holds its own copy of the descriptor
    if (!started) {
      message = QString("本机服务启动失败（第 %1 次）：%2")
                    .arg(attempt)
                    .arg(QString::fromLocal8Bit(std::strerror(started.error())));
      appendHostLog(places, message);
    } else {
      for (int poll = 0; poll < timing.polls; ++poll) {
        sleepFor(timing.pollInterval);
        if (answersAndRegister(places, appPid)) return true;
      }
      message = QString("本机服务 10 秒内没有响应（第 %1 次）").arg(attempt);
      appendHostLog(places, message);
      if (!*started->exited) kill(started->pid, SIGTERM);
    }
    sleepFor(timing.retryPause);
    if (attempt == timing.attempts) {
      postHostStartupFailure(message);
      return false;
    }
  }
  return false;
}

QList<QPair<QString, QString>> HostLauncher::parseRelayEnv(const QString& text) {
  QList<QPair<QString, QString>> pairs;
  for (const QString& raw : text.split('\n')) {
    qsizetype begin = 0;
    qsizetype end = raw.size();
    auto blank = [](QChar c) { return c == ' ' || c == '\t'; };
    while (begin < end && blank(raw[begin])) ++begin;
    while (end > begin && blank(raw[end - 1])) --end;
    QString line = raw.mid(begin, end - begin);
    if (line.isEmpty() || line.startsWith('#')) continue;
    qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    pairs.append({line.left(eq), line.mid(eq + 1)});
  }
  return pairs;
}

QProcessEnvironment HostLauncher::hostEnvironment(const HostPlaces& places) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString chosen;
  for (const QString& candidate : {places.localRelayEnv(), places.bundledRelayEnv()}) {
    if (QFileInfo::exists(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (chosen.isEmpty()) return env;
  QFile file(chosen);
  if (!file.open(QIODevice::ReadOnly)) return env;
  QByteArray bytes = file.readAll();
  auto decoder = QStringDecoder(QStringDecoder::Utf8);
  QString text = decoder(bytes);
  if (decoder.hasError()) return env;
  for (const auto& [key, value] : parseRelayEnv(text)) env.insert(key, value);
  return env;
}

void HostLauncher::pruneOldLogs(const QString& directory, const QDateTime& now) {
  const QDateTime cutoff = now.addSecs(-1296000);
  QDir dir(directory);
  for (const QString& name :
       dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (!name.startsWith("host-")) continue;
    QString stamp = QFileInfo(name).completeBaseName();
    stamp.remove("host-");
    QDate date = QDate::fromString(stamp, "yyyy-MM-dd");
    if (!date.isValid()) continue;
    if (date.startOfDay() < cutoff) QFile::remove(dir.filePath(name));
  }
}

void HostLauncher::makePrivateLogDirectory(const QString& directory) {
  makePrivateDirs(directory);
  const QByteArray path = QFile::encodeName(directory);
  struct stat info {};
  if (lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) != 0) {
    chmod(path.constData(), 0700);
  }
}

std::unique_ptr<QFile> HostLauncher::hostLogHandle(const HostPlaces& places) {
  const QString directory = places.logDirectory();
  makePrivateLogDirectory(directory);
  pruneOldLogs(directory);
  const QString name =
      directory + "/host-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
  // Created private (0600), and a day's file written before by an older
  // version is made private too: the log holds the daemon's output.
  const int fd = open(QFile::encodeName(name).constData(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);
  auto file = std::make_unique<QFile>(name);
  // Unbuffered: each line goes out in one write, so lines of the daemon and of
  // the app do not cut into each other.
  if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                  QFileDevice::AutoCloseHandle)) {
    close(fd);
    return nullptr;
  }
  return file;
}

void HostLauncher::appendHostLog(const HostPlaces& places, const QString& message) {
  auto log = hostLogHandle(places);
  if (!log) return;
  QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + " " + message + "\n";
  log->write(line.toUtf8());
}

}  // namespace tiderun::app
