// The relay's routing scan of host messages against the full JSON decoder:
// both must accept exactly the same texts and read the same routing members,
// or a host message could be routed by members the decoder would not see.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "base/json.h"
#include "relay/envelope_scan.h"

namespace {

using tiderun::Json;
using tiderun::relay::EnvelopeMember;

// What the decoder reads for the member, in the scan's terms.
EnvelopeMember Decoded(const Json& object, std::string_view name) {
  EnvelopeMember m;
  const Json* member = tiderun::FindMember(object, name);
  if (member == nullptr) return m;
  if (member->is_string()) {
    m.kind = EnvelopeMember::kString;
    m.text = member->get<std::string>();
  } else {
    m.kind = member->is_null() ? EnvelopeMember::kNull : EnvelopeMember::kOther;
  }
  return m;
}

void Same(const EnvelopeMember& scanned, const EnvelopeMember& decoded) {
  if (scanned.kind != decoded.kind || scanned.text != decoded.text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tiderun::fuzz::AsText(data, size);
  auto head = tiderun::relay::ScanEnvelope(text);
  auto parsed = tiderun::ParseJson(text);
  bool object = parsed && parsed->is_object();
  if (head.has_value() != object) std::abort();
  if (!object) return 0;
  Same(head->request_id, Decoded(*parsed, "requestId"));
  Same(head->type, Decoded(*parsed, "type"));
  Same(head->device_id, Decoded(*parsed, "deviceId"));
  return 0;
}
