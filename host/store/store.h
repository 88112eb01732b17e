// The session metadata store: the daemon's durable state in one JSON file.
//
// metadata.json in the state root holds the host's device identifier (made
// once and kept forever; it also names the host towards the relay and phones),
// the user's default terminal application, and one TerminalSession record per
// managed session, active or ended. The store is the only owner of those
// records. The main program opens it at start-up (a failure there is fatal) and
// reads the device identifier, the records and the default terminal; the
// session service and the agent, lease and approval code read records through
// it and change them only through its operations.
//
// Durability: every change is written to disk before the operation returns. The
// whole image goes to a private temporary file ".metadata-<random>.tmp" in the
// same directory, which is flushed, closed and renamed over metadata.json, and
// then the directory is flushed; a reader or a crash never sees half a file.
// The file is indented JSON (two spaces per level) ending in a line feed, mode
// 0600, and never carries the per-snapshot fields remoteControlled (true),
// agentState or agent: those describe the running process, not the session.
//
// Concurrency: one mutex guards the whole image and is held for the whole of
// every operation, the file transaction included. Two saves therefore never
// interleave, and a record read by Get or List was current at some instant.
// A caller that reads a record, changes it and writes it back (Get, then
// Update) is not protected against a concurrent change in between: the last
// Update wins. Only Rename checks a version.
//
// Records handed out are always copies, never references into the image.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/model/records.h"

namespace tiderun::store {

// The text of the one not-found error. The error has kNotFoundKind and
// is returned unwrapped by Update, Delete, Get and Rename, so the local API can
// recognise it.
inline constexpr char kNotFoundText[] = "terminal session not found";
Error NotFoundError();

// The only schema this store reads or writes. Files of any other version are
// refused, never migrated or overwritten.
inline constexpr int kSchemaVersion = 1;

// Inactive records kept by the pruning at Open. During a run they accumulate.
inline constexpr size_t kKeptInactiveRecords = 20;

// A save's temporary older than this belongs to no running save.
inline constexpr std::chrono::seconds kStaleTempAge{60};

class Store {
 public:
  struct Options {
    // Current time in milliseconds since the Unix epoch; the system clock when
    // empty. Tests pass their own so ordering does not depend on timing.
    std::function<int64_t()> now_ms;
    // `n` bytes from the secure random source (identifiers and tmux names);
    // the system's when empty. Tests pass a failing one.
    std::function<Result<std::string>(size_t n)> random_bytes;
  };

  // Loads `path` (a missing file gives an empty store), makes the device
  // identifier when there is none, drops the oldest inactive records beyond
  // 20, and saves when either changed anything. A file that cannot be read or
  // decoded, or carries another schema version, fails Open and is left as it
  // is; so is anything at `path` that is not a regular file (a symbolic link
  // is never followed). Temporaries of saves that a killed process left
  // behind (older than kStaleTempAge) are removed first.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                           Options options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reserves a new record in state "starting" named "Terminal <n>" with the
  // smallest free n, and saves. Nothing stays stored when this fails.
  [[nodiscard]] Result<model::TerminalSession> CreateStarting(
      const std::string& terminal_bundle_id);

  // Replaces the stored record with the same SessionID and saves. When the
  // save fails the new record stays in memory (the file keeps its previous
  // content until the next successful save).
  [[nodiscard]] Status Update(const model::TerminalSession& session);

  // Removes the record and saves; a failed save leaves it removed in memory,
  // as with Update.
  [[nodiscard]] Status Delete(const std::string& session_id);

  // A copy of the record, or the not-found error.
  [[nodiscard]] Result<model::TerminalSession> Get(const std::string& session_id) const;

  // Copies of all records, most recently created first.
  std::vector<model::TerminalSession> List() const;

  // Sets the display name after NormalizeDisplayName, with an optimistic check:
  // an expected version other than 0 must equal the record's version, or a
  // VersionConflictError carrying the stored record is returned. A rename adds
  // 1 to the version. Nothing changes when this fails.
  [[nodiscard]] Result<model::TerminalSession> Rename(const std::string& session_id,
                                                      const std::string& proposed_name,
                                                      uint64_t expected_version);

  // The stored default terminal bundle identifier; empty when none was chosen.
  std::string DefaultTerminal() const;

  // Stores the identifier as given (the session service checks it) and saves.
  // The previous value stays when the save fails.
  [[nodiscard]] Status SetDefaultTerminal(const std::string& bundle_id);

  // The host's device identifier, a lower-case UUID version 4.
  std::string MacDeviceID() const;

 private:
  // The file's content.
  struct Image {
    int schema_version = kSchemaVersion;
    std::string mac_device_id;
    std::string default_terminal_bundle_id;
    std::vector<model::TerminalSession> sessions;
  };

  Store(std::string path, Options options);

  int64_t NowMs() const;
  Result<std::string> Random(size_t n) const;
  // Writes the image to disk with the transaction described above.
  Status SaveLocked() REQUIRES(mu_);
  // The record's index in the image, or -1.
  std::ptrdiff_t FindLocked(const std::string& session_id) const REQUIRES(mu_);

  mutable Mutex mu_;
  const std::string path_;
  const Options options_;
  Image data_ GUARDED_BY(mu_);
};

}  // namespace tiderun::store
