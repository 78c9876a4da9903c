#include "base/version.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

// Each row ranks its first version below its second.
TEST(Version, Order) {
  struct Case {
    std::string lower, higher;
  } cases[] = {
      {"2.0.0-beta.2", "2.0.0-beta.10"},  // pre-release numbers as numbers
      {"2.0.0-beta.10", "2.0.0"},         // a release above its pre-releases
      {"2.0.0-alpha", "2.0.0-beta"},
      {"2.0.0-beta", "2.0.0-beta.1"},     // fewer parts rank lower
      {"2.0.0-rc.1", "2.0.0-RC.2"},       // text without regard to case
      {"2.0.0-rc9", "2.0.0-rc10"},        // digit runs inside a part
      {"2.0.0-1", "2.0.0-alpha"},         // digits below text
      {"1.9.9", "1.10.0"},
      {"1.2", "1.2.1"},
      {"9.0.0", "v18.20.4"},
      {"latest", "0.0.1"},                // unparsable ranks lowest
      {"", "0.0.0-a"},
      {"99999999999999999998.0", "99999999999999999999.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.lower, c.higher), -1) << c.lower << " < " << c.higher;
    EXPECT_EQ(CompareVersion(c.higher, c.lower), 1) << c.higher << " > " << c.lower;
  }
  struct Same {
    std::string a, b;
  } same[] = {
      {"1.2.3", "v1.2.3"}, {"1.2", "1.2.0"}, {"1.2.3+build.5", "1.2.3"}, {"2.0.0-RC.1", "2.0.0-rc.1"},
      {"01.2.3", "1.2.3"}, {"latest", "x"},  {" 1.0.0\n", "1.0.0"},
  };
  for (const Same& c : same) EXPECT_EQ(CompareVersion(c.a, c.b), 0) << c.a << " = " << c.b;
}

}  // namespace
}  // namespace vesk
