// What this host publishes as its direct addresses: the explicit list
// before the relay dial before a loopback TLS host.
#include "server/group/direct_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "group/direct.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

TEST(LocalDirectAddrsTest, TheExplicitListWinsThenTheRelayDialThenTheTLSHost) {
  struct Case {
    std::string name;
    const char* direct;
    const char* relayDial;
    const char* tlsHost;  // config.json's, or none
    std::optional<std::vector<std::string>> want;  // none: whatever the interfaces give
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"the explicit list, cleaned", "10.0.0.2:9000, bad,10.0.0.2:9000", "127.0.0.1:1", "localhost", V{"10.0.0.2:9000"}},
      {"blanks are no list", "  ", "127.0.0.1:1", nullptr, V{}},
      {"the relay dial publishes none", nullptr, "127.0.0.1:1", "0.0.0.0", V{}},
      {"a localhost TLS host publishes none", nullptr, nullptr, " LocalHost ", V{}},
      {"a loopback TLS host publishes none", nullptr, nullptr, "127.0.0.1", V{}},
      {"an IPv6 loopback TLS host publishes none", nullptr, nullptr, "::1", V{}},
      {"any other host publishes the interfaces'", nullptr, nullptr, "0.0.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv env;
    env.Set("VESK_DIRECT_ADDRS", c.direct);
    env.Set("VESK_RELAY_DIAL", c.relayDial);
    env.Set("VESK_TLS_HOST", nullptr);
    auto doc = jsx::Obj({{"tlsPort", 7731}});
    if (c.tlsHost) doc->Set("tlsHost", c.tlsHost);
    config::Config cfg(doc);
    const std::vector<std::string> got = LocalDirectAddrs(cfg);
    if (c.want) EXPECT_EQ(got, *c.want) << c.name;
    else EXPECT_EQ(got, group::CollectDirectAddrs(7731)) << c.name;
  }
}

}  // namespace
}  // namespace vesk::server
