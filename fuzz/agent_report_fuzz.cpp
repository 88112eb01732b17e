// Agent hook payloads: base64 text whose JSON the hook script passes on.
#include "fuzz/fuzz_support.h"
#include "host/agents/reports.h"
#include "base/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tiderun::fuzz::AsText(data, size);
  (void)tiderun::agents::DecodeAgentReport(text);
  // The same bytes as the JSON inside the payload, so the fuzzer does not have
  // to discover base64 to reach the JSON decoding.
  (void)tiderun::agents::DecodeAgentReport(tiderun::Base64Encode(text));
  return 0;
}
