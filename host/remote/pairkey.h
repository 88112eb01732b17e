// The pairing-key store: the root keys shared with paired devices.
//
// While an offer waits for its phone, its root key lives here in memory only
// (the app shows it in the pairing QR code). When the owner accepts a phone
// that supports encryption, the key moves to the new device and the device
// keys are written to pairing-keys.json in the state root: one object mapping
// device id to key text, sorted, indented by two spaces, mode 0600, written
// through a temporary file that is flushed and renamed into place. Offer keys
// are never written. Revoking a device at the relay leaves its key here.
//
// Threads: every operation takes `mu_` for its whole length, the file write
// of BindDevice included. Stored keys never change once made, so callers
// derive from the copies they get outside the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace tiderun::remote {

inline constexpr char kPairingKeysFile[] = "pairing-keys.json";

class PairKeyStore {
 public:
  // Loads the store from `path` (empty: memory only, nothing is ever
  // written). A missing file is an empty store. Failures:
  //   "read pairing keys: %w", "decode pairing keys: %w",
  //   "decode pairing key for %s: %w" (the device id).
  [[nodiscard]] static Result<std::shared_ptr<PairKeyStore>> Open(const std::string& path);

  // Draws a root key for the offer and keeps it in memory.
  [[nodiscard]] Result<std::string> NewOfferKey(const std::string& offer_id);
  std::optional<std::string> OfferKey(const std::string& offer_id) const;
  std::optional<std::string> DeviceKey(const std::string& device_id) const;

  // Moves the offer's key to the device, writes the file and returns the
  // key. Without a key for the offer: "pairkey: no key for offer %s". A
  // failed write is returned, but the key has moved in memory all the same.
  [[nodiscard]] Result<std::string> BindDevice(const std::string& offer_id,
                                               const std::string& device_id);
  // Forgets the offer's key.
  void DropOffer(const std::string& offer_id);

  // The device's terminal key derived from its root key; nothing without one.
  std::optional<std::string> TerminalKey(const std::string& device_id) const;

 private:
  explicit PairKeyStore(std::string path) : path_(std::move(path)) {}
  Status WriteLocked() const REQUIRES(mu_);

  const std::string path_;  // constant after construction

  mutable Mutex mu_;  // also held for every read and write of the file
  std::map<std::string, std::string> offers_ GUARDED_BY(mu_);
  std::map<std::string, std::string> devices_ GUARDED_BY(mu_);
};

}  // namespace tiderun::remote
