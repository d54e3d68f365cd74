/*
 * Errors are checked for what callers see: the message text, the kind that survives wrapping, and
 * the passage through TRY.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tunnelsmith::base {
namespace {

TEST(ErrorTest, WrapRendersContextThenCauseAndKeepsKind) {
  Error inner("no free ports available", ErrorKind::kNotFound);
  Error outer = Wrap("failed to allocate port", inner);
  EXPECT_EQ(outer.message(), "failed to allocate port: no free ports available");
  EXPECT_TRUE(outer.IsNotFound());
  // ASSERT stops the test here, since the next line dereferences the cause.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "no free ports available");
}

TEST(ErrorTest, SystemErrorIsLowerCase) {
  EXPECT_EQ(SystemError("open /x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_EQ(SystemError("open /x", EACCES).message(), "open /x: permission denied");
}

// TRY returns from this function on failure, so the success value below it is not reached.
Status FailsThrough() {
  TRY(Status(Fail("boom")));
  return {};
}

TEST(ErrorTest, TryPassesTheErrorUpUnchanged) {
  Status s = FailsThrough();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "boom");
}

}  // namespace
}  // namespace tunnelsmith::base
