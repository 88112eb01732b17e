#include "base/error.h"

#include <cstring>

namespace tiderun {

Error Error::Wrap(std::string_view context) const {
  Error wrapped(std::string(context) + ": " + text_);
  wrapped.kind_ = kind_;
  wrapped.payload_ = payload_;
  wrapped.sys_errno_ = sys_errno_;
  return wrapped;
}

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return Error(msg).WithErrno(err);
}

Error ErrnoError(std::string_view context, int err) { return ErrnoError(err).Wrap(context); }

}  // namespace tiderun
