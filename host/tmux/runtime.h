// Finding the tmux executable the daemon drives.
//
// Every managed session lives on a tmux server, so the daemon needs a tmux it
// can trust and that is new enough (3.0 or newer). Discovery runs once at
// start-up (and for `-runtime-info`); its result is fixed for the life of the
// process and reported in the host status. When nothing qualifies the daemon
// keeps running and the discovery error is what the user sees.
//
// Candidates, in order (the first usable one wins):
//   1. TIDERUN_TMUX when not empty                       source "environment"
//   2. /opt/homebrew/bin/tmux, /usr/local/bin/tmux,
//      /usr/bin/tmux                                     source "system"
//   3. tmux on the search path                           source "path"
//   4. the copy carried in the application bundle: with D the directory of
//      the daemon's executable, D/../Resources/tmux/tmux, then D/tmux
//                                                        source "bundled"
// TIDERUN_TMUX_BUNDLED_ONLY set to exactly "1" leaves only step 4.
//
// A candidate that is not an existing executable regular file is skipped
// without a word; every other refusal (a carried copy that fails its checks, a
// failing version probe, a version older than 3.0) is recorded and the failures
// make up the final error:
//   "没有兼容的 tmux 运行时: <path>: <reason>; <path>: <reason>"
// or, when no candidate even existed,
//   "未找到可用的 tmux；请提供已签名的内置运行时或受支持的系统 tmux".
//
// A carried copy is trusted only when a regular file "LICENSE" sits beside it
// and its signature verifies. On macOS that is `/usr/bin/codesign --verify
// --strict`. Elsewhere there is no platform signature, so the check is a
// SHA-256 checksum file beside the executable ("tmux.sha256", in the format
// sha256sum writes) whose digest must match the executable's bytes.
//
// Blocking: discovery runs on the calling thread and runs its probes one at a
// time, each limited to 3 seconds and by the caller's context (callers give it
// 5 seconds). Probes that would start after the context ended fail at once
// with the context's error, recorded like any other failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tiderun::tmux {

// The chosen tmux. A plain value.
struct Runtime {
  std::string Path;     // absolute, cleaned path of the executable
  std::string Version;  // trimmed output of `tmux -V`, e.g. "tmux 3.3a"
  std::string Source;   // "environment", "system", "path" or "bundled"
};

inline constexpr char kSourceEnvironment[] = "environment";
inline constexpr char kSourceSystem[] = "system";
inline constexpr char kSourcePath[] = "path";
inline constexpr char kSourceBundled[] = "bundled";

// Everything discovery reads from the outside world, so tests can drive it
// with fake executables. DiscoveryOptions::FromEnvironment() fills it the way
// the daemon runs.
struct DiscoveryOptions {
  std::string tmux_env;          // value of TIDERUN_TMUX ("" when unset)
  std::string bundled_only_env;  // value of TIDERUN_TMUX_BUNDLED_ONLY
  std::vector<std::string> system_paths = {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux",
                                           "/usr/bin/tmux"};
  // The search path to look tmux up on; nothing means no search-path candidate.
  std::optional<std::string> search_path;
  // Directory holding the daemon's own executable; empty when unknown (then
  // there is no carried-copy candidate).
  std::string executable_dir;
  // Runs the probes (and codesign on macOS); nullptr means the system runner.
  CommandRunner* runner = nullptr;

  // The daemon's real environment: the two variables, PATH, and the directory
  // of the running executable (/proc/self/exe on Linux, the loader's path on
  // macOS).
  static DiscoveryOptions FromEnvironment();
};

// Finds tmux in the daemon's real environment. Blocks for the probes.
[[nodiscard]] Result<Runtime> Discover(const Context& ctx);
// The same search over the given options.
[[nodiscard]] Result<Runtime> Discover(const Context& ctx, const DiscoveryOptions& options);

// Checks that the carried copy at `path` (absolute) can be trusted. Errors:
// "bundled tmux license file is missing",
// "bundled tmux signature verification failed: <tool output or reason>".
[[nodiscard]] Status VerifyBundledRuntime(const Context& ctx, CommandRunner& runner,
                                          const std::string& path);

// Runs `path -V` (3-second limit) and returns its trimmed output when it holds
// a tmux version. Errors: "version probe failed: <cause>",
// "unrecognized version output \"...\"".
[[nodiscard]] Result<std::string> ProbeVersion(const Context& ctx, CommandRunner& runner,
                                               const std::string& path);

// Whether a version text names tmux 3.0 or newer ("tmux 3.3a" yes, "tmux 2.9"
// no, "tmux next-3.4" is not a version text at all).
bool CompatibleVersion(std::string_view version);

}  // namespace tiderun::tmux
