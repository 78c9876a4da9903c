/*
 * Compares DaysFromCivil with fixed day counts around 1970 and a leap day.
 */
#include "base/civil.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// For 1-1-1 January moves the year to 0: 0 + 306 - 719468 = -719162.
TEST(Civil, DaysFromCivilAcrossLeapYearsAndTheEpoch) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t want;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},   {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508}, {2025, 1, 2, 20090},  {1, 1, 1, -719162},
  };
  for (const auto& c : cases) EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
}

}  // namespace
}  // namespace vesk
