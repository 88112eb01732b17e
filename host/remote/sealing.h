// Sealing terminal traffic for one device with the key agreed at pairing.
//
// The session service holds one Sealing built on the pairing-key store, or on
// no store when the store could not be loaded; then every device counts as
// one without a key and is served in plain text. Terminal operations for
// phones wrap their publisher with SealTerminalOutput, seal results with
// SealForDevice and open phone input with OpenTerminalInput.
//
// Threads: safe from any thread; the store has its own lock and sealing keeps
// no state (a fresh nonce per seal).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/model/event.h"
#include "host/remote/pairkey.h"

namespace tiderun::remote {

inline constexpr char kTerminalKeyUnavailable[] = "terminal key is unavailable";
inline constexpr char kCouldNotOpenInput[] = "could not open sealed input";

// Labels of sealed results and input; events use their own type.
inline constexpr char kSubscribeResultLabel[] = "terminal.subscribe.result";
inline constexpr char kSnapshotResultLabel[] = "terminal.snapshot.request";
inline constexpr char kInputLabel[] = "terminal.input";

// A publisher that seals the `data` of "terminal.output" and "terminal.frame"
// events with `terminal_key` (associated data: type, session id, sequence)
// and marks them "v1" before passing them to `next`; other events pass as
// they are. When sealing fails the event is not passed on and the error is
// returned.
model::Publisher SealingPublisher(std::string terminal_key, model::Publisher next);

class Sealing {
 public:
  // `store` may be null: no device has a key and offers get none.
  explicit Sealing(std::shared_ptr<PairKeyStore> store) : store_(std::move(store)) {}

  // Whether there is a store (pairing-keys.json loaded, or memory only).
  bool available() const { return store_ != nullptr; }
  const std::shared_ptr<PairKeyStore>& store() const { return store_; }

  // The device's terminal key, or nothing.
  std::optional<std::string> TerminalEncryptionKey(const std::string& device_id) const;
  // `publisher` wrapped in SealingPublisher for the device, or unchanged when
  // the device has no terminal key.
  model::Publisher SealTerminalOutput(const std::string& device_id,
                                      model::Publisher publisher) const;
  // The offer's root key in text form, or the empty text.
  std::string PairingKey(const std::string& offer_id) const;

  // The bytes sealed for the device, or unchanged when it has no key.
  [[nodiscard]] Result<std::string> SealForDevice(const std::string& device_id,
                                                  std::string_view label,
                                                  const std::string& session_id,
                                                  uint64_t sequence, std::string_view bytes) const;
  // "v1" when the device has a terminal key, else the empty text.
  std::string EncForDevice(const std::string& device_id) const;
  // The plain bytes; without a terminal key: "terminal key is unavailable".
  [[nodiscard]] Result<std::string> OpenFromDevice(const std::string& device_id,
                                                   std::string_view label,
                                                   const std::string& session_id,
                                                   uint64_t sequence,
                                                   std::string_view bytes) const;

  // Terminal input as it came from a phone, `enc` included: "v1" input is
  // opened (label "terminal.input", sequence 0); other input passes only
  // from a device without a key, because a device with a key must seal. Any
  // refusal is "could not open sealed input"; nothing reaches the terminal.
  [[nodiscard]] Result<std::string> OpenTerminalInput(const std::string& device_id,
                                                      const std::string& session_id,
                                                      std::string_view enc,
                                                      std::string_view data) const;

 private:
  const std::shared_ptr<PairKeyStore> store_;  // constant after construction
};

}  // namespace tiderun::remote
