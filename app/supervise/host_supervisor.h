// Keeps the carried daemon running for the life of the app.
//
// One HostSupervisor (shared()) decides when to launch: at start (forced), on
// demand from the application model when a refresh finds the daemon down
// (throttled to one launch per 10 seconds), from the menu's re-check, every
// 15 seconds from the monitor, and after the machine wakes from sleep.
// Whether the daemon is up is always decided by one "state.get".
//
// Threads: the supervisor is a QObject of the main thread and its members are
// touched only there. The blocking calls run on HostLauncher's pool and their
// results come back to the main thread through queued calls that are dropped
// once the supervisor is gone. Only ensureRunning() looks at the launch in
// flight; the monitor, wake and re-check start launches of their own, and the
// daemon's single-instance lock decides which of two started processes serves.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "app/supervise/host_launcher.h"

namespace tiderun::app {

class HostSupervisor : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds monitorInterval{15000};
    LaunchTiming timing;
    // Time source of the 10-second throttle; tests move it forward.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit HostSupervisor(HostPlaces places, Options options, QObject* parent = nullptr);
  explicit HostSupervisor(HostPlaces places, QObject* parent = nullptr)
      : HostSupervisor(std::move(places), Options{}, parent) {}

  // The app's supervisor, on HostPlaces::current(). The monitor interval is
  // the product's 15 s unless TIDERUN_TEST_MONITOR_INTERVAL_MS (set only by the
  // app's end-to-end tests) says otherwise. Create it on the main thread.
  static HostSupervisor& shared();

  // Starts a launch unless one started here is running or, without `force`,
  // one was started less than 10 seconds ago.
  void ensureRunning(bool force);
  // Starts the monitor once: every interval a probe, and a launch when the
  // daemon does not answer.
  void startMonitor();
  // Subscribes to logind's PrepareForSleep on the system bus; does nothing
  // when there is no system bus.
  void observeWake();
  // Probes now and launches when the daemon is down, then posts
  // tiderunHostStateChanged and calls `done` (the menu's re-check button).
  void recheck(std::function<void()> done = {});

  // What a wake from sleep does: probe, and launch when the daemon is gone.
  void handleWake();

  bool launchInProgress() const { return launchInProgress_; }

 private slots:
  void onPrepareForSleep(bool goingToSleep);

 private:
  void scheduleMonitorRound();
  void monitorRound();

  // Constant after construction.
  const HostPlaces places_;
  const Options options_;

  bool launchInProgress_ = false;
  std::optional<Clock::time_point> lastAttemptAt_;  // none: the distant past
  QTimer* monitorTimer_ = nullptr;
  bool observingWake_ = false;
};

}  // namespace tiderun::app
