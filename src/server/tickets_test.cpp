// File tickets with a clock of their own: distinct names, lookups, expiry.
#include "server/tickets.h"

#include <gtest/gtest.h>

namespace vesk::server {
namespace {

TEST(FileTickets, IssuedTicketsServeTheirFileUntilTheyExpire) {
  auto now = FileTickets::Clock::now();
  // The store reads its time through this lambda, so moving `now` moves its clock and nothing has
  // to sleep.
  FileTickets t([&] { return now; });
  std::string a = t.Issue({.bytes = "png", .mime = "image/png", .name = "a.png"});
  std::string b = t.Issue({.bytes = "other", .mime = "text/plain", .name = ""});
  ASSERT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  ASSERT_TRUE(t.Get(a));
  EXPECT_EQ(t.Get(a)->bytes, "png");
  EXPECT_EQ(t.Get(b)->mime, "text/plain");
  EXPECT_FALSE(t.Get("nope"));
  EXPECT_FALSE(t.Get(""));
  now += FileTickets::kLife - std::chrono::seconds(1);
  EXPECT_TRUE(t.Get(a));
  // Lands exactly on the end of the life, which already counts as expired.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(t.Get(a));
  EXPECT_FALSE(t.Get(b));
}

}  // namespace
}  // namespace vesk::server
