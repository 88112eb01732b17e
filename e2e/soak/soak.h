// Soak and fault runs against the real daemon, relay and devices: shared
// knobs, process figures and the report lines scripts/soak.sh collects.
//
// Every count and duration comes from the environment, so `ctest` runs a
// small quick version of each scenario and scripts/soak.sh the full one.
// Under ASan (or when TIDERUN_SOAK_SLOW is set) the quick defaults shrink
// further; an explicit variable always wins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tiderun::soak {

// The integer in `name`, else `quick` (or `slow` on a sanitizer build or
// with TIDERUN_SOAK_SLOW set).
int Knob(const char* name, int quick, int slow);

// What /proc says about a process.
struct ProcFigures {
  int fds = 0;
  int threads = 0;
  int64_t rss_kb = 0;
};
ProcFigures ReadProc(pid_t pid);

// One report line on standard output, "[soak] <scenario>: k=v k=v", which
// scripts/soak.sh prints as the run's figures.
void Report(const std::string& scenario, const std::vector<std::pair<std::string, std::string>>& figures);

// Milliseconds since `since` on the steady clock.
int64_t MsSince(std::chrono::steady_clock::time_point since);

}  // namespace tiderun::soak
