// The daemon's private state paths and the single-instance lock.
//
// Paths are computed once at start-up and handed around by value. Ensure()
// secures the directories before the daemon writes anything; the lock on
// host.lock is taken before the socket is touched, so a second daemon on the
// same state root never removes or replaces the socket of the running one.
#pragma once

#include <string>

#include "base/error.h"

namespace tiderun::config {

struct Paths {
  std::string Root;         // the state root
  std::string Socket;       // Root/tiderun.sock: the local API socket
  std::string TmuxSocket;   // Root/tmux/tiderun.sock: the private tmux server
  std::string StateFile;    // Root/metadata.json
  std::string LockFile;     // Root/host.lock
  std::string PairingKeys;  // Root/pairing-keys.json

  // Secures Root, Root/tmux and the directory of StateFile (0700, no symbolic
  // links), stopping at the first error.
  [[nodiscard]] Status Ensure() const;
};

// The paths under `root`, which must already be absolute and clean.
Paths PathsForRoot(const std::string& root);

// Resolves the state root from the environment (TIDERUN_STATE_ROOT, else the
// platform's per-user state directory) and derives the paths. Creates nothing.
// Failures: "locate home directory: %w", "resolve Tiderun state root: %w".
[[nodiscard]] Result<Paths> DefaultPaths();

// The exclusive advisory lock on host.lock, held for the daemon's life.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&& other) noexcept;
  ~Lock() { (void)Close(); }

  // Releases the lock, then closes the file. Does nothing when not held. The
  // lock file itself is never deleted.
  [[nodiscard]] Status Close();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<Lock> AcquireLock(const std::string& path);
  int fd_ = -1;
};

// Opens (creating with 0600, never truncating) and locks `path` without
// waiting. Failures: "open host lock: %w"; held elsewhere,
// "another Lumenfold Host is already running: %w".
[[nodiscard]] Result<Lock> AcquireLock(const std::string& path);

}  // namespace tiderun::config
