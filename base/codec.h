// Byte codings shared by the wire formats, all from OpenSSL: standard base64
// with padding and SHA-1.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun {

std::string Base64Encode(std::string_view bytes);
// Strict standard base64 with padding; white space and other alphabets fail
// with "illegal base64 data".
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// The 20-byte SHA-1 digest.
std::string Sha1(std::string_view bytes);

}  // namespace tiderun
