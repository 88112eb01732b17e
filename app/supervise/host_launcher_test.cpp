// The launcher's files and launches, in process, with the bundle and the state
// directory in temporary directories.
#include "app/supervise/host_launcher.h"

#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <fstream>

#include "app/supervise/app_testing.h"
#include "app/supervise/host_supervisor.h"
#include "base/files.h"
#include "testing/testing.h"

namespace tiderun::app {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

void WriteFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  if (executable) chmod(QFile::encodeName(path).constData(), 0755);
}

QString ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QString TodaysLog(const HostPlaces& places) {
  return places.logDirectory() + "/host-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
}

// Records the two notifications.
struct Observed {
  Observed() {
    auto* center = HostNotifications::instance();
    QObject::connect(center, &HostNotifications::tiderunHostStateChanged, &context,
                     [this] { ++stateChanges; });
    QObject::connect(center, &HostNotifications::tiderunHostStartupFailed, &context,
                     [this](const QString& m) { failures << m; });
  }
  QObject context;
  int stateChanges = 0;
  QStringList failures;
};

class Launcher : public ::testing::Test {
 protected:
  Launcher() {
    testing::TestApp();
    places_ = {.contents = QString::fromStdString(dir_.Join("Tiderun.app/Contents")),
               .stateDirectory = QString::fromStdString(dir_.Join("state")),
               .socketPath = QString::fromStdString(dir_.Join("state/tiderun.sock"))};
  }
  TempDir dir_;
  HostPlaces places_;
};

