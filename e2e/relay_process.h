// Test support: the real tiderun-relay program with one registered host,
// serving on a free loopback port from a temporary data directory. Stopped
// with SIGTERM when destroyed.
#pragma once

#include <signal.h>

#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"

namespace tiderun::relay::testing {

class RelayProcess {
 public:
  // `binary` is the tiderun-relay executable; `host_name` the host it
  // registers before serving.
  explicit RelayProcess(std::string binary, std::string host_name = "mac")
      : binary_(std::move(binary)), host_name_(std::move(host_name)) {}
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Registers the host, starts serving and waits for the port line.
  [[nodiscard]] Status Start();
  // Stops the relay with SIGTERM and serves again from the same data
  // directory on the same port (its devices survive, connections do not).
  [[nodiscard]] Status Restart();
  // Stops the relay with `signo` (SIGKILL: no goodbye to anyone) and leaves
  // its port free until Restart.
  void Stop(int signo = SIGTERM);

  // The host WebSocket URL and the host token printed by "host add".
  std::string url() const;
  const std::string& token() const { return token_; }
  int port() const { return port_; }

 private:
  std::string binary_;
  std::string host_name_;
  TempDir dir_;
  Child child_;
  std::string token_;
  int port_ = 0;

  [[nodiscard]] Status Serve(const std::string& listen);
};

}  // namespace tiderun::relay::testing
