// A test beside the fake relay: a temporary folder whose "home" is the data
// home (VESK_HOME), the fake started in its "relay" with that home's tunnel
// key allowed for "g1", and `cfg` binding a group to it.
//
//   class StatsFlush : public e2e::FakeRelayTest { ... };
//   TEST_F(StatsFlush, ...) { ... s.Flush({}, cfg) ... fake->Log() ... }
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "group/relay.h"
#include "support/fake_relay/fake_relay.h"
#include "testkit/testkit.h"

namespace vesk::e2e {

class FakeRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = FakeRelay::StartFor(tmp.Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    fake = std::move(*r);
    cfg = fake->RelayAs("g1");
  }

  testkit::TempDir tmp;
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  std::unique_ptr<FakeRelay> fake;
  group::Relay cfg;
};

}  // namespace vesk::e2e
