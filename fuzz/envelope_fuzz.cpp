// Relay envelopes as they arrive on the WebSocket, and base64 fields. The
// decoders are the JSON parser followed by each envelope's reader; the text
// is parsed once and handed to all three readers.
#include "fuzz/fuzz_support.h"
#include "base/json.h"
#include "base/codec.h"
#include "proto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tiderun::fuzz::AsText(data, size);
  if (auto parsed = tiderun::ParseJson(text)) {
    (void)tiderun::proto::RequestFromJson(*parsed);
    (void)tiderun::proto::ResponseFromJson(*parsed);
    (void)tiderun::proto::EventFromJson(*parsed);
  }
  (void)tiderun::Base64Decode(text);
  return 0;
}
