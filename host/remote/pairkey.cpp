/*
 * Holds root keys in two maps, one by offer and one by device, of which only the device map
 * reaches the disk. Open fills the device map from the file, NewOfferKey adds to the offer map,
 * and BindDevice moves a key from one to the other and rewrites the whole file under the same
 * lock. TerminalKey stores nothing and derives its result on each call.
 */
#include "host/remote/pairkey.h"

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "proto/e2ee.h"

namespace tiderun::remote {

Result<std::shared_ptr<PairKeyStore>> PairKeyStore::Open(const std::string& path) {
  // The constructor is private and out of reach for std::make_shared, hence the plain new.
  std::shared_ptr<PairKeyStore> store(new PairKeyStore(path));
  if (path.empty()) return store;
  auto text = ReadFile(path);
  if (!text) {
    // Only a file that does not exist counts as empty. Any other read error has to fail, because
    // the next BindDevice would replace the file with just the keys in memory.
    if (text.error().sys_errno() == ENOENT) return store;
    return FailWrap("read pairing keys", text.error());
  }
  auto parsed = ParseJson(*text);
  if (!parsed) return FailWrap("decode pairing keys", parsed.error());
  if (!parsed->is_object()) {
    return Fail("decode pairing keys: expected an object, got " + JsonTypeName(*parsed));
  }
  // Nothing else sees the store yet; the lock only satisfies the analysis.
  MutexLock lock(store->mu_);
  // One bad entry fails the load, and the partly filled store is dropped. `lock` is declared after
  // `store`, so on such a return the mutex is released before the store is destroyed.
  for (const auto& [device_id, value] : parsed->items()) {
    if (!value.is_string()) {
      return Fail("decode pairing keys: key of " + device_id + " is a " + JsonTypeName(value) +
                  ", not a string");
    }
    auto key = e2ee::DecodeKey(value.get<std::string>());
    if (!key) return FailWrap("decode pairing key for " + device_id, key.error());
    store->devices_[device_id] = *key;
  }
  return store;
}

// The key is drawn before the lock is taken. A second call for the same offer replaces its key.
Result<std::string> PairKeyStore::NewOfferKey(const std::string& offer_id) {
  auto key = e2ee::GenerateKey();
  if (!key) return Fail(key.error());
  MutexLock lock(mu_);
  offers_[offer_id] = *key;
  return *key;
}

std::optional<std::string> PairKeyStore::OfferKey(const std::string& offer_id) const {
  MutexLock lock(mu_);
  auto it = offers_.find(offer_id);
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PairKeyStore::DeviceKey(const std::string& device_id) const {
  MutexLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> PairKeyStore::BindDevice(const std::string& offer_id,
                                             const std::string& device_id) {
  MutexLock lock(mu_);
  auto it = offers_.find(offer_id);
  if (it == offers_.end()) return Fail("pairkey: no key for offer " + offer_id);
  // Copied first, as the erase invalidates `it`.
  std::string key = it->second;
  offers_.erase(it);
  devices_[device_id] = key;
  if (auto st = WriteLocked(); !st) return Fail(st.error());
  return key;
}

void PairKeyStore::DropOffer(const std::string& offer_id) {
  MutexLock lock(mu_);
  offers_.erase(offer_id);
}

// DeviceKey takes and drops the lock, so the derivation runs on a copy outside it. A failed
// derivation looks the same to the caller as an unknown device.
std::optional<std::string> PairKeyStore::TerminalKey(const std::string& device_id) const {
  auto root = DeviceKey(device_id);
  if (!root) return std::nullopt;
  auto key = e2ee::TerminalKey(*root, device_id);
  if (!key) return std::nullopt;
  return *key;
}

Status PairKeyStore::WriteLocked() const {
  // Success without a file, so BindDevice works for a memory-only store.
  if (path_.empty()) return {};
  Json object = Json::object();
  // std::map iterates in sorted order, so the members come out sorted.
  for (const auto& [device_id, key] : devices_) object[device_id] = e2ee::EncodeKey(key);
  std::string text = DumpJsonIndented(object, 2) + "\n";
  // The directory may not exist before the first key is written.
  if (auto st = SecureMkdirAll(DirName(path_)); !st) {
    return FailWrap("create pairing key directory", st.error());
  }
  if (auto st = WriteFileAtomic(path_, text, 0600); !st) {
    return FailWrap("write pairing keys", st.error());
  }
  return {};
}

}  // namespace tiderun::remote
