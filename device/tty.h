// The local terminal of tiderun-remote: raw mode with a guaranteed restore,
// the window size, SIGWINCH and the stop signals as flags, and a Display that
// writes the watched screen to it.
//
// Signal handlers only set flags; the program's single loop reads them.
#pragma once

#include <termios.h>

#include <optional>
#include <string_view>
#include <utility>

#include "device/watch.h"

namespace tiderun::device {

// Puts a terminal into raw mode until destroyed. Does nothing when `fd` is
// not a terminal.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

// Columns and rows of the terminal on `fd`, or nothing.
std::optional<std::pair<int, int>> WindowSize(int fd);

// Installs the handlers (SIGWINCH, SIGINT, SIGTERM, SIGHUP) once.
void InstallSignalFlags();
// True once after each window-size change.
bool TakeWindowChanged();
// The stop signal received, or 0.
int StopSignal();

// Writes the screen to `fd`: each reset clears the screen and the modes the
// previous snapshot may have set.
class TerminalDisplay : public Display {
 public:
  explicit TerminalDisplay(int fd) : fd_(fd) {}
  void Reset(int columns, int rows) override;
  void Write(std::string_view bytes) override;
  // Switches to a screen of its own for the watch, and back at the end.
  void Enter();
  void Leave();

 private:
  int fd_;
};

// Writes all of `bytes`, retrying on interruptions.
void WriteAll(int fd, std::string_view bytes);

}  // namespace tiderun::device
