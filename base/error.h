// Error values for the whole daemon.
//
// Operations return `Result<T>` (std::expected<T, Error>) or `Status`. An Error
// carries its complete text, built the way it is shown ("read metadata: " +
// cause), and a kind. The kind is kept through every `Wrap`, so a caller can
// recognise the few errors that matter by identity however deeply they were
// wrapped; every other error is just text.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tiderun {

enum class ErrorKind {
  kOther = 0,
  kNotFound,              // the store has no session with that id
  kConfirmationRequired,  // stopping a session needs an explicit confirmation
  kNameEmpty,             // terminal name is empty after trimming
  kNameTooLong,           // terminal name has more than 48 code points
  kNameControl,           // terminal name holds a control character
  kVersionConflict,       // a rename raced another client; payload: the stored session
  kNotAvailable,          // the feature is not built into this daemon yet
  kLeaseNotHeld,          // the device does not hold the control lease of the session
  kLeaseConflict,         // another device controls the session
  kLeaseInvalid,          // the lease id is unknown or the lease has expired
  kLeaseNotOwned,         // the lease belongs to another device
  kApprovalNotFound,         // no pending approval request has that id
  kApprovalExpired,          // the approval request ran out of time
  kApprovalConsumed,         // the approval request was already answered
  kApprovalSignatureInvalid, // the signed decision does not verify
  kApprovalDecisionInvalid,  // not one of the four decisions, or not a permission request
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // The complete text, context prefixes included.
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // Extra value carried by a recognisable error (the stored record of a
  // version conflict). Kept through wrapping.
  const std::any& payload() const { return payload_; }
  Error&& WithPayload(std::any payload) && {
    payload_ = std::move(payload);
    return std::move(*this);
  }

  // The errno behind a system-call failure, 0 for others. Kept through wrapping
  // so callers can tell "does not exist" (ENOENT) from other failures.
  int sys_errno() const { return sys_errno_; }
  Error&& WithErrno(int err) && {
    sys_errno_ = err;
    return std::move(*this);
  }

  // "context: text", keeping the kind, payload and errno.
  Error Wrap(std::string_view context) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::any payload_;
  int sys_errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps the error of a failed result with a context: Fail(Wrap("read metadata", r.error())).
inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected(cause.Wrap(context));
}

// An error describing errno: "No such file or directory".
Error ErrnoError(int err);
// "context: No such file or directory".
Error ErrnoError(std::string_view context, int err);

}  // namespace tiderun
