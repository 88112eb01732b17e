// Helpers of the app's tests: an event loop to wait in, and clean-up of the
// daemons a test caused to start.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

namespace tiderun::app::testing {

// The process's QCoreApplication, created on first use.
QCoreApplication& TestApp();

// Runs the event loop until `done` holds or `limit` passes; returns `done()`.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ProcessGone(pid_t pid);

// Ends whatever daemon serves `root` and its private tmux server.
void StopDaemonAt(const std::string& root);

}  // namespace tiderun::app::testing
