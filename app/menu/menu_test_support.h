// Helpers of the menu's tests: the event loop to wait in, a scripted
// stand-in daemon on a Unix socket, and widget look-ups by text.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/model/app_model.h"

namespace tiderun::app::testing {

// Runs the event loop until `done` holds or `limit` passes; returns done().
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(30));
// Waits until every host call the model started has been applied.
bool WaitIdle(const AppModel& model);

// A model whose failed refreshes launch nothing.
void Quiet(AppModel& model);

// A stand-in daemon: answers each method with a scripted result or error,
// records the requests, and can hold a method's answer until released.
class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  const std::string& socket() const { return socket_; }

  void answer(const std::string& method, nlohmann::json result);
  void fail(const std::string& method, const std::string& code, const std::string& message,
            nlohmann::json data = nullptr);
  void hold(const std::string& method);
  void release();
  std::vector<nlohmann::json> requests(const std::string& method);

 private:
  void serve(int fd);
  std::string dir_;
  std::string socket_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, nlohmann::json> answers_;  // the whole response minus id
  std::map<std::string, bool> held_;
  std::map<std::string, std::vector<nlohmann::json>> requests_;
};

// The snapshot of the preview fixture as the daemon would send it.
nlohmann::json FixtureJson();

// The visible (to `root`) button or label with exactly this text.
QAbstractButton* Button(QWidget* root, const QString& text);
QLabel* Label(QWidget* root, const QString& text);

}  // namespace tiderun::app::testing
