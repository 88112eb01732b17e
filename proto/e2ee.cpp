/*
 * Derives 32-byte keys with HKDF-SHA-256 and uses such keys to seal and open byte strings with
 * AES-256-GCM. A root key from GenerateKey or DecodeKey goes through DeriveKey or TerminalKey, and
 * the result is the key for Seal and Open; both ends must pass the same AssociatedData text. Seal
 * and the fixed-nonce variant share SealInto, which lays out the blob that Open takes apart by the
 * same offsets. The two fetched algorithm handles are the only state kept between calls, while
 * contexts are made anew for each call.
 */
#include "proto/e2ee.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tiderun::e2ee {
namespace {

// Frees the context on the early Fail returns of SealInto and Open as well as on success.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: an implicit fetch on every init would look the algorithm up
// again for each chunk.
const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A failed fetch is kept like a good one: later calls then get null too, which Hkdf turns into an
// error.
EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes int lengths.
bool FitsInt(std::string_view s) { return s.size() <= static_cast<size_t>(INT_MAX - 64); }

// The nonce length is a precondition that both callers settle: with any other length replace()
// would resize the buffer and shift the body offset.
Result<std::string> SealInto(std::string_view key, std::string_view nonce, std::string_view plain,
                             std::string_view ad) {
  if (key.size() != kKeySize) return Fail(kKeyLength);
  if (!FitsInt(plain) || !FitsInt(ad)) return Fail("e2ee: input too large");
  const EVP_CIPHER* cipher = Aes256Gcm();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx) return Fail("e2ee: cipher unavailable");

  // Full size up front, so the cipher writes in place: 5 plain bytes give 12 + 5 + 16 = 33, with
  // the body at offset 12 and the tag at 17.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  out.replace(0, kNonceSize, nonce);
  unsigned char* body = Bytes(out) + kNonceSize;
  int len = 0;
  // GCM needs this order: key and nonce, associated data, then text. A null output marks the input
  // as associated data. The last update overwrites len, which then holds the body length.
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(out), nullptr) != 1 ||
      (!ad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(ad), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) !=
          1) {
    return Fail("e2ee: seal failed");
  }
  int tail = 0;
  // The tag exists only after the final call, so the order inside this condition matters. GCM adds
  // no padding, so the tag goes directly behind the body.
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plain.size()) != 1) {
    return Fail("e2ee: seal failed");
  }
  return out;
}

}  // namespace

Result<std::string> GenerateKey() {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(Bytes(key), static_cast<int>(key.size())) != 1) {
    return Fail("e2ee: secure random source failed");
  }
  return key;
}

Result<std::string> Hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                         size_t length) {
  EVP_KDF* kdf = HkdfAlgorithm();
  if (kdf == nullptr) return Fail("e2ee: HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                 EVP_KDF_CTX_free);
  if (!ctx) return Fail("e2ee: HKDF unavailable");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end mark. Without a salt only four are filled, and
  // the end mark must follow the last one directly.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // Without a salt HKDF uses HashLen zero bytes, which is what an empty HMAC
  // key amounts to as well.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n++] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // The buffer size sets the output length. HKDF-SHA-256 can give at most 255 * 32 = 8160 bytes; a
  // longer request fails here.
  if (EVP_KDF_derive(ctx.get(), Bytes(out), out.size(), params) != 1) {
    return Fail("e2ee: key derivation failed");
  }
  return out;
}

// The root key length is checked here because Hkdf accepts key material of other sizes. Label
// "terminal" and id "d" give the info "tiderun-e2ee-v1|terminal|d".
Result<std::string> DeriveKey(std::string_view root_key, std::string_view label,
                              std::string_view id) {
  if (root_key.size() != kKeySize) return Fail(kRootKeyLength);
  std::string info = kInfoPrefix;
  info.append(label).append("|").append(id);
  return Hkdf("", root_key, info, kKeySize);
}

Result<std::string> TerminalKey(std::string_view root_key, std::string_view device_id) {
  return DeriveKey(root_key, kTerminalLabel, device_id);
}

std::string EncodeKey(std::string_view key) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For 32 bytes: a buffer
  // of 4 * 11 + 1 = 45, n = 44, and 43 characters once the single "=" is gone.
  std::string out(4 * ((key.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(Bytes(out), Bytes(key), static_cast<int>(key.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeKey(std::string_view text) {
  std::string standard(text);
  // Refuses "+", "/", "=" and white space before decoding, since the decoder itself would accept
  // the standard alphabet and trim spaces at the ends.
  for (char& c : standard) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!plain) {
      return Fail(kKeyText);
    }
  }
  // A last group of one character holds only 6 bits, less than a byte. So 45 characters are
  // refused, while 43 leave a group of 3 and get one "=".
  if (standard.size() % 4 == 1) return Fail(kKeyText);
  size_t pad = (4 - standard.size() % 4) % 4;
  standard.append(pad, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(Bytes(out), Bytes(standard), static_cast<int>(standard.size()));
  if (n < 0) return Fail(kKeyText);
  // The decoder counts padding as data: 44 characters give n = 33, and taking off pad = 1 leaves
  // 32. Empty text gets this far and fails on the length.
  out.resize(static_cast<size_t>(n) - pad);
  if (out.size() != kKeySize) return Fail(kKeyLength);
  return out;
}

std::string AssociatedData(std::string_view label, std::string_view session_id,
                           uint64_t sequence) {
  std::string ad(label);
  ad.append("|").append(session_id).append("|").append(std::to_string(sequence));
  return ad;
}

Result<std::string> Seal(std::string_view key, std::string_view plain,
                         std::string_view associated_data) {
  // Checked before random bytes are drawn; SealInto repeats the check for its other caller.
  if (key.size() != kKeySize) return Fail(kKeyLength);
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail("e2ee: secure random source failed");
  return SealInto(key, std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce), plain,
                  associated_data);
}

Result<std::string> SealWithNonceForTesting(std::string_view key, std::string_view nonce,
                                            std::string_view plain,
                                            std::string_view associated_data) {
  if (nonce.size() != kNonceSize) return Fail("e2ee: nonce must be 12 bytes");
  return SealInto(key, nonce, plain, associated_data);
}

Result<std::string> Open(std::string_view key, std::string_view sealed,
                         std::string_view associated_data) {
  if (key.size() != kKeySize) return Fail(kKeyLength);
  // Two errors for short input: 0 to 11 bytes cannot hold a nonce, 12 to 27 have one but no room
  // for a full tag. The second check also keeps the subtraction for the body length below from
  // wrapping.
  if (sealed.size() < kNonceSize) return Fail(kShortPayload);
  if (sealed.size() < kOverhead) return Fail(kAuthFailed);
  if (!FitsInt(sealed) || !FitsInt(associated_data)) return Fail("e2ee: input too large");
  const EVP_CIPHER* cipher = Aes256Gcm();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx) return Fail("e2ee: cipher unavailable");

  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kOverhead);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(nonce), nullptr) != 1 ||
      (!associated_data.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(associated_data),
                         static_cast<int>(associated_data.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(body), static_cast<int>(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return Fail(kAuthFailed);
  }
  int tail = 0;
  // The tag is compared only in this call. Until it succeeds, out holds unverified text, so a
  // failure must return the error and never the buffer.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + len, &tail) != 1) return Fail(kAuthFailed);
  return out;
}

}  // namespace tiderun::e2ee
