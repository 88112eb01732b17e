// Native terminal packets as a viewer takes them apart: whatever arrives in
// a "terminal.output" event's data either parses or fails with an error, and
// a packet that parses is exactly the packet its parts build again.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "proto/native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  std::string_view text = fuzz::AsText(data, size);
  auto packet = proto::ParseNativePacket(text);
  if (!packet) return 0;
  Result<std::string> again =
      packet->kind == 'S'
          ? proto::NativeStart(packet->epoch, packet->nonce, packet->columns, packet->rows)
          : proto::NativeData(packet->epoch, packet->data);
  if (!again || *again != text) std::abort();
  return 0;
}
