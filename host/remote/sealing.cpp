/*
 * Seals outgoing terminal data and opens incoming input with the key that the store holds for a
 * device. The methods look the key up anew at each call, and its absence decides between sealed
 * and plain handling. Each seal is bound to a label, a session and a sequence, so opening needs
 * the same three values. A wrapped publisher keeps the key it was made with.
 */
#include "host/remote/sealing.h"

#include "proto/e2ee.h"

namespace tiderun::remote {

model::Publisher SealingPublisher(std::string terminal_key, model::Publisher next) {
  // Key and `next` move into the closure, so the publisher does not depend on the Sealing that
  // made it.
  return [key = std::move(terminal_key), next = std::move(next)](const model::Event& event)
             -> Status {
    if (event.type != "terminal.output" && event.type != "terminal.frame") {
      return next ? next(event) : Status{};
    }
    auto sealed =
        e2ee::Seal(key, event.data, e2ee::AssociatedData(event.type, event.session_id,
                                                         event.sequence));
    if (!sealed) return Fail(sealed.error());
    // Only the copy's data and enc change; type, session and sequence stay readable, as the
    // receiver needs them to rebuild the associated data.
    model::Event out = event;
    out.data = std::move(*sealed);
    out.enc = e2ee::kVersion;
    return next ? next(out) : Status{};
  };
}

std::optional<std::string> Sealing::TerminalEncryptionKey(const std::string& device_id) const {
  if (!store_) return std::nullopt;
  return store_->TerminalKey(device_id);
}

model::Publisher Sealing::SealTerminalOutput(const std::string& device_id,
                                             model::Publisher publisher) const {
  auto key = TerminalEncryptionKey(device_id);
  if (!key) return publisher;
  return SealingPublisher(std::move(*key), std::move(publisher));
}

std::string Sealing::PairingKey(const std::string& offer_id) const {
  if (!store_) return "";
  auto key = store_->OfferKey(offer_id);
  return key ? e2ee::EncodeKey(*key) : "";
}

Result<std::string> Sealing::SealForDevice(const std::string& device_id, std::string_view label,
                                           const std::string& session_id, uint64_t sequence,
                                           std::string_view bytes) const {
  auto key = TerminalEncryptionKey(device_id);
  if (!key) return std::string(bytes);
  return e2ee::Seal(*key, bytes, e2ee::AssociatedData(label, session_id, sequence));
}

std::string Sealing::EncForDevice(const std::string& device_id) const {
  return TerminalEncryptionKey(device_id) ? e2ee::kVersion : "";
}

Result<std::string> Sealing::OpenFromDevice(const std::string& device_id, std::string_view label,
                                            const std::string& session_id, uint64_t sequence,
                                            std::string_view bytes) const {
  auto key = TerminalEncryptionKey(device_id);
  // Unlike SealForDevice, a missing key is an error here, so bytes that were to be opened are not
  // handed on as plain text.
  if (!key) return Fail(kTerminalKeyUnavailable);
  return e2ee::Open(*key, bytes, e2ee::AssociatedData(label, session_id, sequence));
}

Result<std::string> Sealing::OpenTerminalInput(const std::string& device_id,
                                               const std::string& session_id,
                                               std::string_view enc,
                                               std::string_view data) const {
  // The marker is tested before the key, so "v1" input from a device without a key fails instead
  // of passing as plain text.
  if (enc == e2ee::kVersion) {
    auto plain = OpenFromDevice(device_id, kInputLabel, session_id, 0, data);
    if (!plain) return Fail(kCouldNotOpenInput);
    return plain;
  }
  // Covers an empty enc as well as unknown ones such as "v2".
  if (TerminalEncryptionKey(device_id)) return Fail(kCouldNotOpenInput);
  return std::string(data);
}

}  // namespace tiderun::remote
