// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace tiderun::bench {

struct Figures {
  double median_us;
  double p99_us;
};

inline Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  return {at(0.5), at(0.99)};
}

// Runs the operations in turn, one round each per iteration, so that drift in
// the load of the shared machine hits all of them alike. An operation that
// returns false ends the benchmark: its figures would mean nothing.
inline std::vector<Figures> MeasureInterleaved(int iterations,
                                               const std::vector<std::function<bool(int)>>& ops) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> us(ops.size());
  for (int i = 0; i < iterations; ++i) {
    for (size_t k = 0; k < ops.size(); ++k) {
      auto start = Clock::now();
      if (!ops[k](i)) {
        std::fprintf(stderr, "operation %zu failed\n", k);
        std::exit(1);
      }
      us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::vector<Figures> out;
  for (auto& samples : us) out.push_back(Summarise(std::move(samples)));
  return out;
}

}  // namespace tiderun::bench
