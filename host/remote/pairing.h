// Pairing and device management at the relay: offers, claims, decisions,
// the device list and revocation, each one HTTP request through RelayHttp.
//
// The session service adds the host's side (offer keys, binding a key to
// the accepted device); this layer only speaks to the relay and turns its
// JSON into records. Nothing here logs keys or claim secrets.
//
// Threads: safe from any thread as far as the RelayHttp is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/remote/relay_http.h"

namespace tiderun::remote {

struct PairingOffer {
  std::string offerId;
  std::string claimSecret;  // issued by the relay; handed to the app unchanged
  int64_t expiresAtMs = 0;
};

struct PairingClaim {
  std::string claimId;
  std::string deviceName;
  std::string devicePublicKey;  // standard base64 of the phone's Ed25519 key
  std::string publicKeyHash;    // as the relay supplies it
  int64_t claimedAtMs = 0;
  std::string e2ee;  // "v1" when the phone supports sealing; omitted when empty
};

struct PairedDevice {
  std::string deviceId;
  std::string hostId;
  std::string name;
  std::string publicKey;
  std::vector<std::string> permissions;
  int64_t createdAtMs = 0;
  int64_t revokedAtMs = 0;  // omitted when 0
};

// Wire JSON, members in declared order.
Json ToJson(const PairingOffer& offer);
Json ToJson(const PairingClaim& claim);
Json ToJson(const PairedDevice& device);
// Lenient reading: keys without regard to case, unknown keys ignored.
[[nodiscard]] Result<PairingOffer> PairingOfferFromJson(const Json& json);
[[nodiscard]] Result<PairingClaim> PairingClaimFromJson(const Json& json);
[[nodiscard]] Result<PairedDevice> PairedDeviceFromJson(const Json& json);

class PairingRelay {
 public:
  explicit PairingRelay(std::shared_ptr<RelayHttp> http) : http_(std::move(http)) {}

  // POST /v1/pairing/offers {hostId}.
  [[nodiscard]] Result<PairingOffer> CreatePairingOffer(const Context& ctx);
  // GET /v1/pairing/offers/{offerId}/claims -> {claims}.
  [[nodiscard]] Result<std::vector<PairingClaim>> PairingClaims(const Context& ctx,
                                                                const std::string& offer_id);
  // POST /v1/pairing/offers/{offerId}/decision {hostId, claimId, approved,
  // permissions}; the reply is not read.
  [[nodiscard]] Status ConfirmPairing(const Context& ctx, const std::string& offer_id,
                                      const std::string& claim_id, bool approved,
                                      const std::vector<std::string>& permissions);
  // GET /v1/devices -> {devices}, revoked ones included.
  [[nodiscard]] Result<std::vector<PairedDevice>> Devices(const Context& ctx);
  // POST /v1/devices/{deviceId}/revoke without a body.
  [[nodiscard]] Status RevokeDevice(const Context& ctx, const std::string& device_id);

 private:
  // The reply decoded as JSON.
  Result<Json> Request(const Context& ctx, const std::string& method, const std::string& path,
                       const Json* body);

  const std::shared_ptr<RelayHttp> http_;  // constant after construction
};

}  // namespace tiderun::remote
