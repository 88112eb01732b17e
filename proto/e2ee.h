// End-to-end sealing of terminal traffic between the host and a paired phone.
//
// Every paired device that supports encryption shares a 32-byte root key with
// the host, agreed when it was paired. From it both sides derive per-purpose
// keys with HKDF-SHA-256, and seal with AES-256-GCM under a fresh random
// 12-byte nonce. The associated data names what a sealed blob is (label,
// session id, sequence number), so a blob moved to another event type, session
// or sequence fails to open.
//
// Sealed form: nonce (12 bytes) || ciphertext || tag (16 bytes), 28 bytes
// longer than the plain text. The phone's side must match this exactly.
//
// All functions are stateless and safe from any thread; every cryptographic
// step is OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::e2ee {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

// The value of an `enc` member that marks sealed bytes.
inline constexpr char kVersion[] = "v1";
// The prefix of every derivation's info text.
inline constexpr char kInfoPrefix[] = "tiderun-e2ee-v1|";
// The label of a device's terminal key.
inline constexpr char kTerminalLabel[] = "terminal";

// Error texts.
inline constexpr char kRootKeyLength[] = "e2ee: root key must be 32 bytes";
inline constexpr char kKeyLength[] = "e2ee: key must be 32 bytes";
inline constexpr char kShortPayload[] = "e2ee: payload shorter than a nonce";
inline constexpr char kAuthFailed[] = "e2ee: message authentication failed";
inline constexpr char kKeyText[] = "e2ee: key text is not unpadded url-safe base64";

// 32 bytes from the secure random source.
[[nodiscard]] Result<std::string> GenerateKey();

// HKDF-SHA-256 of the root key with no salt and the info text
// "tiderun-e2ee-v1|" + label + "|" + id, 32 bytes long.
[[nodiscard]] Result<std::string> DeriveKey(std::string_view root_key, std::string_view label,
                                            std::string_view id);

// The terminal key of a device: DeriveKey(root, "terminal", device id).
[[nodiscard]] Result<std::string> TerminalKey(std::string_view root_key,
                                              std::string_view device_id);

// Plain HKDF-SHA-256 (RFC 5869); an empty salt means HashLen zero bytes.
[[nodiscard]] Result<std::string> Hkdf(std::string_view salt, std::string_view ikm,
                                       std::string_view info, size_t length);

// A root key's text form: url-safe base64 without padding (43 characters).
std::string EncodeKey(std::string_view key);
// The 32-byte key of a text form; anything else fails (kKeyText, kKeyLength).
[[nodiscard]] Result<std::string> DecodeKey(std::string_view text);

// The associated data of a sealed blob: label + "|" + session id + "|" +
// sequence in decimal.
std::string AssociatedData(std::string_view label, std::string_view session_id,
                           uint64_t sequence);

// Seals under a fresh random nonce.
[[nodiscard]] Result<std::string> Seal(std::string_view key, std::string_view plain,
                                       std::string_view associated_data);
// Opens sealed bytes; tampering, a wrong key or other associated data fail
// with kAuthFailed.
[[nodiscard]] Result<std::string> Open(std::string_view key, std::string_view sealed,
                                       std::string_view associated_data);

// Seals under the given nonce. Only for known-answer tests and benchmarks:
// reusing a nonce with one key breaks the cipher.
[[nodiscard]] Result<std::string> SealWithNonceForTesting(std::string_view key,
                                                          std::string_view nonce,
                                                          std::string_view plain,
                                                          std::string_view associated_data);

}  // namespace tiderun::e2ee
