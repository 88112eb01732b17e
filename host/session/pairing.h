// The session service's pairing operations: what the app's pairing page and
// device list call through the local API.
//
// The relay keeps offers, claims and devices; the host adds the encryption
// key of each offer (drawn when the offer is made, shown to the app with it)
// and, when the owner accepts a phone that supports encryption, binds that
// key to the phone's new device id in the pairing-key store. Refused
// claims, claims without encryption and confirmations that cannot find
// their device drop or leave the key; a confirmation that reached the relay
// is never reported as failed because of a local binding problem.
//
// Without a relay connection (no supervisor) every operation fails with
// "Relay 未配置". Calls run on the local request's thread; each is one or
// two relay requests, bounded by the HTTP client's limit and `ctx`.
#pragma once

#include <memory>
#include <string>

#include "host/api/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/remote/pairing.h"
#include "host/remote/sealing.h"

namespace tiderun::session {

inline constexpr char kRelayNotConfigured[] = "Relay 未配置";

class Pairing {
 public:
  // `relay` may be null (no relay connection); `sealing` carries the
  // pairing-key store or none when it could not be loaded.
  Pairing(std::shared_ptr<remote::RelayHttp> relay, const remote::Sealing* sealing);

  // The offer with its key: `offerId`, `claimSecret`, `expiresAtMs`,
  // `e2eeKey` (empty when the store is unavailable or drawing failed).
  [[nodiscard]] Result<Json> CreatePairingOffer(const Context& ctx);
  // The offer's claims as an array of claim records.
  [[nodiscard]] Result<Json> PairingClaims(const Context& ctx, const std::string& offer_id);
  [[nodiscard]] Status ConfirmPairing(const Context& ctx,
                                      const api::PairingConfirmation& confirmation);
  // The relay's device records, revoked ones included.
  [[nodiscard]] Result<Json> PairedDevices(const Context& ctx);
  // Revokes the device at the relay; its key stays in the store.
  [[nodiscard]] Status RevokeDevice(const Context& ctx, const std::string& device_id);

 private:
  // Binds the offer's key to the device the relay made for the claim, after
  // an accepted confirmation. Failures are only logged.
  void bindAcceptedDevice(const Context& ctx, const std::string& offer_id,
                          const std::string& claim_id, const std::string& public_key);

  // Constant after construction.
  const std::shared_ptr<remote::RelayHttp> http_;
  std::unique_ptr<remote::PairingRelay> relay_;  // null without a relay
  const remote::Sealing* const sealing_;
};

}  // namespace tiderun::session
