#include "host/tmux/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "host/tmux/text.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <openssl/evp.h>
#endif

namespace tiderun::tmux {
namespace {

using namespace std::chrono_literals;

// Each probe (and the signature check) gets at most this long, within the
// caller's own deadline.
constexpr auto kProbeLimit = 3s;

// "tmux 3.3a", "tmux 3.0": white space, then major.minor and an optional
// letter. A development build ("tmux next-3.4") does not match.
const std::regex& VersionPattern() {
  static const std::regex pattern(R"(tmux\s+([0-9]+)\.([0-9]+)([a-z]?))");
  return pattern;
}
// Compile at start-up rather than inside the first (deadline-bound) probe.
[[maybe_unused]] const std::regex& kCompileAtStart = VersionPattern();

struct Outcome {
  std::string out;
  std::optional<Error> error;  // nothing when the command exited 0
};

// Runs `command` limited to `limit` and to `ctx`. A run that never starts
// because the time is already up fails with the context's own error, as does
// one killed when the time ran out.
Outcome RunLimited(const Context& ctx, CommandRunner& runner, const Command& command,
                   Context::Clock::duration limit) {
  Context limited = ctx.WithTimeout(limit);
  if (limited.Done()) return {"", limited.Err()};
  auto run = runner.Run(limited, command);
  if (!run) return {"", run.error()};
  if (run->Success()) return {std::move(run->out), std::nullopt};
  if (run->timed_out && limited.Done()) return {std::move(run->out), limited.Err()};
  return {std::move(run->out), Error(run->Describe())};
}

bool IsRegularFile(const std::string& path, bool need_exec) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !need_exec || (st.st_mode & 0111) != 0;
}

#ifndef __APPLE__
// The checksum file's digest: its first word, 64 hexadecimal digits.
std::optional<std::string> ParseChecksum(std::string_view text) {
  text = TrimSpace(text);
  std::string_view word = text.substr(0, text.find_first_of(" \t\r\n"));
  if (word.size() != 64) return std::nullopt;
  std::string lower;
  for (char c : word) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    lower.push_back(c);
  }
  return lower;
}

std::optional<std::string> Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Without a platform code signature, the carried copy ships with
// "<name>.sha256" beside it; the copy is trusted when its bytes match. The
// reason texts stand where codesign's own output would.
std::optional<std::string> VerifyChecksum(const Context& ctx, const std::string& path) {
  Context limited = ctx.WithTimeout(kProbeLimit);
  if (limited.Done()) return limited.Err().text();
  std::string sum_path = path + ".sha256";
  auto sum_text = ReadFile(sum_path);
  if (!sum_text) return "read checksum file " + BaseName(sum_path) + ": " + sum_text.error().text();
  auto want = ParseChecksum(*sum_text);
  if (!want) return "malformed checksum file " + BaseName(sum_path);
  auto data = ReadFile(path);
  if (!data) return "read executable: " + data.error().text();
  auto have = Sha256Hex(*data);
  if (!have) return "cannot compute SHA-256";
  if (*have != *want) return BaseName(path) + ": checksum mismatch";
  return std::nullopt;
}
#endif

std::string ExecutableDir() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  std::string path(buf.c_str());
#else
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  std::string path = buf.substr(0, static_cast<size_t>(n));
#endif
  if (path.empty()) return "";
  if (path[0] != '/') {
    if (StartsWith(path, "./")) path.erase(0, 2);
    auto abs = AbsPath(path);
    if (!abs) return "";
    path = *abs;
  }
  return DirName(path);
}

struct Candidate {
  std::string path;
  const char* source;
};

}  // namespace

DiscoveryOptions DiscoveryOptions::FromEnvironment() {
  DiscoveryOptions options;
  if (const char* v = getenv("TIDERUN_TMUX")) options.tmux_env = v;
  if (const char* v = getenv("TIDERUN_TMUX_BUNDLED_ONLY")) options.bundled_only_env = v;
  const char* path = getenv("PATH");
  options.search_path = path ? path : "";
  options.executable_dir = ExecutableDir();
  return options;
}

