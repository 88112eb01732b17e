/*
 * Builds the relay state that fuzz inputs run against and rewrites inputs to match it. World()
 * fills a store in pairing order: a host is added, authenticated and bound, then an offer is
 * created, claimed and approved. Later steps use ids and secrets returned by earlier ones, and
 * RelayWorld keeps those that Expand() puts into inputs.
 */
#include "fuzz/relay_fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "base/log.h"

namespace tiderun::fuzz {

namespace {

template <typename T>
T Must(Result<T> r, const char* what) {
  // A failed step ends the process here, so no input runs against a half-built world.
  if (!r) {
    std::fprintf(stderr, "relay fuzz set-up: %s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}

constexpr int64_t kNow = 1700000000000;
constexpr char kHostId[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern cannot
  // loop; an empty pattern would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string RelayWorld::Expand(std::string_view input) const {
  std::string out(input);
  ReplaceAll(out, "@HOST_TOKEN@", host_token);
  ReplaceAll(out, "@DEVICE_TOKEN@", device_token);
  ReplaceAll(out, "@HOST_ID@", host.host_id);
  ReplaceAll(out, "@DEVICE_ID@", device_id);
  ReplaceAll(out, "@OFFER_ID@", offer_id);
  return out;
}

RelayWorld& World() {
  // The world is never deleted, so its destructor does not run at process exit.
  static RelayWorld* world = [] {
    SetLogSink([](std::string_view) {});
    auto* w = new RelayWorld;
    w->store = Must(relay::Store::Open(ScratchDir() + "/relay.db"), "open store");
    w->host_token = Must(w->store->AddHost("fuzz", kNow), "add host");
    auto host = Must(w->store->AuthenticateHost(w->host_token), "authenticate host");
    // The call can succeed and still hold no host, which Must does not catch.
    if (!host) std::abort();
    w->host = Must(w->store->BindHost(*host, kHostId), "bind host");
    auto offer = Must(w->store->CreateOffer(w->host.host_id, std::chrono::hours(24 * 365 * 100), kNow),
                      "create offer");
    auto claim = Must(w->store->Claim({.offer_id = offer.offer_id,
                                       .claim_secret = offer.claim_secret,
                                       .device_name = "phone",
                                       .public_key = std::string(44, 'A'),
                                       .e2ee = "v1"},
                                      kNow),
                      "claim");
    auto device = Must(w->store->Decide(w->host.host_id, offer.offer_id, claim.claim_id, true,
                                        {"viewer", "controller"}, kNow),
                       "decide");
    if (!device) std::abort();
    w->device_id = device->device_id;
    // The device token comes from the claim, while the device id exists only after the approval.
    w->device_token = claim.device_token;
    // A second offer stays open for the claim endpoints.
    w->offer_id = Must(w->store->CreateOffer(w->host.host_id, std::chrono::hours(24 * 365 * 100),
                                             kNow),
                       "create offer")
                      .offer_id;
    w->hub = std::make_unique<relay::Hub>(*w->store, w->metrics, relay::HubLimits{});
    return w;
  }();
  return *world;
}

}  // namespace tiderun::fuzz
