// Cost of one tmux command round trip through the command client (spawn,
// connect to the private server, run has-session, exit) beside spawning
// /bin/true through the same child-process runner, measured interleaved in
// the same run. The ratio shows what tmux itself adds on top of starting a
// process: every session operation, input chunk and scroll pays one of these.
//
// Usage: tmux_bench [iterations]   (default: 500)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "host/tmux/client.h"

namespace {


using tiderun::bench::Figures;
using tiderun::bench::MeasureInterleaved;

}  // namespace

int main(int argc, char** argv) {
  using namespace tiderun;
  int iterations = argc > 1 ? std::atoi(argv[1]) : 500;
  if (iterations < 10) iterations = 10;

  // A private server under temporary directories; the user's own tmux server
  // and configuration are never touched.
  TempDir dir;
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  auto tmux_path = LookPath("tmux");
  if (!tmux_path) {
    std::fprintf(stderr, "tmux not found on PATH\n");
    return 1;
  }
  SystemRunner runner;
  tmux::Client client{*tmux_path, dir.Join("tmux/tiderun.sock"), &runner};
  const Context ctx = Context::Background();
  if (auto created = client.NewDetachedAt(ctx, "tr_bench", "/bin/sh", dir.path()); !created) {
    std::fprintf(stderr, "create session: %s\n", created.error().text().c_str());
    return 1;
  }

  const Command true_command{.path = "/bin/true"};
  // Warm up both paths (page cache, the server's first client).
  for (int i = 0; i < 20; ++i) {
    (void)client.HasSession(ctx, "tr_bench");
    (void)runner.Run(ctx, true_command);
  }
  auto figures = MeasureInterleaved(iterations, {
                                                    [&](int) {
                                                      auto r = runner.Run(ctx, true_command);
                                                      return r && r->Success();
                                                    },
                                                    [&](int) {
                                                      auto has = client.HasSession(ctx, "tr_bench");
                                                      return has && *has;
                                                    },
                                                });
  (void)client.Run(ctx, {"kill-server"});

  std::printf("tmux command round trip, %d iterations each (interleaved), %s\n", iterations,
              tmux_path->c_str());
  std::printf("  %-34s median %8.1f us   p99 %8.1f us\n", "spawn /bin/true (baseline)",
              figures[0].median_us, figures[0].p99_us);
  std::printf("  %-34s median %8.1f us   p99 %8.1f us\n", "tmux has-session via Client",
              figures[1].median_us, figures[1].p99_us);
  std::printf("  ratio has-session / true:          median %8.2fx   p99 %8.2fx\n",
              figures[1].median_us / figures[0].median_us, figures[1].p99_us / figures[0].p99_us);
  return 0;
}
