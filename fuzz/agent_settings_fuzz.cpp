// The agents' hook settings files: whatever the user's file holds, enabling
// and disabling our entries either works or fails with an error, never
// crashes, and disabling gives back a file that reads again.
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "host/agents/hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  static const agents::Manager manager{
      .SettingsPath = fuzz::ScratchDir() + "/settings.json",
      .ScriptPath = fuzz::ScratchDir() + "/hooks/claude-hook.sh",
      .Script = "#!/bin/sh\nexit 0\n",
      .AgentArgument = "claude",
  };
  unlink(manager.BackupPath().c_str());
  fuzz::WriteFileOrDie(manager.SettingsPath, fuzz::AsText(data, size));
  (void)manager.Status();
  if (manager.Enable()) {
    auto on = manager.Status();
    if (!on || !*on) std::abort();
    if (manager.Disable()) {
      auto off = manager.Status();
      if (!off || *off) std::abort();
    }
  }
  return 0;
}
