// Test and benchmark support: the real relay and the real daemon wired
// together, with devices paired the way a person pairs them (the owner's
// local API on one side, the device's claim on the other). A device is paired
// either by the real tiderun-remote program or by this library.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/config.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "e2e/relay_process.h"
#include "testing/testing.h"

namespace tiderun::device::testing {

class Rig {
 public:
  // `relay_binary`: tiderun-relay; `remote_binary`: tiderun-remote (may be
  // empty when no test runs the program).
  Rig(std::string relay_binary, std::string remote_binary);
  ~Rig();

  // Starts the relay and the daemon and waits until the daemon is connected.
  [[nodiscard]] Status Start(std::vector<EnvEdit> daemon_env = {});

  // A local API call; an error answer fails with its JSON.
  [[nodiscard]] Result<Json> Local(const std::string& method, std::optional<Json> params = std::nullopt) const;
  // A fresh pairing offer as the app copies it ("复制配对 JSON").
  [[nodiscard]] Result<std::string> PairingPayload() const;
  // Waits for the offer's one claim and answers it.
  [[nodiscard]] Status Confirm(const std::string& offer_id, const std::vector<std::string>& permissions) const;

  // Pairs through the library; the config is saved in a fresh directory.
  [[nodiscard]] Result<Config> Pair(const std::string& name, const std::vector<std::string>& permissions,
                                    bool e2ee = true);
  // Pairs by running "tiderun-remote pair"; returns the config directory.
  [[nodiscard]] Result<std::string> PairWithProgram(const std::string& name,
                                                    const std::vector<std::string>& permissions);

  // Creates a session through the local API; returns its id and tmux name.
  [[nodiscard]] Result<std::pair<std::string, std::string>> CreateSession() const;
  // Runs tmux on the daemon's private server.
  [[nodiscard]] Result<std::string> Tmux(const std::vector<std::string>& args) const;

  tiderun::testing::Daemon& daemon() { return *daemon_; }
  relay::testing::RelayProcess& relay() { return relay_; }
  const std::string& remote_binary() const { return remote_binary_; }
  std::string tmux_socket() const;
  // A fresh private directory for a device's config.
  std::string NewConfigDir();

 private:
  relay::testing::RelayProcess relay_;
  std::string remote_binary_;
  std::unique_ptr<tiderun::testing::Daemon> daemon_;
  Json host_;
  TempDir dirs_;
  int next_dir_ = 0;
};

}  // namespace tiderun::device::testing
