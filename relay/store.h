// The relay's storage: hosts, pairing offers, claims and paired devices in one
// SQLite database (WAL mode, schema version in `PRAGMA user_version`).
//
// Secrets are never stored: host and device tokens and claim secrets are kept
// as SHA-256 hashes and compared in constant time (tokens.h). Offers expire;
// a claim secret works once.
//
// Thread safety: every method takes the store's mutex for the whole operation
// (one connection, one transaction at a time), so the server's threads and the
// administration commands may share one Store. Calls block on disk I/O; they
// are short (one small transaction each).
//
// Refusals that a client should see carry their HTTP status (StatusOf); a
// missing record is kNotFoundKind (404).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

struct sqlite3;

namespace tiderun::relay {

// A refusal with its HTTP status.
inline std::unexpected<Error> Refuse(int http_status, std::string text) {
  return std::unexpected(Error(std::move(text)).WithPayload(http_status));
}
// The HTTP status of an error: its own, 404 for kNotFound, else 500.
int StatusOf(const Error& error);

struct HostRecord {
  int64_t row = 0;
  std::string name;
  std::string host_id;  // empty until the token's first use binds it
  int64_t created_at_ms = 0;
};

struct OfferRecord {
  std::string offer_id;
  std::string host_id;
  std::string claim_secret;  // only in the answer to CreateOffer
  int64_t expires_at_ms = 0;
};

struct ClaimRecord {
  std::string claim_id;
  std::string offer_id;
  std::string host_id;
  std::string device_name;
  std::string public_key;       // standard base64 of the 32-byte key
  std::string public_key_hash;  // PublicKeyFingerprint
  std::string e2ee;             // "v1" or empty
  int64_t claimed_at_ms = 0;
  std::string status;  // "pending", "approved", "denied"
  std::string device_id;
  std::vector<std::string> permissions;
};

struct DeviceRecord {
  std::string device_id;
  std::string host_id;
  std::string name;
  std::string public_key;
  std::vector<std::string> permissions;
  int64_t created_at_ms = 0;
  int64_t revoked_at_ms = 0;
};

// What a device learns about its claim.
struct ClaimState {
  std::string status;  // "pending", "approved", "denied", "expired"
  std::string device_id;
  std::string host_id;
  std::vector<std::string> permissions;
};

struct NewClaim {
  std::string claim_id;
  std::string device_token;  // works once the host approves the claim
  int64_t expires_at_ms = 0;
};

struct ClaimRequest {
  std::string offer_id;
  std::string claim_secret;
  std::string host_id;  // optional: the payload's host id, dashes removed or not
  std::string device_name;
  std::string public_key;
  std::string e2ee;
};

class Store {
 public:
  // Opens or creates the database file (mode 0600) and brings its schema up
  // to date. Errors: "open relay database %s: %s", "relay database schema
  // version %d is newer than this program".
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Hosts. AddHost returns the token text, shown once.
  [[nodiscard]] Result<std::string> AddHost(const std::string& name, int64_t now_ms);
  [[nodiscard]] Result<std::vector<HostRecord>> ListHosts();
  // Removes the host with its offers, claims and devices.
  [[nodiscard]] Status RemoveHost(const std::string& name);
  // The host of a token, or nothing when the token is unknown or wrong.
  [[nodiscard]] Result<std::optional<HostRecord>> AuthenticateHost(const std::string& token);
  // Binds the host's token to `host_id` on first use; afterwards only that id
  // is accepted (403 "host token belongs to another host"). A host id bound to
  // another token is refused too.
  [[nodiscard]] Result<HostRecord> BindHost(const HostRecord& host, const std::string& host_id);

  // Pairing.
  [[nodiscard]] Result<OfferRecord> CreateOffer(const std::string& host_id,
                                                std::chrono::milliseconds ttl, int64_t now_ms);
  [[nodiscard]] Result<NewClaim> Claim(const ClaimRequest& request, int64_t now_ms);
  [[nodiscard]] Result<std::vector<ClaimRecord>> Claims(const std::string& host_id,
                                                        const std::string& offer_id);
  // Approves (creating the device) or refuses the claim. Returns the device
  // when approved.
  [[nodiscard]] Result<std::optional<DeviceRecord>> Decide(const std::string& host_id,
                                                           const std::string& offer_id,
                                                           const std::string& claim_id,
                                                           bool approved,
                                                           const std::vector<std::string>& permissions,
                                                           int64_t now_ms);
  [[nodiscard]] Result<ClaimState> ClaimStatus(const std::string& claim_id,
                                               const std::string& device_token, int64_t now_ms);

  // Devices, newest first.
  [[nodiscard]] Result<std::vector<DeviceRecord>> Devices(const std::string& host_id);
  // The device of a token (revoked ones included: check revoked_at_ms), or
  // nothing when the token is unknown or wrong.
  [[nodiscard]] Result<std::optional<DeviceRecord>> AuthenticateDevice(const std::string& token);
  [[nodiscard]] Result<std::optional<DeviceRecord>> Device(const std::string& device_id);
  // Marks the host's device revoked (again is fine); kNotFound for a device
  // of another host.
  [[nodiscard]] Result<DeviceRecord> RevokeDevice(const std::string& host_id,
                                                  const std::string& device_id, int64_t now_ms);

  // Deletes offers (and their claims) that expired more than an hour ago.
  [[nodiscard]] Status Prune(int64_t now_ms);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  [[nodiscard]] Status Migrate();
  [[nodiscard]] Status Exec(const char* sql) REQUIRES(mu_);

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
};

}  // namespace tiderun::relay
