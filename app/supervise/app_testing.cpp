/*
 * Gives tests an application object, a wait that keeps Qt events flowing, and ways to detect and
 * stop processes. WaitFor() creates the application itself, so StopDaemonAt(), which waits through
 * it, needs no setup.
 */
#include "app/supervise/app_testing.h"

#include <QThread>
#include <fstream>

#include "base/context.h"
#include "base/process.h"
#include "kit/host_client.h"

namespace tiderun::app::testing {

QCoreApplication& TestApp() {
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  TestApp();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only probes. An error other than ESRCH, such as EPERM, means that the process exists.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name may itself contain ")", so the last one counts: in "7 (a) b) Z 1" the state follows
  // two characters later. A zombie counts as gone.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void StopDaemonAt(const std::string& root) {
  kit::HostClient client(root + "/tiderun.sock");
  if (auto snap = client.snapshot()) {
    auto pid = static_cast<pid_t>(snap->host.pid);
    (void)client.shutdown();
    if (!WaitFor([pid] { return ProcessGone(pid); }, std::chrono::seconds(10))) kill(pid, SIGKILL);
  }
  if (auto tmux = LookPath("tmux")) {
    (void)Run(Context::Background(), {.path = *tmux,
                                      .args = {"-S", root + "/tmux/tiderun.sock", "kill-server"},
                                      .env = {{"TMUX", std::nullopt}},
                                      .timeout = std::chrono::milliseconds(5000)});
  }
}

}  // namespace tiderun::app::testing
