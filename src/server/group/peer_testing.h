// Tests of the group area: a relay configuration and a second host, so that
// writes of the group commit and go out.
#pragma once

#include <gtest/gtest.h>

#include "group/group.h"
#include "group/join.h"
#include "group/keys.h"

namespace vesk::server::testing {

inline void SetTestRelay(group::Group& g) {
  ASSERT_TRUE(g.SetRelay({.tenant = "acme",
              .number = 1,
              .domain = "relay.test",
              .tunnel = {.host = "127.0.0.1",
                         .port = 1,
                         .user = "g1",
                         .hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t"}}));
}

// Admits another host, which never answers.
inline void AddTestPeer(group::Group& g) {
  SetTestRelay(g);
  auto card = group::HostToJSON(group::Host{.id = "abcdef01", .slot = 1, .name = "另一台", .os = "linux",
                                            .arch = "amd64", .sign = group::Pub(group::NewKey()),
                                            .box = group::Pub(group::NewKey()), .tls = group::Pub(group::NewKey()),
                                            .added = 1});
  auto r = g.Accept(jsx::Value(card), jsx::Value(jsx::NewObject()));
  ASSERT_EQ(r.status, 200) << *jsx::Marshal(r.body);
  ASSERT_GT(g.Hosts().size(), 1u);
}

}  // namespace vesk::server::testing
