// The daemon's relay settings as relay.env hands them over: URL, host token
// and public URL, one per line, through the environment.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/remote/supervisor.h"
#include "host/remote/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  auto f = fuzz::Fields(fuzz::AsText(data, size), '\n', 3);
  f.resize(3);
  // The environment cannot carry NUL bytes.
  auto env = [](const char* name, std::string_view value) {
    std::string v(value.substr(0, value.find('\0')));
    setenv(name, v.c_str(), 1);
  };
  env("TIDERUN_RELAY_URL", f[0]);
  env("TIDERUN_RELAY_HOST_TOKEN", f[1]);
  env("TIDERUN_RELAY_PUBLIC_URL", f[2]);
  auto from_env = remote::FromEnvironment();
  (void)remote::Validate(from_env.config);
  (void)remote::Validate({.URL = std::string(f[0]), .PublicURL = std::string(f[2]),
                          .Token = std::string(f[1])});
  (void)remote::CleanURL(std::string(f[0]));
  (void)remote::ParseURL(f[0]);
  return 0;
}
