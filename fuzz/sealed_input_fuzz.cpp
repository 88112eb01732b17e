// Sealed terminal input from a phone: the "enc" marker and the base64 text
// of the sealed bytes, opened with the device's key. Input: enc, NUL, data.
// A second pass opens the raw input as sealed bytes under a fixed key, so
// the fuzzer reaches the cipher's framing without learning base64.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "host/remote/pairkey.h"
#include "host/remote/sealing.h"
#include "proto/e2ee.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  static remote::Sealing* sealing = [] {
    auto store = remote::PairKeyStore::Open("");
    if (!store || !(*store)->NewOfferKey("offer") || !(*store)->BindDevice("offer", "device")) {
      std::abort();
    }
    return new remote::Sealing(*store);
  }();
  static const std::string fixed_key(32, '\x42');
  std::string_view text = fuzz::AsText(data, size);
  auto f = fuzz::Fields(text, '\0', 2);
  f.resize(2);
  auto opened = sealing->OpenTerminalInput("device", "session", f[0], f[1]);
  if (opened && f[0] != "v1") std::abort();  // a device with a key must seal
  (void)sealing->OpenTerminalInput("unpaired", "session", f[0], f[1]);
  (void)e2ee::Open(fixed_key, text, "terminal.input");
  return 0;
}
