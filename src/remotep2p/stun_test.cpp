/*
 * Checks the order in which STUN sources win, the filtering and parsing of STUN URLs, and the ICE
 * interface and address filters. Most tests walk a table and name the failing row through
 * SCOPED_TRACE or the streamed value. The source test works through environment variables, so it
 * sets both of them for each row before it asks for the list.
 */
#include "remotep2p/stun.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::remotep2p {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Each row sets the two variables and the caller's list, so a row shows which source wins when
// several are present. The relay rows prove that a given list beats the test tick and that an
// empty one does not fall back to the built-in servers.
TEST(STUNList, SourcesInOrder) {
  const std::optional<std::vector<std::string>> relay = std::vector<std::string>{"stun:relay.example:3478"};
  struct Case {
    const char* name;
    const char* stunEnv;  // null: unset
    const char* tick;
    std::optional<std::vector<std::string>> given;
    std::vector<std::string> want;
    size_t wantSize;  // for the built-in list, whose names are ours to change
  } cases[] = {
      {"empty variable wins over the relay's list", "", nullptr, relay, {}, 0},
      {"variable parsed", " stun:a.example:3478 , turn:b.example", nullptr, relay, {"stun:a.example:3478"}, 1},
      {"relay list unchanged", nullptr, "1", relay, *relay, 1},
      {"empty relay list kept empty", nullptr, nullptr, std::vector<std::string>{}, {}, 0},
      {"test tick: none", nullptr, "1", std::nullopt, {}, 0},
      {"empty test tick: built-in", nullptr, "", std::nullopt, {}, 3},
      {"no tick: built-in", nullptr, nullptr, std::nullopt, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    env.Set("VESK_REMOTE_STUN", c.stunEnv);
    env.Set("VESK_TEST_TICK", c.tick);
    auto got = ConfiguredSTUNURLs(c.given);
    ASSERT_THAT(got, SizeIs(c.wantSize));
    // A size of 3 marks the built-in list, which is checked by form instead of by name. A new row
    // that expects three exact URLs would land here and never be compared with want.
    if (c.wantSize == 3) {
      for (const auto& u : got) {
        EXPECT_TRUE(u.starts_with("stun:") && u.ends_with(":3478")) << u;
        EXPECT_TRUE(parseSTUNURL(u).has_value()) << u;
      }
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(STUNList, KeepsOnlyPlainStunItems) {
  EXPECT_THAT(parseSTUNList(" stun:one.example:3478 ,turn:two.example:3478, stun:u@three.example ,STUN:four.example"),
              ElementsAre("stun:one.example:3478"));
  EXPECT_THAT(parseSTUNList(""), IsEmpty());
  EXPECT_THAT(parseSTUNList("stun:a/b,stun:a?x,stun:a#f,stun:[::1]:19302,stun:b"),
              ElementsAre("stun:[::1]:19302", "stun:b"));
}

// In "stun:::1" the host ends at the first colon and is therefore empty, which is why IPv6 needs
// brackets.
TEST(STUNList, Addresses) {
  struct Case {
    const char* url;
    bool ok;
    STUNAddress want;
  } cases[] = {
      {"stun:127.0.0.1:3479", true, {"127.0.0.1", 3479}},
      {"stun:stun.example", true, {"stun.example", 3478}},
      {"stun:[::1]:5000", true, {"::1", 5000}},
      {"stun:[::1]", true, {"::1", 3478}},
      {"stun:", false, {}},
      {"stun:host:", false, {}},
      {"stun:host:0", false, {}},
      {"stun:host:70000", false, {}},
      {"stun:host:12x", false, {}},
      {"stun:::1", false, {}},
      {"turn:host", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseSTUNURL(c.url);
    // The assertion ends the test on a mismatch, so the dereference below never touches a failed
    // result.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// "TAP-Windows" is refused only because names are lowercased first, and "vEthernet (WSL)" because
// it then starts with "veth".
TEST(ICEFilters, Interfaces) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"eth0", true},        {"wlan0", true},      {"lo", true},          {"en0", true},
      {"Ethernet 2", true},  {"utun3", false},     {"tun0", false},       {"TAP-Windows", false},
      {"awdl0", false},      {"llw0", false},      {"anpi1", false},      {"vmnet8", false},
      {"vboxnet0", false},   {"docker0", false},   {"br-1a2b", false},    {"veth12", false},
      {"ppp0", false},       {"ipsec0", false},    {"wg0", false},        {"tailscale0", false},
      {"zt7nnig26", false},  {"vEthernet (WSL)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowInterface(c.name), c.allowed) << c.name;
}

TEST(ICEFilters, Addresses) {
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},      {"192.168.1.10", true},  {"::1", true},           {"2001:db8::1", true},
      {"198.17.255.255", true}, {"198.18.0.1", false},   {"198.19.255.254", false}, {"198.20.0.0", true},
      {"169.254.3.4", false},   {"fe80::1", false},      {"febf::1", false},      {"fec0::1", true},
      {"::ffff:198.18.0.1", false}, {"::ffff:169.254.1.1", false}, {"::ffff:10.0.0.1", true},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowIPText(c.ip), c.allowed) << c.ip;
  // Text can only yield 4 or 16 bytes, so other lengths, including none, are tested on allowIP
  // directly.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(allowIP(five));
  EXPECT_FALSE(allowIP({}));
}

}  // namespace
}  // namespace vesk::remotep2p
