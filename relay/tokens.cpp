#include "relay/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/ids.h"
#include "base/strings.h"

namespace tiderun::relay {

Result<std::string> RandomSecret() {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return Base64UrlEncode(*bytes);
}

Result<NewToken> MakeToken(std::string_view kind) {
  auto id = RandomHex(8);
  if (!id) return Fail(id.error());
  auto secret = RandomSecret();
  if (!secret) return Fail(secret.error());
  NewToken token;
  token.id = *id;
  token.text = std::string(kind) + "." + *id + "." + *secret;
  token.secret_hash = Sha256(*secret);
  return token;
}

std::optional<TokenParts> ParseToken(std::string_view text, std::string_view kind) {
  text = TrimSpace(text);
  if (text.size() > 256 || !StartsWith(text, kind)) return std::nullopt;
  text.remove_prefix(kind.size());
  if (text.empty() || text.front() != '.') return std::nullopt;
  text.remove_prefix(1);
  auto dot = text.find('.');
  if (dot != 16) return std::nullopt;
  TokenParts parts{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
  for (char c : parts.id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (parts.secret.empty()) return std::nullopt;
  return parts;
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool SecretMatches(std::string_view secret, std::string_view stored_hash) {
  std::string hash = Sha256(secret);
  if (stored_hash.size() != hash.size()) return false;
  return CRYPTO_memcmp(hash.data(), stored_hash.data(), hash.size()) == 0;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > (1u << 26)) return std::nullopt;
  if (text.empty()) return std::string();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      if (i + 2 == text.size() && text[i + 1] != '=') return std::nullopt;
    } else if (!alpha) {
      return std::nullopt;
    }
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  if (Base64Encode(out) != text) return std::nullopt;  // refuse non-canonical tails
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string PublicKeyFingerprint(std::string_view raw_key) {
  std::string hex = HexEncode(Sha256(raw_key).substr(0, 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::string BearerToken(std::string_view header) {
  header = TrimSpace(header);
  if (header.size() < 7 || !EqualFold(header.substr(0, 7), "Bearer ")) return "";
  return std::string(TrimSpace(header.substr(7)));
}

}  // namespace tiderun::relay
