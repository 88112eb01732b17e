// Ed25519 signatures (RFC 8032) and the approval decision a device signs.
//
// Paired devices hold an Ed25519 key pair; the relay keeps each device's
// 32-byte public key. When the host asks a device to approve an agent's tool
// call, the device signs its decision and the host checks the signature with
// that key. Devices (and tests) sign with the helpers here; the host only
// verifies.
//
// Stateless, safe from any thread; every step is OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::e2ee {

inline constexpr size_t kEd25519KeySize = 32;        // public key and private seed
inline constexpr size_t kEd25519SignatureSize = 64;

// Error texts.
inline constexpr char kEd25519KeyLength[] = "ed25519: key must be 32 bytes";

// Whether `signature` is a valid signature of `message` under the 32-byte
// `public_key`. Keys or signatures of the wrong length are simply invalid.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// A fresh 32-byte private seed from the secure random source.
[[nodiscard]] Result<std::string> Ed25519GenerateSeed();
// The public key of a 32-byte private seed.
[[nodiscard]] Result<std::string> Ed25519PublicKey(std::string_view seed);
// The 64-byte signature of `message` with a 32-byte private seed.
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);

// The text a device signs to answer an approval request:
// "tiderun-approval-v1|<requestId>|<nonce>|<decision>|<expiresAtMs>|<deviceId>",
// the expiry in decimal exactly as the request's `expiresAtMs`.
std::string ApprovalMessage(std::string_view request_id, std::string_view nonce,
                            std::string_view decision, int64_t expires_at_ms,
                            std::string_view device_id);

}  // namespace tiderun::e2ee
