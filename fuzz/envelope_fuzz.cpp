// Relay envelopes as they arrive on the WebSocket, and base64 fields.
#include "fuzz/fuzz_support.h"
#include "wire/codec.h"
#include "wire/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tiderun::fuzz::AsText(data, size);
  (void)tiderun::wire::DecodeRequest(text);
  (void)tiderun::wire::DecodeResponse(text);
  (void)tiderun::wire::DecodeEvent(text);
  (void)tiderun::wire::Base64Decode(text);
  return 0;
}
