// Strict decoding of a phone's request parameters: any JSON value against a
// record with a member of every kind the handler decodes.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "base/json.h"
#include "host/handler/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  auto params = ParseJson(fuzz::AsText(data, size));
  if (!params) return 0;
  std::string session_id, input;
  handler::Bytes bytes{&input};
  int cols = 0;
  uint64_t sequence = 0;
  bool confirmed = false;
  auto st = handler::DecodeParams(*params, {{"sessionId", &session_id},
                                            {"data", bytes},
                                            {"cols", &cols},
                                            {"sequence", &sequence},
                                            {"confirmed", &confirmed}});
  if (!st && !st.error().text().starts_with("invalid params: ")) std::abort();
  return 0;
}
