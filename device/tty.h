// The local terminal of tiderun-remote: raw mode with a guaranteed restore,
// the window size, SIGWINCH and the stop signals as flags, and a Display that
// writes the watched screen to it.
//
// Signal handlers only set flags; the program's single loop reads them.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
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

// Takes the terminal queries out of a native view's output. The computer
// answers the attached client's queries itself; the local terminal's
// answers would arrive as keystrokes (and be typed into the session while
// attached). Removed: device attributes (CSI c, CSI > c, CSI = c, with 0 or
// no parameter), the version query (CSI > q) and status reports (CSI 5 n,
// CSI 6 n, CSI ? 6 n). A sequence split across writes is held until it is
// complete. Not thread-safe.
class QueryFilter {
 public:
  std::string Filter(std::string_view bytes);
  void Clear() { held_.clear(); }

 private:
  std::string held_;  // an escape sequence begun in an earlier write
};

// Takes the session's switches between its normal and alternate screens out
// of a plain stream. The watch draws on a screen of its own (the local
// terminal's alternate screen), which a switch of the session's must not
// leave: entering the alternate screen (modes 1049, 1047, 47) becomes a
// clear, and leaving it is dropped and noted, since the local terminal holds
// nothing of the session's normal screen to go back to; a new snapshot
// brings it. Other modes set in the same sequence pass. A sequence split
// across writes is held until it is complete. Not thread-safe.
class ScreenSwitchFilter {
 public:
  std::string Filter(std::string_view bytes);
  // True once after the stream left its alternate screen.
  bool TakeLeft() { return std::exchange(left_, false); }
  void Clear() {
    held_.clear();
    left_ = false;
  }

 private:
  std::string held_;
  bool left_ = false;
};

// Writes the screen to `fd`: each reset clears the screen and the modes the
// previous snapshot may have set. A native view's output is written without
// its terminal queries, and its start asks the terminal for the view's size.
// A plain stream's output is written without its screen switches.
class TerminalDisplay : public Display {
 public:
  explicit TerminalDisplay(int fd) : fd_(fd) {}
  void Reset(int columns, int rows) override;
  void ResetNative(int columns, int rows) override;
  void Write(std::string_view bytes) override;
  // Switches to a screen of its own for the watch, and back at the end.
  void Enter();
  void Leave();
  // While held, what the watch sends is dropped (the screen stays as it is,
  // under a prompt); the watch redraws after it is let go.
  void Hold(bool on) { held_ = on; }
  // True once after the plain stream left the session's alternate screen:
  // the watch redraws to show the normal screen again.
  bool TakeLeftAlternate() { return screens_.TakeLeft(); }

 private:
  int fd_;
  bool native_ = false;
  bool held_ = false;
  QueryFilter queries_;
  ScreenSwitchFilter screens_;
};

// Writes all of `bytes`, retrying on interruptions.
void WriteAll(int fd, std::string_view bytes);

}  // namespace tiderun::device
