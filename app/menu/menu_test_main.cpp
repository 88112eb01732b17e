// The menu tests run with a QApplication on the off-screen platform, with the
// app's settings in a private directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include "app/menu/menu_test_support.h"
#include "app/menu/ui_snapshot.h"

namespace tiderun::app::testing {

// The condition is tested before the deadline, so a `done` that comes true during the last pass
// still counts. Each pass gives Qt up to 20 ms of event handling, without which the model's queued
// results would not arrive, then sleeps 5 ms so the loop does not spin.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

bool WaitIdle(const AppModel& model) {
  return WaitFor([&] { return model.pendingHostCalls() == 0; });
}

void Quiet(AppModel& model) {
  // The recheck calls its callback at once, so a caller waiting for it carries on.
  model.setHostControl(
      {.ensureRunning = [] {}, .recheck = [](std::function<void()> done) { done(); }});
}

FakeHost::FakeHost() {
  char dir[] = "/tmp/menu-fake-XXXXXX";
  dir_ = mkdtemp(dir);
  socket_ = dir_ + "/tiderun.sock";
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    ADD_FAILURE() << "fake host cannot listen on " << socket_;
  }
  // The listener is ready before this thread starts, so a client may connect as soon as the
  // constructor returns. Each connection gets its own thread, and a held answer on one does not
  // block the others.
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      // Taken against the destructor: either `stopping_` is seen here, or the new thread is in
      // `connections_` before the destructor walks that list.
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Held calls are woken first so their threads can answer and finish. Joining the acceptor next
// fixes the content of `connections_`, which can then be walked without the lock.
FakeHost::~FakeHost() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    held_.clear();
  }
  cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::unlink(socket_.c_str());
  ::rmdir(dir_.c_str());
}

void FakeHost::answer(const std::string& method, nlohmann::json result) {
  std::lock_guard lock(mu_);
  // Replaces whatever was scripted for the method before, whether a result or an error.
  answers_[method] = {{"result", std::move(result)}};
}

void FakeHost::fail(const std::string& method, const std::string& code, const std::string& message,
                    nlohmann::json data) {
  nlohmann::json error = {{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  std::lock_guard lock(mu_);
  answers_[method] = {{"error", std::move(error)}};
}

void FakeHost::hold(const std::string& method) {
  std::lock_guard lock(mu_);
  held_[method] = true;
}

void FakeHost::release() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  cv_.notify_all();
}

std::vector<nlohmann::json> FakeHost::requests(const std::string& method) {
  std::lock_guard lock(mu_);
  return requests_[method];
}

// Handles one request per connection: reads up to the first newline, writes one line back and
// closes.
void FakeHost::serve(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto request = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  const std::string method = request.value("method", "");
  nlohmann::json response;
  {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so requests() shows a call whose answer is still held.
    requests_[method].push_back(request);
    cv_.wait(lock, [&] { return stopping_ || !held_[method]; });
    // Looked up after the wait, so an answer scripted while the call was held is the one sent.
    auto it = answers_.find(method);
    response =
        it != answers_.end()
            ? it->second
            : nlohmann::json{{"error", {{"code", "operation_failed"}, {"message", "unscripted"}}}};
  }
  response["id"] = request.value("id", "");
  response["version"] = 1;
  const std::string out = response.dump() + "\n";
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

nlohmann::json FixtureJson() {
  // Goes through text and back, as the snapshot would over the socket.
  return nlohmann::json::parse(kit::toJson(PreviewFixtures::snapshot()).dump());
}

QAbstractButton* Button(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QAbstractButton*>()) {
    // isVisibleTo() asks whether the widget would show if `root` did, so this works for views that
    // were not shown and skips hidden ones.
    if (b->text() == text && b->isVisibleTo(root)) return b;
  }
  return nullptr;
}

QLabel* Label(QWidget* root, const QString& text) {
  for (auto* l : root->findChildren<QLabel*>()) {
    if (l->text() == text && l->isVisibleTo(root)) return l;
  }
  return nullptr;
}

}  // namespace tiderun::app::testing

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin while being constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A default-constructed QSettings finds its file by these two names, so they are set before a
  // test creates one.
  QCoreApplication::setOrganizationName("TiderunMenuTest");
  QCoreApplication::setApplicationName("menu_test");
  // Lives until main returns, so the directory outlasts the tests and is removed after them.
  QTemporaryDir settings;
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
