// Error values for the whole daemon.
//
// Operations return `Result<T>` (std::expected<T, Error>) or `Status`. An Error
// carries its complete text, built the way it is shown ("read metadata: " +
// cause), and a kind. The kind is kept through every `Wrap`, so a caller can
// recognise the few errors that matter by identity however deeply they were
// wrapped; every other error is just text.
//
// A kind is an ErrorKind object, compared by address. Base defines only the
// generic ones; the module that raises an error defines its kind in its own
// header, next to the error's text:
//
//   inline constexpr ErrorKind kLeaseConflictKind{"lease conflict"};
//   return Fail(kLeaseConflict, kLeaseConflictKind);
//   if (err.Is(remote::kLeaseConflictKind)) ...
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tiderun {

// The identity of a recognisable error. Define each one once, `inline
// constexpr` in a header, so every translation unit sees the same object.
struct ErrorKind {
  std::string_view name;  // for logs and test failures only
};

// A record the caller asked for does not exist.
inline constexpr ErrorKind kNotFoundKind{"not found"};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, const ErrorKind& kind) : text_(std::move(text)), kind_(&kind) {}
  // Kinds are told apart by address, which a temporary does not keep.
  Error(std::string text, const ErrorKind&& kind) = delete;

  // The complete text, context prefixes included.
  const std::string& text() const { return text_; }
  // The kind, or null for an error that is just text.
  const ErrorKind* kind() const { return kind_; }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }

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
  const ErrorKind* kind_ = nullptr;
  std::any payload_;
  int sys_errno_ = 0;
};

// A value or the error that stopped it; Status when there is no value. Both
// are classes of their own rather than aliases of std::expected, because
// [[nodiscard]] on Error does not reach std::expected: a result the caller
// drops unread would compile silently. Code that means to ignore one says so
// with a cast to void and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(std::string text, const ErrorKind& kind) {
  return std::unexpected(Error(std::move(text), kind));
}
std::unexpected<Error> Fail(std::string text, const ErrorKind&& kind) = delete;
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
