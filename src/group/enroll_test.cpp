// Binding the group after an enrolment or a link (`Enroll`).
#include <gtest/gtest.h>

#include "group/group.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

// Instance and kind are fixed, so two of these differ only by user and revision.
Identity personal(std::string user, int64_t revision) {
  return {.instanceId = "inst", .userId = std::move(user), .kind = "personal", .revision = revision};
}

TEST(GroupEnroll, RulesAndPersistence) {
  testkit::TempDir tmp;
  auto g = std::move(Group::New(tmp.path(), "书房").value());
  const Relay relay{.tenant = "alice", .number = 1, .domain = "relay.example.com",
                    .tunnel = {.host = "ssh.example.com", .port = 22, .user = "u", .hostKey = "ssh-ed25519 AAAA"}};
  const std::string gid = g->GroupID();
  // Read before the first enrolment, to show below that it raises the version by exactly one.
  const int64_t v = g->Snapshot().v;

  // Without an identity: the local one stays, relay and address are bound.
  ASSERT_TRUE(g->Enroll(gid, "abcdefghij", std::nullopt, relay));
  EXPECT_EQ(g->Identity().kind, "local");
  EXPECT_EQ(g->MyName(), "abcdefghij.relay.example.com");
  EXPECT_EQ(g->Snapshot().v, v + 1) << "a commit";

  // Changes what may move (domain, tunnel host, port and protocol) and keeps tenant, number and
  // host key.
  Relay moved = relay;
  moved.domain = "relay2.example.com";
  moved.tunnel.host = "ssh2.example.com";
  moved.tunnel.port = 2222;
  moved.tunnel.protocol = 2;
  Relay otherTenant = relay;
  otherTenant.tenant = "bob";
  Relay otherKey = relay;
  otherKey.tunnel.hostKey = "ssh-ed25519 BBBB";
  // The cases share one group and run in order: the revision 3 stored by the fifth is what the
  // next two are measured against, and the last shows that an equal revision passes. Another owner
  // is refused even with the higher revision 9.
  struct Case {
    std::string name;
    std::string groupId;
    std::optional<Identity> identity;
    Relay relay;
    // Empty where the enrolment has to succeed.
    std::string error;
  } cases[] = {
      {"another group id", "0000000000000000", personal("u1", 1), relay, "主机组已变更，请重新开通"},
      {"another tenant", gid, personal("u1", 1), otherTenant, "邀请码对应的用户或远程服务与主机组不符，无法混用"},
      {"another host key", gid, personal("u1", 1), otherKey, "邀请码对应的用户或远程服务与主机组不符，无法混用"},
      {"an identity that is not valid", gid, Identity{.instanceId = "inst", .kind = "personal"}, relay,
       "开通回应的用户身份不符"},
      {"the first valid identity", gid, personal("u1", 3), relay, ""},
      {"an older revision", gid, personal("u1", 2), relay, "开通回应的用户身份不符"},
      {"another owner", gid, personal("u2", 9), relay, "开通回应的用户身份不符"},
      {"a new domain, tunnel host and port", gid, personal("u1", 3), moved, ""},
  };
  for (const Case& c : cases) {
    auto st = g->Enroll(c.groupId, "kkkkkkkkkk", c.identity, c.relay);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.name;
  }
  EXPECT_EQ(g->Relay(), moved);
  // The refused identities (revision 2, user `u2`) must not have replaced the stored one.
  EXPECT_EQ(g->Identity(), personal("u1", 3));

  // Saved: a restart reads it back.
  g.reset();
  auto again = std::move(Group::New(tmp.path(), "书房").value());
  EXPECT_EQ(again->Relay(), moved);
  EXPECT_EQ(again->Identity(), personal("u1", 3));
  // The address comes from the last case and the domain from `moved`.
  EXPECT_EQ(again->MyName(), "kkkkkkkkkk.relay2.example.com");
}

}  // namespace
}  // namespace vesk::group
