// Pending categories expire by age, per map; renames and deletes reach both.
#include "server/sessions/groups_api.h"

#include <gtest/gtest.h>

namespace vesk::server {
namespace {

TEST(PendingGroupsTest, EntriesExpireByTheirOwnAge) {
  auto now = std::chrono::system_clock::now();
  PendingGroups p([&] { return now; });
  p.Set("s1", "甲");
  p.SetTrust(7, "乙");
  now += std::chrono::minutes(30);
  EXPECT_EQ(p.TakeTrust(7), "乙");  // exactly 30 minutes is not yet expired
  p.SetTrust(8, "乙");
  now += std::chrono::minutes(31);
  EXPECT_EQ(p.TakeTrust(8), "");
  now = now - std::chrono::minutes(61) + std::chrono::hours(24);
  EXPECT_EQ(p.Peek("s1"), "甲");
  now += std::chrono::seconds(1);
  EXPECT_EQ(p.Peek("s1"), "");
  EXPECT_EQ(p.Take("s1"), "");
}

TEST(PendingGroupsTest, RenameAndRemoveReachBothMaps) {
  PendingGroups p;
  p.Set("s1", "甲");
  p.SetTrust(7, "甲");
  p.Set("s2", "丙");
  p.Rename("甲", "乙");
  EXPECT_EQ(p.Peek("s1"), "乙");
  p.Remove("乙");
  EXPECT_EQ(p.Peek("s1"), "");
  EXPECT_EQ(p.TakeTrust(7), "");
  EXPECT_EQ(p.Take("s2"), "丙");
  p.Set("", "x");
  p.SetTrust(0, "x");
  EXPECT_EQ(p.TakeTrust(0), "");
}

}  // namespace
}  // namespace vesk::server
