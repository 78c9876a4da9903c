// One consistent host group written into several data homes before their
// services start: each home gets its own `host-key.json` and the same
// `group.json` (relay configuration, every host's public keys, slot and
// relay address). Joining a group takes its place once it exists.
#pragma once

#include <string>
#include <vector>

#include "group/keys.h"

namespace vesk::testsupport {

struct SeedHost {
  std::string home;
  std::string id;    // 8 lower-case hex digits
  int slot = 0;
  std::string addr;  // 10 of a-z0-9
  std::string name;
  int64_t epoch = 0;
  std::vector<std::string> direct;  // its published direct addresses
  // Filled by `SeedGroup`: the keys written into the home.
  group::EcKey sign, box, tls;
};

inline constexpr const char* kSeedDomain = "relay.test";
inline constexpr const char* kSeedGroupId = "0123456789abcdef";

// Writes the files; the relay host name of a host is "<addr>.relay.test".
void SeedGroup(std::vector<SeedHost>& hosts);

}  // namespace vesk::testsupport
