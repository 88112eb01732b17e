// Private files and directories, and path text helpers.
//
// The daemon's state is private to the user: directories 0700 and never a
// symbolic link, files 0600, written through a temporary file in the same
// directory that is flushed and renamed into place so readers never see half a
// file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun {

// Creates `path` and its parents with mode 0700, then checks the final path
// without following a symbolic link: it must be a real directory, and its mode
// is narrowed to exactly 0700 when wider. A directory owned by another user is
// refused and left as it is: that user could replace what we keep there.
// Error texts:
//   "create private directory %s: %w", "inspect private directory %s: %w",
//   "private path is not a real directory: %s",
//   "private directory is not owned by the current user: %s",
//   "secure private directory %s: %w".
[[nodiscard]] Status SecureMkdirAll(const std::string& path);

// Writes `data` to `path` atomically with `mode`: a temporary file in the same
// directory, written, flushed, closed and renamed over `path`, then the
// directory is flushed. The temporary file never outlives a failure.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     mode_t mode = 0600);

// Opens an existing file for reading without waiting on it: a FIFO or device
// put where a file belongs would otherwise block the open or the reads
// forever. Anything but a regular file is refused ("%s is not a regular
// file"); with `follow_links` false a symbolic link is refused too ("%s is a
// symbolic link"). A missing file fails with sys_errno() == ENOENT. The
// descriptor is close-on-exec and the caller closes it.
[[nodiscard]] Result<int> OpenRegularFile(const std::string& path, bool follow_links = true);

// The rest of an open file; `path` names it in errors.
[[nodiscard]] Result<std::string> ReadOpenFile(int fd, const std::string& path);

// The whole of a regular file, opened as OpenRegularFile does. A missing file
// fails with sys_errno() == ENOENT.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, bool follow_links = true);

// Flushes a directory's entries to stable storage. Failures are ignored.
void SyncDirectory(const std::string& dir);

// Lexical path helpers with the usual rules: Clean removes "." and "x/.."
// elements, doubled and trailing slashes; Join cleans the result.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Made absolute against the current directory, then cleaned.
[[nodiscard]] Result<std::string> AbsPath(std::string_view path);

// A temporary directory for tests and tools, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return JoinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace tiderun
