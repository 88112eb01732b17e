/*
 * Picks the state directory from the environment, with the home directory as fallback, and
 * supplies the common tmux arguments. ResolveStateRoot chooses a candidate and passes it through
 * CleanAbsolute. The environment is read again on each call.
 */
#include "proto/state_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tiderun::proto {
namespace {

// Unset and empty variables both come back as "", so callers test for empty alone.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An empty result means failure, with the reason in `err`.
std::string CleanAbsolute(const std::string& path, std::string* err) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      *err = ec.message();
      return "";
    }
    p = cwd / p;
  }
  // Normalizing keeps a trailing slash: "/a/../b/" becomes "/b/", then "/b" after the loop. The
  // size test preserves the root "/".
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

std::expected<std::string, std::string> HomeDirectory() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A missing entry also returns 0, with `found` left null, so both are tested. The strings of
  // `pw` lie in `buf`, hence the copy returned.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::unexpected(std::string("$HOME is not defined"));
}

std::expected<std::string, StateRootError> ResolveStateRoot() {
  std::string root = Getenv("TIDERUN_STATE_ROOT");
  if (root.empty()) {
#ifdef __APPLE__
    auto home = HomeDirectory();
    if (!home) return std::unexpected(StateRootError{StateRootError::kNoHome, home.error()});
    root = *home + "/Library/Application Support/Tiderun";
#else
    std::string xdg = Getenv("XDG_STATE_HOME");
    if (!xdg.empty() && xdg[0] == '/') {
      root = xdg + "/Tiderun";
    } else {
      auto home = HomeDirectory();
      if (!home) return std::unexpected(StateRootError{StateRootError::kNoHome, home.error()});
      root = *home + "/.local/state/Tiderun";
    }
#endif
  }
  std::string err;
  std::string abs = CleanAbsolute(root, &err);
  if (abs.empty()) return std::unexpected(StateRootError{StateRootError::kNotAbsolute, err});
  return abs;
}

std::vector<std::string> TmuxServerArgs(const std::string& socket) {
  return {"-u", "-S", socket, "-f", "/dev/null"};
}

}  // namespace tiderun::proto
