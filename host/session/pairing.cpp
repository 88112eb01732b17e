#include "host/session/pairing.h"

#include "base/log.h"
#include "proto/e2ee.h"

namespace tiderun::session {

Pairing::Pairing(std::shared_ptr<remote::RelayHttp> relay, const remote::Sealing* sealing)
    : http_(std::move(relay)),
      relay_(http_ ? std::make_unique<remote::PairingRelay>(http_) : nullptr),
      sealing_(sealing) {}

Result<Json> Pairing::CreatePairingOffer(const Context& ctx) {
  if (!relay_) return Fail(kRelayNotConfigured);
  auto offer = relay_->CreatePairingOffer(ctx);
  if (!offer) return Fail(offer.error());
  if (sealing_->available()) {
    if (auto key = sealing_->store()->NewOfferKey(offer->offerId); !key) {
      Logf("generate pairing key: %s", key.error().text().c_str());
    }
  }
  Json result = remote::ToJson(*offer);
  result["e2eeKey"] = sealing_->PairingKey(offer->offerId);
  return result;
}

Result<Json> Pairing::PairingClaims(const Context& ctx, const std::string& offer_id) {
  if (!relay_) return Fail(kRelayNotConfigured);
  auto claims = relay_->PairingClaims(ctx, offer_id);
  if (!claims) return Fail(claims.error());
  Json list = Json::array();
  for (const auto& claim : *claims) list.push_back(remote::ToJson(claim));
  return list;
}

Status Pairing::ConfirmPairing(const Context& ctx, const api::PairingConfirmation& c) {
  if (!relay_) return Fail(kRelayNotConfigured);
  bool store = sealing_->available();
  // The claim is looked up before the decision: once decided, the relay may
  // no longer list it.
  std::optional<remote::PairingClaim> claim;
  if (c.approved && store) {
    if (auto claims = relay_->PairingClaims(ctx, c.offer_id)) {
      for (auto& candidate : *claims) {
        if (candidate.claimId == c.claim_id) {
          claim = std::move(candidate);
          break;
        }
      }
    }
  }
  if (auto st = relay_->ConfirmPairing(ctx, c.offer_id, c.claim_id, c.approved, c.permissions);
      !st) {
    return st;  // nothing decided: the offer keeps its key for another try
  }
  if (c.approved && store && claim && !claim->devicePublicKey.empty() &&
      claim->e2ee == e2ee::kVersion) {
    bindAcceptedDevice(ctx, c.offer_id, c.claim_id, claim->devicePublicKey);
    return {};
  }
  if (store) sealing_->store()->DropOffer(c.offer_id);
  return {};
}

void Pairing::bindAcceptedDevice(const Context& ctx, const std::string& offer_id,
                                 const std::string& claim_id, const std::string& public_key) {
  auto devices = relay_->Devices(ctx);
  if (!devices) {
    Logf("bind pairing key: list devices: %s", devices.error().text().c_str());
    return;
  }
  for (const auto& device : *devices) {
    if (device.publicKey != public_key || device.revokedAtMs != 0) continue;
    if (auto bound = sealing_->store()->BindDevice(offer_id, device.deviceId); !bound) {
      Logf("bind pairing key: %s", bound.error().text().c_str());
    }
    return;
  }
  Logf("bind pairing key: no active device matches claim %s", claim_id.c_str());
}

Result<Json> Pairing::PairedDevices(const Context& ctx) {
  if (!relay_) return Fail(kRelayNotConfigured);
  auto devices = relay_->Devices(ctx);
  if (!devices) return Fail(devices.error());
  Json list = Json::array();
  for (const auto& device : *devices) list.push_back(remote::ToJson(device));
  return list;
}

Status Pairing::RevokeDevice(const Context& ctx, const std::string& device_id) {
  if (!relay_) return Fail(kRelayNotConfigured);
  return relay_->RevokeDevice(ctx, device_id);
}

}  // namespace tiderun::session
