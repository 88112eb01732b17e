/*
 * Opens pseudo-terminals and ties a child process to the slave side. Start opens a sized pair,
 * hands the slave path to Spawn as the controlling terminal and keeps the master in the PtyChild.
 * From then on the object owns both the child and the master, and moving, resetting or releasing
 * it must leave each with a single owner.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tiderun::terminal {

Result<PtyPair> OpenPty(PtySize size) {
  // O_NOCTTY keeps the terminal from becoming the daemon's own controlling terminal; O_CLOEXEC
  // keeps the master out of programs started later.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(ErrnoError("open pseudo-terminal", errno));
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(master);
    return Fail(ErrnoError("open pseudo-terminal", err));
  }
  if (auto resized = ResizePty(master, size); !resized) {
    close(master);
    return Fail(resized.error());
  }
  return PtyPair{master, name};
}

Status ResizePty(int master, PtySize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError("set terminal size", errno));
  return {};
}

Result<PtyChild> PtyChild::Start(const PtyCommand& command) {
  if (command.path.empty() || command.path[0] != '/') {
    return Fail("start " + command.path + ": executable path is not absolute");
  }
  auto pair = OpenPty(command.size);
  if (!pair) return Fail(pair.error().Wrap("start " + command.path));
  PtyChild child;
  // Stored before Spawn, so that when it fails the destructor of `child` closes the master.
  child.master_ = pair->master;
  child.tty_ = pair->slave_path;
  auto started = Spawn({.path = command.path,
                        .args = command.args,
                        .env = command.env,
                        .dir = command.dir,
                        .controlling_tty = child.tty_});
  if (!started) return Fail(started.error());
  child.child_ = std::move(*started);
  return child;
}

// The members start at their defaults, so the Reset inside the assignment finds nothing to kill or
// close.
PtyChild::PtyChild(PtyChild&& other) noexcept { *this = std::move(other); }

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    Reset();
    child_ = std::move(other.child_);
    master_ = other.master_;
    tty_ = std::move(other.tty_);
    // Without this both objects would close the same descriptor.
    other.master_ = -1;
  }
  return *this;
}

PtyChild::~PtyChild() { Reset(); }

void PtyChild::Reset() {
  child_ = Child();  // kills and reaps a child still running
  CloseMaster();
}

Status PtyChild::Resize(PtySize size) const {
  if (master_ < 0) return Fail("set terminal size: terminal is closed");
  return ResizePty(master_, size);
}

void PtyChild::CloseMaster() {
  if (master_ >= 0) close(master_);
  // Marks the terminal closed, which makes a second call harmless and lets Resize report an error.
  master_ = -1;
}

void PtyChild::Release() {
  CloseMaster();
  child_.Release();
}

}  // namespace tiderun::terminal
