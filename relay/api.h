// The relay's HTTP endpoints, free of any transport: the server turns each
// HTTP request into an `HttpRequest`, calls Api::Handle and writes back the
// `HttpResponse`.
//
//   GET  /healthz, GET /metrics
//   Host (Authorization: Bearer host token, X-Tiderun-Host-ID):
//     POST /v1/pairing/offers, GET /v1/pairing/offers/{id}/claims,
//     POST /v1/pairing/offers/{id}/decision, GET /v1/devices,
//     POST /v1/devices/{id}/revoke
//   Device: POST /v1/pairing/claims, GET /v1/pairing/claims/{id}
//     (Authorization: Bearer device token)
//
// The pairing endpoints are rate-limited per peer address (token bucket).
// Thread safety: Handle may run on several threads at once; the store and
// hub lock themselves, the rate limiter has its own mutex.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/store.h"

namespace tiderun::relay {

struct HttpRequest {
  std::string method;  // "GET", "POST"...
  std::string target;  // path with optional query
  std::string authorization;
  std::string host_id_header;  // X-Tiderun-Host-ID
  std::string body;
  std::string peer_ip;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ApiOptions {
  std::chrono::milliseconds offer_ttl = std::chrono::minutes(5);
  double pairing_rate = 2.0;     // requests per second per peer address, refilled
  double pairing_burst = 60.0;   // bucket size
  // The web viewer's files, served at the root; none when not installed.
  std::shared_ptr<const class WebFiles> web;
};

// Token buckets per peer address.
class RateLimiter {
 public:
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}
  // True when the peer may go on; takes one token.
  bool Allow(const std::string& peer, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  const double rate_;
  const double burst_;
  Mutex mu_;
  std::map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

class Api {
 public:
  Api(Store& store, Hub& hub, Metrics& metrics, ApiOptions options);

  HttpResponse Handle(const HttpRequest& request);

  // Checks the host token of a WebSocket upgrade: the host, or the refusal
  // to answer instead of upgrading.
  std::variant<HostRecord, HttpResponse> AuthenticateHostUpgrade(const std::string& authorization);

 private:
  // The host of a request's token and X-Tiderun-Host-ID, binding the token to
  // that host id on first use.
  std::variant<HostRecord, HttpResponse> AuthenticateHost(const HttpRequest& request);

  HttpResponse CreateOffer(const HostRecord& host, const HttpRequest& request);
  HttpResponse ListClaims(const HostRecord& host, const std::string& offer_id);
  HttpResponse Decide(const HostRecord& host, const std::string& offer_id, const HttpRequest& request);
  HttpResponse ListDevices(const HostRecord& host);
  HttpResponse Revoke(const HostRecord& host, const std::string& device_id);
  HttpResponse Claim(const HttpRequest& request);
  HttpResponse ClaimStatus(const std::string& claim_id, const HttpRequest& request);

  Store& store_;
  Hub& hub_;
  Metrics& metrics_;
  const ApiOptions options_;
  RateLimiter limiter_;
};

// "a%2Fb" -> "a/b"; nothing on a broken escape.
std::optional<std::string> PercentDecode(std::string_view segment);

}  // namespace tiderun::relay
