#include "host/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "host/model/names.h"

namespace tiderun::store {

using model::TerminalSession;

Error NotFoundError() { return Error(kNotFoundText, kNotFoundKind); }

namespace {

constexpr char kTempPattern[] = ".metadata-XXXXXX.tmp";
constexpr int kTempSuffixLen = 4;  // ".tmp"
constexpr char kNamePrefix[] = "Terminal ";
constexpr char kTmuxNamePrefix[] = "tr_";
constexpr char kDefaultAgentID[] = "generic";

// The record as it may be persisted: the lease holder and the agent's state
// belong to the running daemon and are filled in only on snapshot copies.
TerminalSession DiskForm(TerminalSession s) {
  s.RemoteControlled = false;
  s.AgentState.clear();
  s.Agent.clear();
  return s;
}

bool NewestFirst(const TerminalSession& a, const TerminalSession& b) {
  return a.CreatedAtMs > b.CreatedAtMs;
}

// The number n of a name "Terminal <n>", or 0 when the name carries none. The
// rest after the prefix is trimmed the way names are trimmed everywhere
// (Unicode white space); the normaliser's refusals (empty, too long, control
// characters) all mean the rest is no number anyway.
uint64_t TerminalNumber(const std::string& name) {
  if (name.size() <= 8 || !name.starts_with(kNamePrefix)) return 0;
  auto rest = model::NormalizeDisplayName(std::string_view(name).substr(sizeof kNamePrefix - 1));
  if (!rest || rest->empty()) return 0;
  uint64_t n = 0;
  const char* end = rest->data() + rest->size();
  auto [ptr, ec] = std::from_chars(rest->data(), end, n, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return n;
}

// Flushes the file's data to stable storage. On macOS fsync only hands the
// data to the drive, which may keep it in its cache; F_FULLFSYNC asks the
// drive to write it out. File systems without it fall back to fsync.
int SyncFile(int fd) {
#ifdef F_FULLFSYNC
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd);
}

// Removes ".metadata-XXXXXX.tmp" files older than kStaleTempAge: a save
// killed between creating its temporary and renaming it leaves one behind.
void SweepStaleTemporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string_view pattern = kTempPattern;
  const std::string_view prefix = pattern.substr(0, pattern.find('X'));
  const size_t length = pattern.size();
  const auto now = std::chrono::system_clock::now();
  while (dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.size() != length || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    struct stat st;
    if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified < kStaleTempAge) continue;
    (void)unlinkat(dirfd(d), entry->d_name, 0);
  }
  closedir(d);
}

}  // namespace

