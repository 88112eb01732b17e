/*
 * Makes, parses and checks the relay's secrets. MakeToken hands out the full text together with
 * the hash to keep; later ParseToken splits a presented text into the id for the lookup and the
 * secret, which SecretMatches checks against that hash.
 */
#include "relay/tokens.h"

#include <openssl/crypto.h>

#include "base/ids.h"
#include "base/strings.h"

namespace tiderun::relay {

Result<std::string> RandomSecret() {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return Base64UrlEncode(*bytes);
}

Result<NewToken> MakeToken(std::string_view kind) {
  // Eight bytes give the 16 digits ParseToken insists on.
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
  // Also rejects a missing dot, as npos is not 16. Later dots stay in the secret.
  if (dot != 16) return std::nullopt;
  TokenParts parts{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
  for (char c : parts.id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (parts.secret.empty()) return std::nullopt;
  return parts;
}

bool SecretMatches(std::string_view secret, std::string_view stored_hash) {
  std::string hash = Sha256(secret);
  // CRYPTO_memcmp reads hash.size() bytes from both sides, so a shorter stored hash must be
  // refused first.
  if (stored_hash.size() != hash.size()) return false;
  return CRYPTO_memcmp(hash.data(), stored_hash.data(), hash.size()) == 0;
}

std::string PublicKeyFingerprint(std::string_view raw_key) {
  std::string hex = HexEncode(Sha256(raw_key).substr(0, 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::string BearerToken(std::string_view header) {
  header = TrimSpace(header);
  // Seven is the length of "Bearer " with its space; a bare "Bearer" is trimmed to six and gives
  // an empty result.
  if (header.size() < 7 || !EqualFold(header.substr(0, 7), "Bearer ")) return "";
  return std::string(TrimSpace(header.substr(7)));
}

}  // namespace tiderun::relay