bool CompatibleVersion(std::string_view version) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(version.begin(), version.end(), m, VersionPattern())) return false;
  int major = 0;
  std::string_view digits(&*m[1].first, static_cast<size_t>(m[1].length()));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
  // A major number too large for an int is certainly newer than 3.
  if (ec == std::errc::result_out_of_range) return true;
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return major >= 3;
}

Result<std::string> ProbeVersion(const Context& ctx, CommandRunner& runner,
                                 const std::string& path) {
  Command command{.path = path, .args = {"-V"}, .combine_output = true};
  Outcome probe = RunLimited(ctx, runner, command, kProbeLimit);
  if (probe.error) return FailWrap("version probe failed", *probe.error);
  std::string text(TrimSpace(probe.out));
  if (!std::regex_search(text, VersionPattern())) {
    return Fail("unrecognized version output " + QuoteText(text));
  }
  return text;
}

Status VerifyBundledRuntime(const Context& ctx, CommandRunner& runner, const std::string& path) {
  if (!IsRegularFile(JoinPath(DirName(path), "LICENSE"), false)) {
    return Fail("bundled tmux license file is missing");
  }
#ifdef __APPLE__
  Command command{
      .path = "/usr/bin/codesign", .args = {"--verify", "--strict", path}, .combine_output = true};
  Outcome check = RunLimited(ctx, runner, command, kProbeLimit);
  if (!check.error) return {};
  std::string detail(TrimSpace(check.out));
  if (detail.empty()) detail = check.error->text();
  return Fail("bundled tmux signature verification failed: " + detail);
#else
  (void)runner;
  if (auto reason = VerifyChecksum(ctx, path)) {
    return Fail("bundled tmux signature verification failed: " + *reason);
  }
  return {};
#endif
}

Result<Runtime> Discover(const Context& ctx) {
  return Discover(ctx, DiscoveryOptions::FromEnvironment());
}

Result<Runtime> Discover(const Context& ctx, const DiscoveryOptions& options) {
  SystemRunner system_runner;
  CommandRunner& runner = options.runner ? *options.runner : system_runner;
  const bool bundled_only = options.bundled_only_env == "1";

  std::vector<Candidate> candidates;
  if (!bundled_only) {
    if (!options.tmux_env.empty()) candidates.push_back({options.tmux_env, kSourceEnvironment});
    for (const auto& p : options.system_paths) candidates.push_back({p, kSourceSystem});
    if (options.search_path) {
      if (auto found = LookPath("tmux", *options.search_path)) {
        candidates.push_back({*found, kSourcePath});
      }
    }
  }
  if (!options.executable_dir.empty()) {
    // Inside the application bundle the daemon lives in Contents/Helpers and
    // the carried tmux in Contents/Resources/tmux; beside the executable is
    // the layout of a plain install.
    candidates.push_back(
        {JoinPath(JoinPath(options.executable_dir, ".."), "Resources/tmux/tmux"), kSourceBundled});
    candidates.push_back({JoinPath(options.executable_dir, "tmux"), kSourceBundled});
  }

  std::set<std::string> tried;
  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    auto abs = AbsPath(candidate.path);
    if (!abs) continue;
    const std::string& path = *abs;
    if (!tried.insert(path).second) continue;
    if (!IsRegularFile(path, true)) continue;
    if (candidate.source == std::string_view(kSourceBundled)) {
      if (auto verified = VerifyBundledRuntime(ctx, runner, path); !verified) {
        failures.push_back(path + ": " + verified.error().text());
        continue;
      }
    }
    auto version = ProbeVersion(ctx, runner, path);
    if (!version) {
      failures.push_back(path + ": " + version.error().text());
      continue;
    }
    if (CompatibleVersion(*version)) return Runtime{path, *version, candidate.source};
    failures.push_back(path + ": " + *version + " is older than tmux 3.0");
  }

  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) {
      if (!joined.empty()) joined += "; ";
      joined += f;
    }
    return Fail("没有兼容的 tmux 运行时: " + joined);
  }
  return Fail("未找到可用的 tmux；请提供已签名的内置运行时或受支持的系统 tmux");
}

}  // namespace tiderun::tmux
