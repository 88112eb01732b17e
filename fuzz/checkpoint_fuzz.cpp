// Pane checkpoints: one probe line, and a whole capture reply.
#include "fuzz/fuzz_support.h"
#include "host/stream/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tiderun::fuzz::AsText(data, size);
  (void)tiderun::stream::ParseCheckpoint(text);
  (void)tiderun::stream::DecodeCheckpointCapture(text);
  return 0;
}
