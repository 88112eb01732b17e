/*
 * Turns calls on PairingRelay into single HTTP requests through RelayHttp and the relay's JSON
 * replies into records. The three reading calls go through Request and then a FromJson decoder, by
 * way of DecodeList where the reply holds a list. The two calls that change state without needing
 * an answer use HostRequest directly. Request errors pass through unchanged, while errors in a
 * reply's content gain the prefix "decode relay response", so the text shows which stage failed.
 */
#include "host/remote/pairing.h"

namespace tiderun::remote {
namespace {

// Reads the array under `member` and runs `decode` on each item, keeping the relay's order. One
// bad item fails the whole call, so a caller never receives a partial list.
template <typename T>
Result<std::vector<T>> DecodeList(const Json& reply, const char* member,
                                  Result<T> (*decode)(const Json&)) {
  JsonReader reader(reply);
  const Json* list = reader.Raw(member);
  // Tested before the null check below, so a reply the reader rejects is reported instead of
  // passing for an empty list.
  if (!reader.ok()) return FailWrap("decode relay response", reader.status().error());
  std::vector<T> out;
  // An absent or null member means there are no entries, not an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return Fail(std::string("decode relay response: ") + member + " is a " + JsonTypeName(*list) +
                ", not an array");
  }
  for (const auto& item : *list) {
    auto decoded = decode(item);
    if (!decoded) return FailWrap("decode relay response", decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

Json ToJson(const PairingOffer& offer) {
  Json j = Json::object();
  j["offerId"] = offer.offerId;
  j["claimSecret"] = offer.claimSecret;
  j["expiresAtMs"] = offer.expiresAtMs;
  return j;
}

Json ToJson(const PairingClaim& claim) {
  Json j = Json::object();
  j["claimId"] = claim.claimId;
  j["deviceName"] = claim.deviceName;
  j["devicePublicKey"] = claim.devicePublicKey;
  j["publicKeyHash"] = claim.publicKeyHash;
  j["claimedAtMs"] = claim.claimedAtMs;
  // Written only when set: a claim without it has no "e2ee" member, whereas an empty
  // devicePublicKey is still written as "".
  PutIfNotEmpty(j, "e2ee", claim.e2ee);
  return j;
}

Json ToJson(const PairedDevice& device) {
  Json j = Json::object();
  j["deviceId"] = device.deviceId;
  j["hostId"] = device.hostId;
  j["name"] = device.name;
  j["publicKey"] = device.publicKey;
  j["permissions"] = device.permissions;
  j["createdAtMs"] = device.createdAtMs;
  // Zero stands for a device that is not revoked; leaving the member out reads back as 0, so the
  // round trip keeps the meaning.
  if (device.revokedAtMs != 0) j["revokedAtMs"] = device.revokedAtMs;
  return j;
}

// The decoders chain their reads and check the reader once at the end. Absent members keep the
// record's defaults, and a member of the wrong type is an error. The error is returned without a
// prefix because the callers add one.
Result<PairingOffer> PairingOfferFromJson(const Json& json) {
  PairingOffer offer;
  JsonReader reader(json);
  reader.String("offerId", offer.offerId)
      .String("claimSecret", offer.claimSecret)
      .Int64("expiresAtMs", offer.expiresAtMs);
  if (!reader.ok()) return Fail(reader.status().error());
  return offer;
}

Result<PairingClaim> PairingClaimFromJson(const Json& json) {
  PairingClaim claim;
  JsonReader reader(json);
  reader.String("claimId", claim.claimId)
      .String("deviceName", claim.deviceName)
      .String("devicePublicKey", claim.devicePublicKey)
      .String("publicKeyHash", claim.publicKeyHash)
      .Int64("claimedAtMs", claim.claimedAtMs)
      .String("e2ee", claim.e2ee);
  if (!reader.ok()) return Fail(reader.status().error());
  return claim;
}

Result<PairedDevice> PairedDeviceFromJson(const Json& json) {
  PairedDevice device;
  JsonReader reader(json);
  reader.String("deviceId", device.deviceId)
      .String("hostId", device.hostId)
      .String("name", device.name)
      .String("publicKey", device.publicKey)
      .StringList("permissions", device.permissions)
      .Int64("createdAtMs", device.createdAtMs)
      .Int64("revokedAtMs", device.revokedAtMs);
  if (!reader.ok()) return Fail(reader.status().error());
  return device;
}

// `body` may be null, as the GET calls pass it. The error is handed on as HostRequest worded it,
// for example "relay request failed: offer expired".
Result<Json> PairingRelay::Request(const Context& ctx, const std::string& method,
                                   const std::string& path, const Json* body) {
  Json reply;
  if (auto st = http_->HostRequest(ctx, method, path, body, &reply); !st) return Fail(st.error());
  return reply;
}

Result<PairingOffer> PairingRelay::CreatePairingOffer(const Context& ctx) {
  // The nested braces build an object with one member, such as {"hostId":"host-1"}.
  Json body{{"hostId", http_->HostID()}};
  auto reply = Request(ctx, "POST", "/v1/pairing/offers", &body);
  if (!reply) return Fail(reply.error());
  auto offer = PairingOfferFromJson(*reply);
  if (!offer) return FailWrap("decode relay response", offer.error());
  return offer;
}

Result<std::vector<PairingClaim>> PairingRelay::PairingClaims(const Context& ctx,
                                                              const std::string& offer_id) {
  // The id becomes a single path segment: "o/1" is sent as "o%2F1". Unescaped, its slash would
  // split the path and address a different resource.
  auto reply =
      Request(ctx, "GET", "/v1/pairing/offers/" + EscapePathSegment(offer_id) + "/claims", nullptr);
  if (!reply) return Fail(reply.error());
  return DecodeList<PairingClaim>(*reply, "claims", PairingClaimFromJson);
}

// Approval and refusal share this request and differ only in `approved`; the permissions are sent
// as given in both cases.
Status PairingRelay::ConfirmPairing(const Context& ctx, const std::string& offer_id,
                                    const std::string& claim_id, bool approved,
                                    const std::vector<std::string>& permissions) {
  Json body = Json::object();
  body["hostId"] = http_->HostID();
  body["claimId"] = claim_id;
  body["approved"] = approved;
  body["permissions"] = permissions;
  // The null reply pointer says that no answer is wanted, so the returned status reflects the
  // request alone.
  return http_->HostRequest(
      ctx, "POST", "/v1/pairing/offers/" + EscapePathSegment(offer_id) + "/decision", &body,
      nullptr);
}

Result<std::vector<PairedDevice>> PairingRelay::Devices(const Context& ctx) {
  // Neither path nor body names the host; the request headers identify it.
  auto reply = Request(ctx, "GET", "/v1/devices", nullptr);
  if (!reply) return Fail(reply.error());
  return DecodeList<PairedDevice>(*reply, "devices", PairedDeviceFromJson);
}

Status PairingRelay::RevokeDevice(const Context& ctx, const std::string& device_id) {
  // The first null is the absent body, the second the unwanted reply.
  return http_->HostRequest(ctx, "POST", "/v1/devices/" + EscapePathSegment(device_id) + "/revoke",
                            nullptr, nullptr);
}

}  // namespace tiderun::remote
