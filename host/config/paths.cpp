#include "host/config/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "proto/state_root.h"

namespace tiderun::config {

Paths PathsForRoot(const std::string& root) {
  Paths p;
  p.Root = root;
  p.Socket = JoinPath(root, "tiderun.sock");
  p.TmuxSocket = JoinPath(root, "tmux", "tiderun.sock");
  p.StateFile = JoinPath(root, "metadata.json");
  p.LockFile = JoinPath(root, "host.lock");
  p.PairingKeys = JoinPath(root, "pairing-keys.json");
  return p;
}

Result<Paths> DefaultPaths() {
  auto root = proto::ResolveStateRoot();
  if (!root) {
    if (root.error().kind == proto::StateRootError::kNoHome) {
      return Fail("locate home directory: " + root.error().cause);
    }
    return Fail("resolve Tiderun state root: " + root.error().cause);
  }
  return PathsForRoot(*root);
}

Status Paths::Ensure() const {
  for (const std::string& dir : {Root, DirName(TmuxSocket), DirName(StateFile)}) {
    if (auto st = SecureMkdirAll(dir); !st) return st;
  }
  return {};
}

// Releases a lock already held before taking the other's, whose descriptor becomes -1 so that only
// one Lock closes it.
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status Lock::Close() {
  if (fd_ < 0) return {};
  flock(fd_, LOCK_UN);
  int rc = close(fd_);
  // Cleared even when close fails, so a later Close or the destructor cannot close a number the
  // process has since reused.
  fd_ = -1;
  if (rc != 0) return Fail(ErrnoError("close host lock", errno));
  return {};
}

Result<Lock> AcquireLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open host lock", errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return Fail(ErrnoError("another Lumenfold Host is already running", err));
  }
  Lock lock;
  lock.fd_ = fd;
  return lock;
}

}  // namespace tiderun::config
