// Helpers shared by the fuzz targets: a private scratch directory per
// process and a way to cut one input into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tiderun::fuzz {

// A directory made once per process under $TMPDIR (or /tmp) and removed at
// exit; targets that need files write them there.
const std::string& ScratchDir();

// Writes `bytes` to `path`, replacing it. Aborts on failure: a target that
// cannot set up its input has nothing to test.
void WriteFileOrDie(const std::string& path, std::string_view bytes);

// Cuts `data` at every occurrence of `separator` (at most `max_fields`
// fields; the last keeps the rest).
std::vector<std::string_view> Fields(std::string_view data, char separator, size_t max_fields);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tiderun::fuzz
