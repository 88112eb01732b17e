// The metadata loader: metadata.json as found on disk, and pairing-keys.json.
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "host/remote/pairkey.h"
#include "host/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  static const std::string metadata = fuzz::ScratchDir() + "/metadata.json";
  static const std::string keys = fuzz::ScratchDir() + "/pairing-keys.json";
  std::string_view text = fuzz::AsText(data, size);
  fuzz::WriteFileOrDie(metadata, text);
  auto opened = store::Store::Open(
      metadata, {.now_ms = [] { return int64_t{1700000000000}; },
                 .random_bytes = [](size_t n) -> Result<std::string> { return std::string(n, 'r'); }});
  if (opened) {
    // A store that loaded must load again from what it saved.
    opened->reset();
    if (!store::Store::Open(metadata)) abort();
  }
  fuzz::WriteFileOrDie(keys, text);
  (void)remote::PairKeyStore::Open(keys);
  return 0;
}
