// Storing an identity the relay vouched for (`SetIdentity`).
#include <gtest/gtest.h>

#include "group/group.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

// Instance id and kind stay fixed, so the cases differ by user and revision alone.
Identity personal(std::string user, int64_t revision) {
  return {.instanceId = "inst", .userId = std::move(user), .kind = "personal", .revision = revision};
}

TEST(SetIdentity, RulesAndPersistence) {
  testkit::TempDir tmp;
  auto g = std::move(Group::New(tmp.path(), "书房").value());
  const Relay relay{.tenant = "alice", .number = 1, .domain = "relay.example.com",
                    .tunnel = {.host = "ssh.example.com", .port = 22, .user = "u", .hostKey = "ssh-ed25519 AAAA"}};
  const std::string gid = g->GroupID();
  // The id and identity are fine here; the call fails because the group holds no relay to compare
  // with the one passed in.
  EXPECT_EQ(g->SetIdentity(gid, relay, personal("u1", 3)).error().message, "远程身份与当前主机组不符");  // no relay yet
  EXPECT_TRUE(g->SetRelay(relay));
  // Read after SetRelay, so the comparison at the end covers the SetIdentity calls alone.
  const int64_t v = g->Snapshot().v;

  Relay portMoved = relay;
  portMoved.tunnel.port = 23;
  // The rows share one group and run in order. The first stores u1 at revision 3, which is what
  // makes revision 2 out of date later, and the last raises it to 5. An empty `error` means the
  // call must succeed.
  struct Case {
    std::string name;
    std::string groupId;
    Relay relay;
    Identity identity;
    std::string error;
  } cases[] = {
      {"local identity takes any valid one", gid, relay, personal("u1", 3), ""},
      {"same revision", gid, relay, personal("u1", 3), ""},
      {"older revision", gid, relay, personal("u1", 2), "远程身份不符或版本过期"},
      {"another user", gid, relay, personal("u2", 9), "远程身份不符或版本过期"},
      {"another group id", "0000000000000000", relay, personal("u1", 4), "远程身份与当前主机组不符"},
      {"tunnel port changed", gid, portMoved, personal("u1", 4), "远程身份与当前主机组不符"},
      {"not valid", gid, relay, Identity{.instanceId = "inst", .kind = "personal"}, "远程身份与当前主机组不符"},
      {"newer revision", gid, relay, personal("u1", 5), ""},
  };
  for (const Case& c : cases) {
    auto st = g->SetIdentity(c.groupId, c.relay, c.identity);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.name;
  }
  EXPECT_EQ(g->Identity(), personal("u1", 5));
  EXPECT_EQ(g->Snapshot().v, v);  // saved, not a new version for the peers

  // Saved: a restart reads it back.
  g.reset();
  // The old group was reset first, so this identity can come from the directory alone.
  auto again = std::move(Group::New(tmp.path(), "书房").value());
  EXPECT_EQ(again->Identity(), personal("u1", 5));
}

}  // namespace
}  // namespace vesk::group
