/*
 * Sizes a run from environment variables, samples a process through /proc and prints the figures
 * as one line; the functions share no state.
 */
#include "e2e/soak/soak.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "testing/testing.h"

namespace tiderun::soak {

namespace {

bool SlowBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  const char* v = std::getenv("TIDERUN_SOAK_SLOW");
  // Unset, empty and exactly "0" mean off; any other text, even "false", means slow.
  return v != nullptr && *v != '\0' && std::string(v) != "0";
#endif
}

}  // namespace

int Knob(const char* name, int quick, int slow) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // "20" is taken, but "20s", "0" and "-3" fall through to the defaults.
    if (end != nullptr && *end == '\0' && n > 0) return static_cast<int>(n);
  }
  return SlowBuild() ? slow : quick;
}

ProcFigures ReadProc(pid_t pid) {
  ProcFigures out;
  out.fds = tiderun::testing::CountOpenFds(pid);
  out.threads = tiderun::testing::CountThreads(pid);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six-character label, and parsing stops at the unit: "VmRSS: 5120
    // kB" gives 5120. Without such a line rss_kb stays 0.
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return out;
}

void Report(const std::string& scenario, const std::vector<std::pair<std::string, std::string>>& figures) {
  std::string line = "[soak] " + scenario + ":";
  for (const auto& [k, v] : figures) line += " " + k + "=" + v;
  std::printf("%s\n", line.c_str());
  // Piped stdout is block-buffered, so without this a later crash could lose the line.
  std::fflush(stdout);
}

int64_t MsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace tiderun::soak
