// The HTTP client of the relay's pairing and device endpoints (libcurl,
// HTTP/1.1).
//
// Limits: every request ends after 15 seconds at most (sooner when the
// caller's context ends); no proxy is used, whatever the environment says;
// idle connections are kept for up to 30 seconds, at most two of them (the
// relay is the only host this client talks to, so the pool of four idle
// connections with two per host comes down to two); at most 1048576 bytes of
// a reply body are read, the rest is cut off.
//
// For https the system's trust store is used; SSL_CERT_FILE, when set, names
// the trusted certificates instead, as for the relay's WebSocket.
//
// Threads: Do may be called from any number of threads at once; each call
// borrows one idle connection handle or makes a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tiderun::remote {

inline constexpr size_t kMaxReplyBytes = 1048576;

struct HttpReply {
  long status = 0;          // 200
  std::string status_line;  // "200 OK": code and reason phrase
  std::string body;         // at most kMaxReplyBytes
};

struct HttpOptions {
  std::chrono::milliseconds timeout{15000};
  std::chrono::seconds idle_lifetime{30};
  size_t max_idle = 2;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request. `headers` are "Name: value" lines. Transport failures come
  // back as libcurl describes them; any HTTP status is a reply.
  [[nodiscard]] Result<HttpReply> Do(const Context& ctx, const std::string& method,
                                     const std::string& url,
                                     const std::vector<std::string>& headers,
                                     const std::string* body);

 private:
  void* Borrow();
  void Return(void* handle);

  const HttpOptions options_;
  Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);  // CURL easy handles with their live connection
};

}  // namespace tiderun::remote
