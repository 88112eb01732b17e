/*
 * Test support that gives shell tests a headless Qt application, child processes and private
 * servers to run against. One lazily created application underlies the rest: waiting and bus
 * connections both go through it first. The wrappers for the X server, the bus and ordinary
 * programs spawn a child in their constructor and return early if that fails, so a failed start
 * shows up as state left unset. The notification service is registered on a bus connection given
 * to it and keeps what it receives for later inspection.
 */
#include "app/shell/shell_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QThread>
#include <QUuid>
#include <fstream>

#include "base/context.h"
#include "kit/host_client.h"

namespace tiderun::app::testing {
namespace {

// Signal 0 only probes for existence, so a failure other than ESRCH, such as EPERM, still means
// the process exists. A zombie counts as gone: it has exited and merely awaits its parent.
bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may itself contain spaces or parentheses, so the search runs from the right.
  // In "42 (a) b) Z 1" the last ')' is followed by a space and then the state letter, two
  // characters on.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Reads one line from `fd` within `limit`; nothing on end of file or time-out.
std::optional<std::string> ReadLineFrom(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop recheck the deadline; an interrupted poll is
    // simply retried.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading single bytes leaves anything after the newline in the pipe. An unfinished line is
    // dropped at end of file.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

QApplication& ShellApp() {
  static QApplication* app = [] {
    // Qt reads the platform when the application is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "shell_test";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QCoreApplication::setOrganizationName("TiderunShellTest");
    QCoreApplication::setApplicationName("shell_test");
    return created;
  }();
  return *app;
}

// Tests `done` before the clock, so a condition that already holds succeeds even with a zero
// limit. Events are processed between checks so that queued signals and bus messages can make it
// true.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  ShellApp();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

void StopDaemonAt(const std::string& root) {
  kit::HostClient client(root + "/tiderun.sock");
  if (auto snap = client.snapshot()) {
    // The pid is taken before the shutdown request, while the daemon can still answer.
    auto pid = static_cast<pid_t>(snap->host.pid);
    (void)client.shutdown();
    if (!WaitFor([pid] { return ProcessGone(pid); }, std::chrono::seconds(10))) kill(pid, SIGKILL);
  }
  // Runs even when no snapshot was obtained, so a tmux server left without its daemon is also
  // stopped.
  if (auto tmux = LookPath("tmux")) {
    (void)Run(Context::Background(), {.path = *tmux,
                                      .args = {"-S", root + "/tmux/tiderun.sock", "kill-server"},
                                      .env = {{"TMUX", std::nullopt}},
                                      .timeout = std::chrono::milliseconds(5000)});
  }
}

XServer::XServer() {
  auto xvfb = LookPath("Xvfb");
  if (!xvfb) return;
  // -displayfd picks a free display number and writes it to standard output.
  auto child =
      Spawn({.path = *xvfb,
             .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
             .stdout_mode = Stdio::kPipe,
             .stderr_mode = Stdio::kNull});
  if (!child) return;
  child_ = std::move(*child);
  // A reply of "99" becomes ":99"; without a reply display_ is left untouched.
  if (auto number = ReadLineFrom(child_.stdout_fd(), std::chrono::seconds(20))) {
    display_ = ":" + *number;
  }
}

Program::Program(const std::string& path, std::vector<std::string> args, std::vector<EnvEdit> env) {
  auto child = Spawn({.path = path,
                      .args = std::move(args),
                      .env = std::move(env),
                      .stdout_mode = Stdio::kNull,
                      .stderr_mode = Stdio::kPipe});
  if (!child) return;
  child_ = std::move(*child);
  // Non-blocking mode lets errors() drain the pipe while the program is still running.
  fcntl(child_.stderr_fd(), F_SETFL, fcntl(child_.stderr_fd(), F_GETFL) | O_NONBLOCK);
}

Program::~Program() { Stop(); }

const std::string& Program::errors() {
  if (child_.stderr_fd() >= 0) {
    char buf[4096];
    // Stops at end of file or when nothing is waiting; later calls append to the text already
    // gathered.
    for (ssize_t n; (n = read(child_.stderr_fd(), buf, sizeof buf)) > 0;) {
      errors_.append(buf, static_cast<size_t>(n));
    }
  }
  return errors_;
}

void Program::Stop() {
  if (!child_.running()) return;
  child_.Signal(SIGTERM);
  // Allows about one second (50 × 20 ms) for a clean exit before SIGKILL.
  for (int i = 0; i < 50 && !child_.TryWait(); ++i) QThread::msleep(20);
  if (child_.running()) {
    child_.Signal(SIGKILL);
    child_.Wait();
  }
}

SessionBus::SessionBus() {
  auto daemon = LookPath("dbus-daemon");
  if (!daemon) return;
  auto child = Spawn({.path = *daemon,
                      .args = {"--session", "--nofork", "--nosyslog", "--print-address=1"},
                      .stdout_mode = Stdio::kPipe,
                      .stderr_mode = Stdio::kNull});
  if (!child) return;
  child_ = std::move(*child);
  if (auto line = ReadLineFrom(child_.stdout_fd(), std::chrono::seconds(10))) address_ = *line;
  // Qt looks connections up by name across the process, so a unique name keeps two buses from
  // sharing one.
  connectionName_ = "shell-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

SessionBus::~SessionBus() {
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusConnection SessionBus::connection() const {
  ShellApp();
  return QDBusConnection::connectToBus(QString::fromStdString(address_), connectionName_);
}

RecordingNotificationService::RecordingNotificationService(QDBusConnection bus)
    : bus_(std::move(bus)) {
  // The object is registered before the service name, so a client that sees the name can already
  // call it.
  ok_ = bus_.isConnected() &&
        bus_.registerObject(
            "/org/freedesktop/Notifications", this,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals) &&
        bus_.registerService("org.freedesktop.Notifications");
}

RecordingNotificationService::~RecordingNotificationService() {
  if (!bus_.isConnected()) return;
  bus_.unregisterService("org.freedesktop.Notifications");
  bus_.unregisterObject("/org/freedesktop/Notifications");
}

void RecordingNotificationService::invokeAction(uint id, const QString& actionKey) {
  emit ActionInvoked(id, actionKey);
}

uint RecordingNotificationService::Notify(const QString& appName, uint, const QString&,
                                          const QString& summary, const QString& body,
                                          const QStringList& actions, const QVariantMap& hints,
                                          int) {
  // The replacement id is ignored: each call gets a new id and its own record.
  const uint id = nextId_++;
  calls_.push_back({appName, summary, body, actions, hints, id});
  return id;
}

QStringList RecordingNotificationService::GetCapabilities() { return {"actions", "body", "sound"}; }

// Reason 3 means closed by a call to CloseNotification. The id is not checked against the recorded
// calls.
void RecordingNotificationService::CloseNotification(uint id) { emit NotificationClosed(id, 3); }

QString RecordingNotificationService::GetServerInformation(QString& vendor, QString& version,
                                                           QString& specVersion) {
  vendor = "Tiderun tests";
  version = "1";
  specVersion = "1.2";
  return "recording-notifications";
}

}  // namespace tiderun::app::testing
