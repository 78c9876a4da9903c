#include "jsx/jsx.h"

#include <gtest/gtest.h>

namespace vesk::jsx {
namespace {

TEST(Decode, RoundTripKeepsOrderAndNumberText) {
  auto v = Decode(R"({"b":1,"a":2.50,"b":3})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Marshal(*v).value(), R"({"b":3,"a":2.50})");
}

}  // namespace
}  // namespace vesk::jsx
