// Test helpers for the relay's HTTP side: a scripted HTTP/1.1 server on a
// loopback port and a plain-HTTP RelayHttp that talks to it. Real sockets,
// real requests; only the relay's behaviour is the test's script.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

#include "host/remote/relay_http.h"

namespace tiderun::remote::testing {

struct ScriptedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
};

// Answers every request with `script`, one connection per request, on
// 127.0.0.1 and a free port. Records the requests it saw.
class ScriptedRelay {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&)>;
  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>/v1/host", the form the host is configured with.
  std::string url() const;
  std::vector<ScriptedRequest> requests();
  void SetScript(Script script);

 private:
  void Serve();
  void Answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards script_ and requests_
  Script script_;
  std::vector<ScriptedRequest> requests_;
  std::thread thread_;
};

// RelayHttp over plain HTTP/1.1 for tests (ws URLs only; wss fails). An empty
// URL is a relay that is not configured. It follows the relay request rules
// (credentials, reply bound, failure reasons) in the simplest way.
class LoopbackRelayHttp : public RelayHttp {
 public:
  LoopbackRelayHttp(std::string url, std::string token, std::string host_id)
      : url_(std::move(url)), token_(std::move(token)), host_id_(std::move(host_id)) {}
  std::string HostID() const override { return host_id_; }
  Status HostRequest(const Context& ctx, const std::string& method, const std::string& path,
                     const Json* body, Json* reply) override;

 private:
  std::string url_, token_, host_id_;
};

}  // namespace tiderun::remote::testing
