// The app binary from the bundle directory, supervising the daemon it carries,
// with its state root and home in temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>

#include "app/supervise/app_testing.h"
#include "base/files.h"
#include "base/process.h"
#include "kit/host_client.h"

namespace tiderun::app {
namespace {

using namespace std::chrono_literals;
using testing::ProcessGone;
using testing::WaitFor;

// The pid of the daemon answering on `socket`, or 0.
pid_t ServingPid(const std::string& socket) {
  auto snap = kit::HostClient(socket).snapshot();
  return snap ? static_cast<pid_t>(snap->host.pid) : 0;
}

std::string ReadLog(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "(no log)";
}

// Runs in three stages: the app brings up a daemon, the daemon is killed and must come back under
// another pid, and then the app is killed. SIGKILL gives the app no chance to stop its daemon, so
// the daemon has to end without being told by the app.
TEST(AppEndToEnd, KeepsTheDaemonRunningAndLetsItGoWithTheApp) {
  // Declared first and so destroyed last, after cleanUp has stopped the daemon whose state lies in
  // this directory.
  TempDir home;
  const std::string root = home.Join("state");
  const std::string socket = root + "/tiderun.sock";
  auto app = Spawn({.path = std::string(TIDERUN_BUNDLE_DIR) + "/Contents/MacOS/tiderun-app",
                    .env = {{"HOME", home.path()},
                            {"TIDERUN_STATE_ROOT", root},
                            {"XDG_STATE_HOME", std::nullopt},
                            {"DISPLAY", std::nullopt},
                            {"SHELL", "/bin/sh"},
                            {"QT_QPA_PLATFORM", "offscreen"},
                            {"TIDERUN_TEST_MONITOR_INTERVAL_MS", "500"}},
                    .stdout_mode = Stdio::kNull,
                    .stderr_mode = Stdio::kPipe});
  ASSERT_TRUE(app) << app.error().text();
  // Without O_NONBLOCK, the read in stateChanges() would hang whenever the app has nothing to say,
  // and WaitFor() could not reach its limit.
  fcntl(app->stderr_fd(), F_SETFL, fcntl(app->stderr_fd(), F_GETFL) | O_NONBLOCK);
  // The app reports each tiderunHostStateChanged on standard error; one
  // arrives after every launch that ended with the daemon registered.
  std::string output;
  auto stateChanges = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(app->stderr_fd(), buf, sizeof buf)) > 0;) {
      output.append(buf, static_cast<size_t>(n));
    }
    size_t count = 0;
    // Counts over the whole output on each call, so a message split between two reads is found
    // once its second half is there.
    for (size_t at = 0; (at = output.find("host state changed", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  };
  pid_t first = 0;
  pid_t second = 0;
  // Whatever happens below, nothing the test started stays behind.
  struct CleanUp {
    // A failed ASSERT returns from the test at once, so the cleaning up sits in a destructor. It
    // runs before app and root are destroyed, which keeps these references valid.
    Child& app;
    const std::string& root;
    ~CleanUp() {
      // The app goes first; while alive, it could start the daemon again after StopDaemonAt().
      if (app.running()) kill(app.pid(), SIGKILL);
      testing::StopDaemonAt(root);
    }
  } cleanUp{*app, root};

  ASSERT_TRUE(WaitFor([&] { return stateChanges() >= 1; })) << output;
  first = ServingPid(socket);
  ASSERT_NE(first, 0) << "the app did not start the daemon: " << output;
  const QString log = QString::fromStdString(root) + "/logs/host-" +
                      QDate::currentDate().toString("yyyy-MM-dd") + ".log";
  EXPECT_TRUE(WaitFor([&] { return QFileInfo::exists(log); }, 5s)) << log.toStdString();

  // Taken before the kill, so the message of the relaunch cannot already be included in it.
  size_t before = stateChanges();
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return stateChanges() > before; })) << output;
  second = ServingPid(socket);
  ASSERT_NE(second, 0) << output;
  ASSERT_NE(second, first) << "the monitor did not start the daemon again";

  kill(app->pid(), SIGKILL);
  app->Wait();
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(second); }, 40s))
      << "the daemon kept running after the app was gone; its log:\n"
      << ReadLog(log);
}

}  // namespace
}  // namespace tiderun::app
