// One host group seeded into data homes before their services start, for
// the browser tests that drive several hosts (tests/web/group_hosts.mjs): the
// hosts come as one JSON list on the command line.
//
//   vesk_group_seed '[{"home":"/tmp/a","id":"aaaa0001","slot":1,"addr":"aaaaaaaaa1","name":"desk"}, ...]'
#include <cmath>
#include <cstdio>
#include <vector>

#include "jsx/jsx.h"
#include "support/group_seed.h"

int main(int argc, char** argv) {
  using namespace vesk;
  if (argc != 2) {
    std::fputs("usage: vesk_group_seed <hosts as JSON>\n", stderr);
    return 2;
  }
  auto v = jsx::Decode(argv[1]);
  const jsx::List* list = v ? v->AsList() : nullptr;
  if (!list || list->empty()) {
    std::fputs("vesk_group_seed: a JSON list of hosts is needed\n", stderr);
    return 2;
  }
  std::vector<testsupport::SeedHost> hosts;
  for (const jsx::Value& h : *list) {
    testsupport::SeedHost s{.home = jsx::Str(jsx::Get(h, "home")),
                            .id = jsx::Str(jsx::Get(h, "id")),
                            .slot = static_cast<int>(jsx::Num(jsx::Get(h, "slot"))),
                            .addr = jsx::Str(jsx::Get(h, "addr")),
                            .name = jsx::Str(jsx::Get(h, "name"))};
    if (s.home.empty() || s.id.empty() || s.slot <= 0 || s.addr.empty()) {
      std::fputs("vesk_group_seed: every host needs home, id, slot and addr\n", stderr);
      return 2;
    }
    hosts.push_back(std::move(s));
  }
  testsupport::SeedGroup(hosts);
  return 0;
}
