// The failures of a call to the daemon, as the app shows them.
//
// Every HostClient operation fails with exactly one HostClientError, and its
// description() is the text the app puts in front of the user unchanged (the
// model's banner, the hotkeys' alerts). The daemon's own error answers arrive
// as HostAPIError inside the requestFailed case. Plain values, any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "kit/records.h"

namespace tiderun::kit {

// An error object in the daemon's answer.
struct HostAPIError {
  std::string code;     // machine code, e.g. "version_conflict", "operation_failed"
  std::string message;  // shown to the user unchanged
  // Only "version_conflict" carries data: the session's current record.
  std::optional<RenameResult> data;

  // The user-facing text: the message.
  const std::string& description() const { return message; }
  bool operator==(const HostAPIError&) const = default;
};

class HostClientError {
 public:
  enum class Kind {
    connectionFailed,  // payload: the system's text for the failing call's errno
    decodingFailed,    // payload: why the response could not be read
    requestFailed,     // payload: the daemon's HostAPIError
    socketPathTooLong,
    disconnected,        // the daemon closed the connection before a line end
    responseIDMismatch,  // the answer belongs to another request
    missingResult,
    responseTooLarge,  // 2 MiB without a line end
    timedOut,          // a single read or write outlasted the time-out
  };

  static HostClientError connectionFailed(std::string reason);
  static HostClientError decodingFailed(std::string reason);
  static HostClientError requestFailed(HostAPIError error);
  static HostClientError socketPathTooLong() { return HostClientError(Kind::socketPathTooLong); }
  static HostClientError disconnected() { return HostClientError(Kind::disconnected); }
  static HostClientError responseIDMismatch() { return HostClientError(Kind::responseIDMismatch); }
  static HostClientError missingResult() { return HostClientError(Kind::missingResult); }
  static HostClientError responseTooLarge() { return HostClientError(Kind::responseTooLarge); }
  static HostClientError timedOut() { return HostClientError(Kind::timedOut); }

  Kind kind() const { return kind_; }
  // The reason of connectionFailed and decodingFailed; empty otherwise.
  const std::string& reason() const;
  // The daemon's error of requestFailed; nothing otherwise.
  const HostAPIError* apiError() const { return std::get_if<HostAPIError>(&payload_); }

  // The text shown to the user.
  std::string description() const;

  bool operator==(const HostClientError&) const = default;

 private:
  explicit HostClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, std::string, HostAPIError> payload_;
};

}  // namespace tiderun::kit
