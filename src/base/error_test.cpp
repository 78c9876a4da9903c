/*
 * Checks that TRY passes an error up through nested calls, and that FromErrno names the call and
 * picks the code.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vesk {
namespace {

Result<int> half(int x) {
  if (x % 2 != 0) return Fail(Code::kInvalid, "不是偶数");
  return x / 2;
}

Result<int> quarter(int x) {
  int h = TRY(half(x));
  return TRY(half(h));
}

Status checkEven(int x) {
  // The halved value is dropped; only the early return on failure matters.
  TRY(half(x));
  return {};
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, which is odd, so the second call fails inside the return expression.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInvalid);
  EXPECT_EQ(r.error().message, "不是偶数");
  EXPECT_TRUE(checkEven(4));
  EXPECT_FALSE(checkEven(3));
}

TEST(Error, FromErrnoNamesTheCallAndMapsTheCode) {
  struct Case {
    int err;
    Code code;
  } cases[] = {{ENOENT, Code::kNotFound}, {EEXIST, Code::kExists}, {EACCES, Code::kPermission},
               {ENOSPC, Code::kNoSpace}, {EDQUOT, Code::kNoSpace}, {EIO, Code::kIO}};
  for (const auto& c : cases) {
    Error e = Error::FromErrno("open", c.err);
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_TRUE(e.message.starts_with("open: ")) << e.message;
  }
}

}  // namespace
}  // namespace vesk
