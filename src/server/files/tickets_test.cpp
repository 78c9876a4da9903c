// File tickets with a clock of their own: distinct names, lookups by their
// owner, expiry.
#include "server/files/tickets.h"

#include <gtest/gtest.h>

namespace vesk::server {
namespace {

TEST(FileTickets, IssuedTicketsServeTheirFileUntilTheyExpire) {
  auto now = FileTickets::Clock::now();
  FileTickets t([&] { return now; });
  std::string a = t.Issue({.bytes = "png", .mime = "image/png", .name = "a.png", .owner = "dev1"});
  std::string b = t.Issue({.bytes = "other", .mime = "text/plain", .name = "", .owner = "dev1"});
  ASSERT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  ASSERT_TRUE(t.Get(a, "dev1"));
  EXPECT_EQ(t.Get(a, "dev1")->bytes, "png");
  EXPECT_EQ(t.Get(b, "dev1")->mime, "text/plain");
  EXPECT_FALSE(t.Get("nope", "dev1"));
  EXPECT_FALSE(t.Get("", "dev1"));
  // Another device, or the computer itself, cannot use a device's ticket.
  EXPECT_FALSE(t.Get(a, "dev2"));
  EXPECT_FALSE(t.Get(a, "admin"));
  EXPECT_FALSE(t.Get(a, ""));
  now += FileTickets::kLife - std::chrono::seconds(1);
  EXPECT_TRUE(t.Get(a, "dev1"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(t.Get(a, "dev1"));
  EXPECT_FALSE(t.Get(b, "dev1"));
}

}  // namespace
}  // namespace vesk::server
