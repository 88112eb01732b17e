#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tiderun {
namespace {

TEST(Error, WrapKeepsKindPayloadAndErrno) {
  Error base = Error("terminal session not found", kNotFoundKind).WithPayload(42);
  Error wrapped = base.Wrap("rename").Wrap("session.rename");
  EXPECT_EQ(wrapped.text(), "session.rename: rename: terminal session not found");
  EXPECT_TRUE(wrapped.Is(kNotFoundKind));
  EXPECT_EQ(std::any_cast<int>(wrapped.payload()), 42);

  Error sys = ErrnoError("read metadata", ENOENT).Wrap("open store");
  EXPECT_EQ(sys.text(), "open store: read metadata: No such file or directory");
  EXPECT_EQ(sys.sys_errno(), ENOENT);
  EXPECT_EQ(sys.kind(), nullptr);
}

}  // namespace
}  // namespace tiderun
