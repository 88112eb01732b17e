// Identifiers from the operating system's secure random source.
#pragma once

#include <string>

#include "base/error.h"

namespace tiderun {

// `n` bytes from the secure random source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);

// `n` random bytes as 2n lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> RandomHex(size_t n);

// A lower-case UUID version 4 text, "%08x-%04x-%04x-%04x-%012x".
[[nodiscard]] Result<std::string> NewUUID();

// Formats 16 bytes as a UUID version 4 (sets the version and variant bits).
std::string FormatUUIDv4(std::string bytes);

}  // namespace tiderun
