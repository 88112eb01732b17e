/*
 * Wraps OpenSSL's one-shot Ed25519 calls over raw byte strings and builds the text a device signs
 * for an approval. Deriving a public key and signing both load the seed through one helper, so a
 * seed of the wrong length fails with the same error in both. Verification answers a plain bool,
 * in which bad lengths, load failures and mismatches all come out as false. OpenSSL objects sit in
 * unique_ptr wrappers, so the early returns need no cleanup code.
 */
#include "proto/ed25519.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tiderun::e2ee {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The length is checked before OpenSSL sees the seed, so that a wrong size yields the fixed text
// kEd25519KeyLength and not the general load error.
Result<Pkey> PrivateKey(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) return Fail(kEd25519KeyLength);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return Fail("ed25519: could not load the private key");
  return key;
}

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  if (message.size() > static_cast<size_t>(INT_MAX)) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key),
                                       public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument has to stay null; naming a digest makes
  // the init fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match. OpenSSL returns 0 for a mismatch and may return a negative value for
  // other errors, so testing for non-zero would accept an error.
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

Result<std::string> Ed25519GenerateSeed() {
  std::string seed(kEd25519KeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) !=
      1) {
    return Fail("ed25519: random source failed");
  }
  return seed;
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  auto key = PrivateKey(seed);
  if (!key) return Fail(key.error());
  std::string out(kEd25519KeySize, '\0');
  // Passed in as the room in `out` and overwritten with the bytes written, hence the comparison
  // afterwards.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &len) != 1 ||
      len != kEd25519KeySize) {
    return Fail("ed25519: could not derive the public key");
  }
  return out;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = PrivateKey(seed);
  if (!key) return Fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  std::string out(kEd25519SignatureSize, '\0');
  size_t len = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     Bytes(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail("ed25519: signing failed");
  }
  return out;
}

std::string ApprovalMessage(std::string_view request_id, std::string_view nonce,
                            std::string_view decision, int64_t expires_at_ms,
                            std::string_view device_id) {
  // Signer and verifier must build this text byte for byte alike, so changing the order, a
  // separator or the prefix invalidates signatures made over the old form.
  std::string out = "tiderun-approval-v1|";
  out.append(request_id).append("|").append(nonce).append("|").append(decision).append("|");
  out.append(std::to_string(expires_at_ms)).append("|").append(device_id);
  return out;
}

}  // namespace tiderun::e2ee