Store::Store(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

int64_t Store::NowMs() const {
  if (options_.now_ms) return options_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> Store::Random(size_t n) const {
  if (options_.random_bytes) return options_.random_bytes(n);
  return RandomBytes(n);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) { return Open(path, {}); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options options) {
  std::unique_ptr<Store> store(new Store(path, std::move(options)));
  MutexLock lock(store->mu_);
  Image& data = store->data_;

  SweepStaleTemporaries(DirName(path));
  // The mode is set on the open file itself, so a link put in the file's
  // place can never redirect it.
  Result<std::string> text = Fail(Error());
  auto fd = OpenRegularFile(path, /*follow_links=*/false);
  if (!fd && fd.error().sys_errno() != ENOENT) return FailWrap("read metadata", fd.error());
  if (fd) {
    if (fchmod(*fd, 0600) != 0) {
      int err = errno;
      close(*fd);
      return Fail(ErrnoError("secure metadata", err));
    }
    text = ReadOpenFile(*fd, path);
    close(*fd);
    if (!text) return FailWrap("read metadata", text.error());
  }
  if (fd) {
    auto json = ParseJson(*text);
    if (!json) return FailWrap("decode metadata", json.error());
    // Only the current schema is read; nothing is migrated, and a file of
    // another version is left for a daemon that understands it.
    Image loaded;
    loaded.schema_version = 0;  // a missing member is refused as version 0
    JsonReader reader(*json, /*null_ok=*/true);
    reader.Int("schemaVersion", loaded.schema_version)
        .String("macDeviceId", loaded.mac_device_id)
        .String("defaultTerminalBundleId", loaded.default_terminal_bundle_id);
    if (const Json* sessions = reader.Raw("sessions")) {
      if (!sessions->is_array()) {
        reader.SetError("json: cannot decode " + JsonTypeName(*sessions) +
                        " into member \"sessions\" of type array");
      } else {
        for (const Json& item : *sessions) {
          TerminalSession s;
          if (auto st = model::FromJson(item, s); !st) {
            reader.SetError(st.error().text());
            break;
          }
          loaded.sessions.push_back(DiskForm(std::move(s)));
        }
      }
    }
    if (!reader.ok()) return FailWrap("decode metadata", reader.status().error());
    if (loaded.schema_version != kSchemaVersion) {
      return Fail(Sprintf("unsupported metadata schema version %d", loaded.schema_version));
    }
    data = std::move(loaded);
  }

  bool changed = false;
  if (data.mac_device_id.empty()) {
    auto bytes = store->Random(16);
    if (!bytes) return FailWrap("generate UUID", bytes.error());
    data.mac_device_id = FormatUUIDv4(std::move(*bytes));
    changed = true;
  }

  // Inactive records ("starting" included) pile up during a run; at start-up
  // only the 20 most recently created stay. Active records are always kept.
  auto is_active = [](const TerminalSession& s) {
    return s.LifecycleState == model::kLifecycleActive;
  };
  size_t inactive_count = static_cast<size_t>(
      std::count_if(data.sessions.begin(), data.sessions.end(), std::not_fn(is_active)));
  if (inactive_count > kKeptInactiveRecords) {
    std::vector<TerminalSession> kept;
    std::vector<TerminalSession> inactive;
    for (auto& s : data.sessions) (is_active(s) ? kept : inactive).push_back(std::move(s));
    std::stable_sort(inactive.begin(), inactive.end(), NewestFirst);
    inactive.resize(kKeptInactiveRecords);
    for (auto& s : inactive) kept.push_back(std::move(s));
    data.sessions = std::move(kept);
    changed = true;
  }

  if (changed) {
    if (auto st = store->SaveLocked(); !st) return Fail(st.error());
  }
  return store;
}

Status Store::SaveLocked() {
  data_.schema_version = kSchemaVersion;

  std::string bytes;
  try {
    Json j = Json::object();
    j["schemaVersion"] = data_.schema_version;
    PutIfNotEmpty(j, "macDeviceId", data_.mac_device_id);
    PutIfNotEmpty(j, "defaultTerminalBundleId", data_.default_terminal_bundle_id);
    Json sessions = Json::array();
    for (const auto& s : data_.sessions) sessions.push_back(model::ToJson(DiskForm(s)));
    j["sessions"] = std::move(sessions);
    bytes = DumpJsonIndented(j, 2) + "\n";
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()).Wrap("encode metadata"));
  }

  // The temporary lives beside the file so the rename stays within one file
  // system and is atomic.
  const std::string dir = DirName(path_);
  std::string tmp = JoinPath(dir, kTempPattern);
  int fd = mkostemps(tmp.data(), kTempSuffixLen, O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create metadata transaction", errno));

  // From here on a failure must not leave the temporary behind.
  auto abandon = [&](std::string_view step, Error cause) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(cause.Wrap(step));
  };

  if (fchmod(fd, 0600) != 0) return abandon("secure metadata transaction", ErrnoError(errno));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write metadata transaction", ErrnoError(errno));
    if (n == 0) return abandon("write metadata transaction", Error("short write"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (SyncFile(fd) != 0) return abandon("sync metadata transaction", ErrnoError(errno));
  int closed = close(fd);
  fd = -1;  // closed even when close reports an error
  if (closed != 0) return abandon("close metadata transaction", ErrnoError(errno));
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    return abandon("commit metadata transaction", ErrnoError(errno));
  }
  // Makes the rename itself durable. The new content is already in place, so
  // a failure here is not worth failing the operation for.
  SyncDirectory(dir);
  return {};
}

std::ptrdiff_t Store::FindLocked(const std::string& session_id) const {
  for (size_t i = 0; i < data_.sessions.size(); ++i) {
    if (data_.sessions[i].SessionID == session_id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

Result<TerminalSession> Store::CreateStarting(const std::string& terminal_bundle_id) {
  MutexLock lock(mu_);

  // Every stored record holds its number, ended ones included, so a new
  // session never takes the name of one still listed.
  std::set<uint64_t> used;
  for (const auto& s : data_.sessions) {
    if (uint64_t n = TerminalNumber(s.DisplayName); n > 0) used.insert(n);
  }
  uint64_t number = 1;
  while (used.contains(number)) ++number;

  auto id_bytes = Random(16);
  if (!id_bytes) return FailWrap("generate UUID", id_bytes.error());
  // Without a tmux name the session cannot be made; the caller gets the error
  // and nothing is stored.
  auto tmux_bytes = Random(16);
  if (!tmux_bytes) return FailWrap("secure random source failed", tmux_bytes.error());

  const int64_t now = NowMs();
  TerminalSession s;
  s.Version = 1;
  s.AgentID = kDefaultAgentID;
  s.LifecycleState = model::kLifecycleStarting;
  s.ActivityState = model::kActivityUnknown;
  s.ClientAttached = false;
  s.RemoteControlled = false;
  s.LastOutputSeq = 0;
  s.SessionID = FormatUUIDv4(std::move(*id_bytes));
  s.DisplayName = Sprintf("Terminal %llu", static_cast<unsigned long long>(number));
  s.MacDeviceID = data_.mac_device_id;
  s.TmuxSessionName = kTmuxNamePrefix + HexEncode(*tmux_bytes);
  s.TerminalBundleID = terminal_bundle_id;
  s.CreatedAtMs = now;
  s.UpdatedAtMs = now;

  data_.sessions.push_back(s);
  if (auto st = SaveLocked(); !st) {
    data_.sessions.pop_back();
    return Fail(st.error());
  }
  return s;
}

Status Store::Update(const TerminalSession& session) {
  MutexLock lock(mu_);
  std::ptrdiff_t i = FindLocked(session.SessionID);
  if (i < 0) return Fail(NotFoundError());
  data_.sessions[static_cast<size_t>(i)] = DiskForm(session);
  return SaveLocked();
}

Status Store::Delete(const std::string& session_id) {
  MutexLock lock(mu_);
  std::ptrdiff_t i = FindLocked(session_id);
  if (i < 0) return Fail(NotFoundError());
  data_.sessions.erase(data_.sessions.begin() + i);
  return SaveLocked();
}

Result<TerminalSession> Store::Get(const std::string& session_id) const {
  MutexLock lock(mu_);
  std::ptrdiff_t i = FindLocked(session_id);
  if (i < 0) return Fail(NotFoundError());
  return data_.sessions[static_cast<size_t>(i)];
}

std::vector<TerminalSession> Store::List() const {
  std::vector<TerminalSession> out;
  {
    MutexLock lock(mu_);
    out = data_.sessions;
  }
  std::stable_sort(out.begin(), out.end(), NewestFirst);
  return out;
}

Result<TerminalSession> Store::Rename(const std::string& session_id,
                                      const std::string& proposed_name, uint64_t expected_version) {
  MutexLock lock(mu_);
  auto name = model::NormalizeDisplayName(proposed_name);
  if (!name) return Fail(name.error());
  std::ptrdiff_t i = FindLocked(session_id);
  if (i < 0) return Fail(NotFoundError());
  TerminalSession& stored = data_.sessions[static_cast<size_t>(i)];
  if (expected_version != 0 && expected_version != stored.Version) {
    return Fail(model::VersionConflictError(stored));
  }
  TerminalSession previous = stored;
  stored.DisplayName = std::move(*name);
  stored.Version += 1;
  stored.UpdatedAtMs = NowMs();
  if (auto st = SaveLocked(); !st) {
    data_.sessions[static_cast<size_t>(i)] = std::move(previous);
    return Fail(st.error());
  }
  return data_.sessions[static_cast<size_t>(i)];
}

std::string Store::DefaultTerminal() const {
  MutexLock lock(mu_);
  return data_.default_terminal_bundle_id;
}

Status Store::SetDefaultTerminal(const std::string& bundle_id) {
  MutexLock lock(mu_);
  std::string previous = std::exchange(data_.default_terminal_bundle_id, bundle_id);
  if (auto st = SaveLocked(); !st) {
    data_.default_terminal_bundle_id = std::move(previous);
    return Fail(st.error());
  }
  return {};
}

std::string Store::MacDeviceID() const {
  MutexLock lock(mu_);
  return data_.mac_device_id;
}

}  // namespace tiderun::store
