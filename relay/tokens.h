// Secrets of the relay: host tokens, device tokens and claim secrets.
//
// A token is "<kind>.<id>.<secret>": the id (16 hexadecimal digits) finds the
// record, the secret (32 random bytes, URL-safe base64 without padding) proves
// possession. Only the SHA-256 of the secret is stored, and it is compared in
// constant time, so neither a database dump nor response timing gives a token
// away. Claim secrets are bare secrets: the offer id in the pairing payload
// already finds the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"

namespace tiderun::relay {

// The parts of a token text.
struct TokenParts {
  std::string id;
  std::string secret;
};

// A new token of `kind` ("trh" for hosts, "trd" for devices).
struct NewToken {
  std::string text;  // shown once, never stored
  std::string id;
  std::string secret_hash;  // SHA-256 of the secret, 32 bytes
};
[[nodiscard]] Result<NewToken> MakeToken(std::string_view kind);

// Splits "<kind>.<id>.<secret>"; nothing when the text is not of that shape.
std::optional<TokenParts> ParseToken(std::string_view text, std::string_view kind);

// 32 random bytes as URL-safe base64 without padding (43 characters).
[[nodiscard]] Result<std::string> RandomSecret();

// True when SHA-256(secret) equals `stored_hash`, compared in constant time.
bool SecretMatches(std::string_view secret, std::string_view stored_hash);

// The claim's key fingerprint: the first 8 bytes of SHA-256 of the raw key as
// four groups of four lower-case hexadecimal digits ("1a2b-3c4d-5e6f-7a8b").
std::string PublicKeyFingerprint(std::string_view raw_key);

// The bearer token of an `Authorization` header value ("Bearer X"), or empty.
std::string BearerToken(std::string_view header);

}  // namespace tiderun::relay
