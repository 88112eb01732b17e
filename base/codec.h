// Byte codings and digests used by every program, all from OpenSSL: standard
// base64 with padding (lenient and canonical decoding), URL-safe base64
// without padding, SHA-1 and SHA-256. Hexadecimal is HexEncode in strings.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun {

std::string Base64Encode(std::string_view bytes);
// Strict standard base64 with padding; white space and other alphabets fail
// with "illegal base64 data".
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// Base64Decode that also refuses an encoding that is not the canonical one of
// its bytes (non-zero bits in the last character before the padding), so one
// value has exactly one text. Same error text.
[[nodiscard]] Result<std::string> Base64DecodeCanonical(std::string_view text);

// URL-safe base64 without padding ("-" and "_" for "+" and "/").
std::string Base64UrlEncode(std::string_view bytes);

// The 20-byte SHA-1 digest.
std::string Sha1(std::string_view bytes);
// The 32-byte SHA-256 digest.
std::string Sha256(std::string_view bytes);

}  // namespace tiderun