TEST(RelayEnv, Lines) {
  using Pairs = QList<QPair<QString, QString>>;
  struct Case {
    const char* text;
    Pairs want;
  };
  const Case cases[] = {
      {"TIDERUN_RELAY_URL=wss://r.example\n", {{"TIDERUN_RELAY_URL", "wss://r.example"}}},
      {"  \tA=b \t\n", {{"A", "b"}}},
      {"A = b", {{"A ", " b"}}},
      {"T=x=y==", {{"T", "x=y=="}}},
      {"# A=b\n\n   \nno equals sign\n  #B=c", {}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostLauncher::parseRelayEnv(c.text), c.want) << c.text;
}

TEST_F(Launcher, EnvironmentTakesTheFirstRelayFileOnly) {
  ASSERT_EQ(qgetenv("TIDERUN_RELAY_URL"), QByteArray());
  WriteFile(places_.bundledRelayEnv(),
            "TIDERUN_RELAY_URL=wss://bundled\nTIDERUN_RELAY_HOST_TOKEN=t\n");
  auto env = HostLauncher::hostEnvironment(places_);
  EXPECT_EQ(env.value("TIDERUN_RELAY_URL"), "wss://bundled");
  EXPECT_EQ(env.value("PATH"), qEnvironmentVariable("PATH"));  // inherited

  WriteFile(places_.localRelayEnv(), "# only a comment\n");
  env = HostLauncher::hostEnvironment(places_);
  EXPECT_FALSE(env.contains("TIDERUN_RELAY_URL"));
  EXPECT_FALSE(env.contains("TIDERUN_RELAY_HOST_TOKEN"));

  WriteFile(places_.localRelayEnv(), " TIDERUN_RELAY_URL=wss://local \nPATH=/nowhere\n");
  env = HostLauncher::hostEnvironment(places_);
  EXPECT_EQ(env.value("TIDERUN_RELAY_URL"), "wss://local");
  EXPECT_EQ(env.value("PATH"), "/nowhere");

  WriteFile(places_.localRelayEnv(), "TIDERUN_RELAY_URL=\xff\xfe\n");
  env = HostLauncher::hostEnvironment(places_);
  EXPECT_FALSE(env.contains("TIDERUN_RELAY_URL"));
}

TEST_F(Launcher, OldLogsArePrunedAfterFifteenDays) {
  QString logs = places_.logDirectory();
  const QDate first(2024, 3, 1);
  const QDateTime sixteenthDay(first.addDays(15), QTime(9, 30));
  struct Case {
    QString name;
    bool kept;
  };
  const Case cases[] = {
      {"host-2024-03-01.log", false}, {"host-2024-02-10.log", false}, {"host-2024-03-02.log", true},
      {"host-2024-03-16.log", true},  {"host-notadate.log", true},    {"host-2024-13-01.log", true},
      {"other-2024-01-01.log", true},
  };
  for (const auto& c : cases) WriteFile(logs + "/" + c.name, "x\n");
  HostLauncher::pruneOldLogs(logs, sixteenthDay);
  for (const auto& c : cases)
    EXPECT_EQ(QFile::exists(logs + "/" + c.name), c.kept) << c.name.toStdString();
}

TEST_F(Launcher, LogLinesAccumulateInTodaysFile) {
  HostLauncher::appendHostLog(places_, "first");
  HostLauncher::appendHostLog(places_, "第二行");
  QStringList lines = ReadFile(TodaysLog(places_)).split('\n');
  ASSERT_EQ(lines.size(), 3) << ReadFile(TodaysLog(places_)).toStdString();
  QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
  EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(" first"));
  EXPECT_TRUE(lines[1].endsWith(" 第二行"));
  QFileInfo dir(places_.logDirectory());
  EXPECT_EQ(dir.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST_F(Launcher, FailedLaunchesAreLoggedAndReported) {
  const LaunchTiming quick{.pollInterval = 5ms, .polls = 3, .retryPause = 5ms, .attempts = 3};
  struct Case {
    const char* name;
    std::optional<QByteArray> executable;  // nothing: no file at all
    QString lineText;                      // %1: the attempt
    QString failure;
  };
  const Case cases[] = {
      {"missing executable", std::nullopt, "", "找不到本机服务程序，请重新安装 Lumenfold"},
      {"crashes at once", QByteArray("#!/bin/sh\nexit 3\n"), "本机服务 10 秒内没有响应（第 %1 次）",
       "本机服务 10 秒内没有响应（第 3 次）"},
      {"cannot be started",
       QByteArray("\x7f"
                  "ELF garbage"),
       QString("本机服务启动失败（第 %1 次）：") + strerror(ENOEXEC),
       QString("本机服务启动失败（第 3 次）：") + strerror(ENOEXEC)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    HostPlaces places{.contents = QString::fromStdString(dir.Join("Contents")),
                      .stateDirectory = QString::fromStdString(dir.Join("state")),
                      .socketPath = QString::fromStdString(dir.Join("state/tiderun.sock"))};
    if (c.executable) WriteFile(places.executable(), *c.executable, /*executable=*/true);
    Observed observed;
    EXPECT_FALSE(HostLauncher::launchWork(places, getpid(), quick)) << c.name;
    ASSERT_TRUE(WaitFor([&] { return !observed.failures.isEmpty(); })) << c.name;
    EXPECT_EQ(observed.failures, QStringList{c.failure}) << c.name;
    EXPECT_EQ(observed.stateChanges, 0) << c.name;
    if (!c.executable) {
      EXPECT_FALSE(QFileInfo::exists(places.logDirectory())) << c.name;
      continue;
    }
    QStringList lines = ReadFile(TodaysLog(places)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << c.name;
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(lines[i].endsWith(" " + c.lineText.arg(i + 1))) << c.name;
  }
}

// Relay settings reach the daemon: here its state root and home, so that the
// daemon the launcher starts lives in the test's directories.
void PointDaemonAt(const HostPlaces& places, const TempDir& home) {
  WriteFile(places.localRelayEnv(),
            QString("TIDERUN_STATE_ROOT=%1\nHOME=%2\nDISPLAY=\n")
                .arg(places.stateDirectory, QString::fromStdString(home.path()))
                .toUtf8());
}

TEST_F(Launcher, ASlowHostIsFoundByTheFirstAttempt) {
  TempDir home;
  PointDaemonAt(places_, home);
  WriteFile(places_.executable(),
            QString("#!/bin/sh\nsleep 3\nexec '%1'\n")
                .arg(QString::fromStdString(tiderun::testing::HostBinary()))
                .toUtf8(),
            /*executable=*/true);
  bool answered = HostLauncher::launchWork(places_, getpid(), LaunchTiming{});
  QString log = ReadFile(TodaysLog(places_));
  testing::StopDaemonAt(places_.stateDirectory.toStdString());
  EXPECT_TRUE(answered) << log.toStdString();
  EXPECT_FALSE(log.contains("没有响应")) << log.toStdString();
  EXPECT_EQ(log.count("listening on"), 1) << log.toStdString();
}

// A daemon that ends is reaped by the launcher: no zombie stays behind. The
// test's own wait looks without reaping (WNOWAIT).
TEST_F(Launcher, AnEndedDaemonIsReaped) {
  WriteFile(places_.executable(), "#!/bin/sh\nexit 3\n", /*executable=*/true);
  const LaunchTiming once{.pollInterval = 5ms, .polls = 3, .retryPause = 5ms, .attempts = 1};
  EXPECT_FALSE(HostLauncher::launchWork(places_, getpid(), once));
  EXPECT_TRUE(WaitFor(
      [] {
        siginfo_t info{};
        return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
      },
      5s));
}

// The reaper of a daemon still running does not hold the app's exit: the
// daemon waits for the app to go, so a reaper joined without being stopped
// would never let it.
TEST_F(Launcher, AReaperStillWaitingDoesNotHoldTheExit) {
  TempDir home;
  PointDaemonAt(places_, home);
  WriteFile(places_.executable(),
            QString("#!/bin/sh\nexec '%1'\n")
                .arg(QString::fromStdString(tiderun::testing::HostBinary()))
                .toUtf8(),
            /*executable=*/true);
  EXPECT_EXIT(
      {
        alarm(20);
        // The daemon must not inherit the pipe the test reads the result
        // from, or the test would wait for the daemon as well.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        const bool answered = HostLauncher::launchWork(places_, getpid(), LaunchTiming{});
        std::exit(answered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  testing::StopDaemonAt(places_.stateDirectory.toStdString());
}

TEST_F(Launcher, SupervisorThrottlesLaunchesOnDemand) {
  tiderun::testing::Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  HostPlaces places = places_;  // no executable: a real launch would fail loudly
  places.socketPath = QString::fromStdString(daemon.socket());
  auto now = std::chrono::steady_clock::now();
  HostSupervisor supervisor(places, {.now = [&now] { return now; }});
  Observed observed;

  supervisor.ensureRunning(false);
  EXPECT_TRUE(supervisor.launchInProgress());
  supervisor.ensureRunning(true);  // one is running: nothing more starts
  ASSERT_TRUE(WaitFor([&] { return !supervisor.launchInProgress(); }));
  ASSERT_TRUE(WaitFor([&] { return observed.stateChanges == 1; }));

  now += 5s;
  supervisor.ensureRunning(false);
  EXPECT_FALSE(supervisor.launchInProgress()) << "a launch 5 s after the last one";
  now += 6s;
  supervisor.ensureRunning(false);
  EXPECT_TRUE(supervisor.launchInProgress()) << "no launch 11 s after the last one";
  ASSERT_TRUE(
      WaitFor([&] { return observed.stateChanges == 2 && !supervisor.launchInProgress(); }));
  EXPECT_TRUE(observed.failures.isEmpty()) << observed.failures.join("; ").toStdString();
}

TEST_F(Launcher, WakeRelaunchesAGoneHost) {
  TempDir home;
  PointDaemonAt(places_, home);
  WriteFile(places_.executable(),
            QString("#!/bin/sh\nexec '%1'\n")
                .arg(QString::fromStdString(tiderun::testing::HostBinary()))
                .toUtf8(),
            /*executable=*/true);
  HostSupervisor supervisor(places_, {.monitorInterval = 1h});
  Observed observed;
  supervisor.handleWake();
  bool up = WaitFor([&] { return observed.stateChanges >= 1; });
  bool answers = HostLauncher::probeNow(places_);
  testing::StopDaemonAt(places_.stateDirectory.toStdString());
  EXPECT_TRUE(up);
  EXPECT_TRUE(answers);
  EXPECT_TRUE(observed.failures.isEmpty()) << observed.failures.join("; ").toStdString();
}

}  // namespace
}  // namespace tiderun::app
