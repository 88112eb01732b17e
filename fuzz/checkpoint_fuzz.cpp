// Pane checkpoints: one probe line, a whole capture reply (also the
// alternate screen's, with the screen beneath it), and pane output
// whose unfinished end a snapshot carries.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "host/stream/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tiderun::fuzz::AsText(data, size);
  (void)tiderun::stream::ParseCheckpoint(text);
  (void)tiderun::stream::DecodeCheckpointCapture(text);
  // The alternate screen's batch, with a nonce the input may well contain.
  if (auto alternate = tiderun::stream::DecodeAlternateCapture(text, "n")) {
    auto restored = tiderun::stream::RestoreAlternate(*alternate);
    if (restored.restored && alternate->checkpoint.alternate &&
        !restored.payload.ends_with(alternate->checkpoint.cursor_visible ? "\x1b[?25h" : "\x1b[?25l")) {
      abort();
    }
  }
  // The unfinished end is a suffix that never spans a whole character.
  size_t start = tiderun::stream::IncompleteTailStart(text);
  if (start > text.size()) abort();
  if (text.substr(start).find('\x1b') == std::string_view::npos && text.size() - start > 3) abort();
  return 0;
}
