/*
 * Finds, writes and reads a paired device's private JSON record, and makes and fingerprints its
 * Ed25519 key. A caller settles the directory with ConfigDir and hands it to SaveConfig and
 * LoadConfig, which have to agree on the JSON member names, so a change to one needs the same
 * change in the other. What a relay connection needs is then picked out with Credentials. Nothing
 * is kept between calls.
 */
#include "device/config.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/codec.h"

namespace tiderun::device {

// ca_file is not among these values, so code that connects has to pass it on separately, in its
// ClientOptions.
device::DeviceCredentials Config::Credentials() const {
  return device::DeviceCredentials{.relay = relay,
                                  .host_id = host_id,
                                  .device_id = device_id,
                                  .device_token = device_token,
                                  .permissions = permissions,
                                  .e2ee_key = e2ee_key};
}

bool Config::HasPermission(std::string_view permission) const {
  for (const auto& p : permissions) {
    if (p == permission) return true;
  }
  return false;
}

Result<std::string> ConfigDir(const std::string& explicit_dir) {
  // A directory named outright, here or in the variable below, is used itself, made absolute; only
  // the two fallbacks further down add a subdirectory.
  if (!explicit_dir.empty()) return AbsPath(explicit_dir);
  const char* env = std::getenv(kConfigEnv);
  if (env != nullptr && *env != '\0') return AbsPath(env);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over, not resolved: XDG_CONFIG_HOME "rel" with HOME "/tmp/h" gives
  // /tmp/h/.config/tiderun-remote.
  if (xdg != nullptr && xdg[0] == '/') return JoinPath(xdg, "tiderun-remote");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return JoinPath(home, ".config", "tiderun-remote");
  return Fail("no config directory: set HOME or XDG_CONFIG_HOME");
}

Status SaveConfig(const std::string& dir, const Config& config) {
  // Comes first so that the directory is already private when the secrets are written into it.
  if (auto s = SecureMkdirAll(dir); !s) return s;
  Json doc = Json::object();
  doc["relay"] = config.relay;
  PutIfNotEmpty(doc, "caFile", config.ca_file);
  doc["hostId"] = config.host_id;
  PutIfNotEmpty(doc, "hostName", config.host_name);
  doc["deviceId"] = config.device_id;
  doc["deviceName"] = config.device_name;
  doc["deviceToken"] = config.device_token;
  doc["permissions"] = config.permissions;
  PutIfNotEmpty(doc, "e2eeKey", config.e2ee_key);
  doc["privateKey"] = config.private_key;
  doc["publicKey"] = config.public_key;
  doc["pairedAtMs"] = config.paired_at_ms;
  std::string path = JoinPath(dir, kConfigFileName);
  if (auto s = WriteFileAtomic(path, DumpJsonIndented(doc, 2) + "\n", 0600); !s) {
    return Fail(s.error().Wrap("write " + path));
  }
  return {};
}

Result<Config> LoadConfig(const std::string& dir) {
  std::string path = JoinPath(dir, kConfigFileName);
  auto text = ReadFile(path, /*follow_links=*/false);
  if (!text) {
    // Only an absent file means "not paired"; other failures, such as a link in the file's place,
    // keep their cause.
    if (text.error().sys_errno() == ENOENT) return Fail(kNotPaired);
    return Fail(text.error().Wrap("read " + path));
  }
  auto doc = ParseJson(*text);
  if (!doc) return Fail(doc.error().Wrap("read " + path));
  Config c;
  JsonReader r(*doc);
  r.String("relay", c.relay)
      .String("caFile", c.ca_file)
      .String("hostId", c.host_id)
      .String("hostName", c.host_name)
      .String("deviceId", c.device_id)
      .String("deviceName", c.device_name)
      .String("deviceToken", c.device_token)
      .StringList("permissions", c.permissions)
      .String("e2eeKey", c.e2ee_key)
      .String("privateKey", c.private_key)
      .String("publicKey", c.public_key)
      .Int64("pairedAtMs", c.paired_at_ms);
  if (!r.ok()) return Fail(r.status().error().Wrap("read " + path));
  // An absent member passes the reader and leaves its field empty, so this one check catches both
  // absent and empty values.
  if (c.relay.empty() || c.device_id.empty() || c.device_token.empty()) {
    return Fail("read " + path + ": relay, deviceId and deviceToken are required");
  }
  return c;
}

Result<KeyPair> GenerateKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  if (!key) return Fail("generate Ed25519 key: OpenSSL refused");
  unsigned char priv[32], pub[32];
  size_t priv_len = sizeof priv, pub_len = sizeof pub;
  // The lengths go in as buffer sizes and come back as bytes written; both must be the 32 bytes of
  // a raw Ed25519 key.
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) != 1 || priv_len != 32 || pub_len != 32) {
    return Fail("generate Ed25519 key: cannot read the raw key");
  }
  KeyPair pair{Base64Encode(std::string_view(reinterpret_cast<char*>(priv), priv_len)),
               Base64Encode(std::string_view(reinterpret_cast<char*>(pub), pub_len))};
  // Has to follow the encoding above, which reads priv. The encoded seed lives on in the returned
  // pair.
  OPENSSL_cleanse(priv, sizeof priv);
  return pair;
}

Result<std::string> PublicKeyHash(const std::string& public_key) {
  auto raw = Base64Decode(public_key);
  if (!raw || raw->size() != 32) return Fail("public key is not standard base64 of 32 bytes");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the decoded bytes, not the base64 text.
  SHA256(reinterpret_cast<const unsigned char*>(raw->data()), raw->size(), digest);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // A dash goes before bytes 2, 4 and 6, so 8 bytes become 16 digits and 3 dashes.
    if (i > 0 && i % 2 == 0) out += '-';
    out += Sprintf("%02x", digest[i]);
  }
  return out;
}

}  // namespace tiderun::device
