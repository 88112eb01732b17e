#include "app/supervise/host_supervisor.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <cstdlib>

namespace tiderun::app {

using namespace std::chrono_literals;

HostSupervisor::HostSupervisor(HostPlaces places, Options options, QObject* parent)
    : QObject(parent), places_(std::move(places)), options_(std::move(options)) {}

HostSupervisor& HostSupervisor::shared() {
  static HostSupervisor* supervisor = [] {
    Options options;
    if (const char* ms = std::getenv("TIDERUN_TEST_MONITOR_INTERVAL_MS")) {
      if (long value = std::strtol(ms, nullptr, 10); value > 0) {
        options.monitorInterval = std::chrono::milliseconds(value);
      }
    }
    return new HostSupervisor(HostPlaces::current(), options);
  }();
  return *supervisor;
}

void HostSupervisor::ensureRunning(bool force) {
  if (launchInProgress_) return;
  Clock::time_point now = options_.now();
  if (!force && lastAttemptAt_ && now - *lastAttemptAt_ < 10s) return;
  lastAttemptAt_ = now;
  launchInProgress_ = true;
  HostLauncher::launchIfNeeded(this, places_, options_.timing,
                               [this](bool) { launchInProgress_ = false; });
}

void HostSupervisor::startMonitor() {
  if (monitorTimer_ != nullptr) return;
  monitorTimer_ = new QTimer(this);
  monitorTimer_->setSingleShot(true);
  connect(monitorTimer_, &QTimer::timeout, this, &HostSupervisor::monitorRound);
  scheduleMonitorRound();
}

void HostSupervisor::scheduleMonitorRound() { monitorTimer_->start(options_.monitorInterval); }

// The next round is scheduled only when this one has finished, so a slow
// launch never overlaps the monitor's next one.
void HostSupervisor::monitorRound() {
  HostLauncher::probe(this, places_, [this](bool answers) {
    if (answers) {
      scheduleMonitorRound();
      return;
    }
    HostLauncher::launchInBackground(this, places_, options_.timing, [this](bool started) {
      if (started) HostLauncher::postStateChanged();
      HostLauncher::postStateChanged();
      scheduleMonitorRound();
    });
  });
}

void HostSupervisor::observeWake() {
  if (observingWake_) return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;  // no system bus (containers, CI): no wake events
  observingWake_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                               SLOT(onPrepareForSleep(bool)));
}

void HostSupervisor::onPrepareForSleep(bool goingToSleep) {
  // logind sends true before sleeping and false after waking.
  if (!goingToSleep) handleWake();
}

void HostSupervisor::handleWake() {
  HostLauncher::probe(this, places_, [this](bool answers) {
    if (answers) return;
    HostLauncher::launchIfNeeded(this, places_, options_.timing,
                                 [](bool) { HostLauncher::postStateChanged(); });
  });
}

void HostSupervisor::recheck(std::function<void()> done) {
  HostLauncher::probe(this, places_, [this, done = std::move(done)](bool answers) {
    if (answers) {
      HostLauncher::postStateChanged();
      if (done) done();
      return;
    }
    HostLauncher::launchIfNeeded(this, places_, options_.timing, [done](bool) {
      HostLauncher::postStateChanged();
      if (done) done();
    });
  });
}

}  // namespace tiderun::app
