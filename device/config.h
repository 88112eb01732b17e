// What a paired tiderun-remote keeps, and where.
//
// Pairing leaves one private file, device.json, in the client's config
// directory: the relay, the host, the device token that authenticates the
// device to the relay, the end-to-end root key shared with the host, and the
// device's own Ed25519 key pair. The token and the two keys are secrets: the
// directory is 0700, the file 0600 and written atomically, and nothing here
// prints them.
//
// The directory is, in this order: the one given explicitly (--config), the
// TIDERUN_REMOTE_CONFIG environment variable, $XDG_CONFIG_HOME/tiderun-remote,
// ~/.config/tiderun-remote.
//
// Plain functions; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "device/transport.h"

namespace tiderun::device {

inline constexpr char kConfigFileName[] = "device.json";
inline constexpr char kConfigEnv[] = "TIDERUN_REMOTE_CONFIG";
inline constexpr char kNotPaired[] = "not paired: run \"tiderun-remote pair\" first";

struct Config {
  std::string relay;        // the pairing payload's "r"
  std::string ca_file;      // extra trust for a relay with its own certificate
  std::string host_id;
  std::string host_name;
  std::string device_id;
  std::string device_name;
  std::string device_token;
  std::vector<std::string> permissions;
  std::string e2ee_key;     // root key, url-safe base64 text; empty without encryption
  std::string private_key;  // the Ed25519 seed, standard base64
  std::string public_key;   // standard base64
  int64_t paired_at_ms = 0;

  device::DeviceCredentials Credentials() const;
  bool HasPermission(std::string_view permission) const;
};

// The config directory from an explicit choice (may be empty) and the
// environment. Errors: "no config directory: set HOME or XDG_CONFIG_HOME".
[[nodiscard]] Result<std::string> ConfigDir(const std::string& explicit_dir);

// Writes device.json (0600) into `dir` (created or narrowed to 0700).
[[nodiscard]] Status SaveConfig(const std::string& dir, const Config& config);
// Reads device.json from `dir`. A missing file is kNotPaired; a damaged one
// "read <path>: ..." with the cause.
[[nodiscard]] Result<Config> LoadConfig(const std::string& dir);

// A fresh Ed25519 key pair (seed and public key, standard base64).
struct KeyPair {
  std::string private_key;
  std::string public_key;
};
[[nodiscard]] Result<KeyPair> GenerateKeyPair();

// The fingerprint the host shows beside a claim: the first 8 bytes of the
// SHA-256 of the raw public key as "xxxx-xxxx-xxxx-xxxx".
[[nodiscard]] Result<std::string> PublicKeyHash(const std::string& public_key);

}  // namespace tiderun::device
