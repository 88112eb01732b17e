// The pairing QR payload as a device reads it.
#include "device/payload.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tiderun::device::ParsePairingPayload(tiderun::fuzz::AsText(data, size));
  return 0;
}
