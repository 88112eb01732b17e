/*
 * Checks that an error's kind, payload and errno survive repeated wrapping while context is added
 * in front of its text, and that a Result is built, assigned and tested like the std::expected it
 * derives from.
 */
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
  // ErrnoError records an errno but no kind, so callers tell such errors apart by sys_errno().
  EXPECT_EQ(sys.kind(), nullptr);
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd");
  return n / 2;
}

TEST(Result, BuildsAndAssignsLikeExpected) {
  Result<int> half = Half(4);
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, 2);
  half = Fail("later");
  EXPECT_EQ(half.error().text(), "later");
  // Goes through Result's own converting constructor.
  std::expected<int, Error> plain = 7;
  Result<int> from_plain = plain;
  EXPECT_EQ(*from_plain, 7);
  Status ok;
  EXPECT_TRUE(ok);
  Status refused = Fail("no", kNotFoundKind);
  EXPECT_TRUE(refused.error().Is(kNotFoundKind));
  EXPECT_FALSE(Half(3));
}

}  // namespace
}  // namespace tiderun
