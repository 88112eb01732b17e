// tmux control-mode lines: the %output classifier and both unescapers.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "host/tmux/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = tiderun::fuzz::AsText(data, size);
  auto parsed = tiderun::tmux::ParseOutputLine(line);
  auto strict = tiderun::tmux::UnescapeOutput(line);
  std::string lenient = tiderun::tmux::UnescapeCommandOutput(line);
  // Unescaping never grows the text, and where the strict decoder succeeds
  // the lenient one agrees with it.
  if (lenient.size() > line.size()) std::abort();
  if (strict && *strict != lenient) std::abort();
  if (parsed && parsed->is_output && parsed->data.size() > line.size()) std::abort();
  return 0;
}
