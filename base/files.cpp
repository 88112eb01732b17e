/*
 * Creates private directories, replaces files atomically, reads regular files whole and normalises
 * path text. WriteFileAtomic gets its directory from DirName and its temporary name from
 * RandomHex, and ends with SyncDirectory. ReadFile chains OpenRegularFile and ReadOpenFile, then
 * closes the descriptor itself. The other path helpers rest on CleanPath, which works on the text
 * alone and never looks at the file system.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/ids.h"
#include "base/strings.h"

namespace tiderun {

namespace {

// mkdir -p with mode 0700 for every directory it creates. Something that is
// already at the final path is left for the caller's inspection to judge.
int MkdirAll(const std::string& path, bool final = true) {
  struct stat st;
  // Only a parent must be a directory here: for "file/sub", stat fails, the recursion reaches
  // "file" with `final` false, and ENOTDIR comes back. stat follows links, so a parent may be a
  // link to a directory.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || final ? 0 : ENOTDIR;
  std::string parent = DirName(path);
  // DirName returns "/" for "/" and "." for ".", which ends the recursion.
  if (parent != path) {
    int err = MkdirAll(parent, false);
    if (err != 0) return err;
  }
  // EEXIST covers another process creating the directory after the stat above.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

Status SecureMkdirAll(const std::string& path) {
  int err = MkdirAll(path);
  if (err != 0) return Fail(ErrnoError("create private directory " + path, err));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return Fail(ErrnoError("inspect private directory " + path, errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail("private path is not a real directory: " + path);
  }
  // Checked before the chmod, because a root process could otherwise change another user's
  // directory.
  if (st.st_uid != geteuid()) {
    return Fail("private directory is not owned by the current user: " + path);
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 also goes on to chmod.
  if ((st.st_mode & 07777) == 0700) return {};
  if (chmod(path.c_str(), 0700) != 0) {
    return Fail(ErrnoError("secure private directory " + path, errno));
  }
  return {};
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  auto suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error().Wrap("create temporary file"));
  // For "/s/state.json" this gives "/s/.state.json-", 16 hex digits and ".tmp". Staying in one
  // directory matters because rename cannot cross file systems.
  std::string tmp = JoinPath(dir, "." + BaseName(path) + "-" + *suffix + ".tmp");
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(ErrnoError("create temporary file", errno));
  // `err` is taken by value before close and unlink run, as either may overwrite errno.
  auto abandon = [&](std::string_view step, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(ErrnoError(step, err));
  };
  // The umask may have removed bits from the mode given to open; fchmod sets it exactly.
  if (fchmod(fd, mode) != 0) return abandon("secure temporary file", errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write temporary file", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (fsync(fd) != 0) return abandon("sync temporary file", errno);
  int rc = close(fd);
  // Keeps abandon from closing the descriptor a second time.
  fd = -1;
  if (rc != 0) return abandon("close temporary file", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return abandon("replace " + path, errno);
  SyncDirectory(dir);
  return {};
}

Result<int> OpenRegularFile(const std::string& path, bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    // ELOOP can also come from a loop among the parent directories, so lstat confirms that the
    // last component is a link.
    if (err == ELOOP && !follow_links) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(std::move(Error(path + " is a symbolic link")).WithErrno(err));
      }
    }
    return Fail(ErrnoError("open " + path, err));
  }
  // Inspects the opened descriptor, so replacing the path after the open cannot change the answer.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Fail(ErrnoError("inspect " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(path + " is not a regular file");
  }
  // Reads of a regular file never wait; blocking mode keeps them simple.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads from the current offset until read returns 0, and leaves `fd` open on success and failure
// alike.
Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, bool follow_links) {
  auto fd = OpenRegularFile(path, follow_links);
  if (!fd) return Fail(fd.error());
  auto data = ReadOpenFile(*fd, path);
  close(*fd);
  return data;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a preceding name but not another "..", so "../../a" stays whole. At the root
      // it is dropped: "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this case the added slash would turn a relative `b` into an absolute path.
  if (a.empty()) return CleanPath(b);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string DirName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return "/";
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return Fail(ErrnoError("getwd", errno));
  return JoinPath(buf.data(), path);
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tiderun-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer. On failure
  // path_ stays empty, which the destructor checks.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports file-system errors without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tiderun
