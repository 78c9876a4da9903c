/*
 * Makes up a host group and writes it to disk as if its hosts had already joined. `SeedGroup`
 * first creates keys for all hosts and collects their public entries, then writes two files per
 * home: the host's own private keys and the group document, which is alike in every home.
 */
#include "support/group_seed.h"

#include <filesystem>
#include <fstream>

#include "devices/keys.h"
#include "group/relay.h"
#include "jsx/jsx.h"

namespace vesk::testsupport {
namespace {

// Creates missing folders and replaces an existing file. The temporary stream closes at the end of
// its statement, so the text is on file before the mode is narrowed to reading and writing by the
// owner.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

void SeedGroup(std::vector<SeedHost>& hosts) {
  group::Relay relay{.tenant = "tester",
                     .number = 7,
                     .domain = kSeedDomain,
                     .tunnel = {.host = "tunnel.relay.test",
                                .port = 22,
                                .user = "tester",
                                .hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDummyKeyForTests"}};
  jsx::List list;
  for (SeedHost& h : hosts) {
    // Each call makes new keys and stores them in the caller's `hosts`, so a test can act as a
    // host afterwards; a second call replaces them.
    h.sign = group::NewKey();
    h.box = group::NewKey();
    h.tls = group::NewKey();
    auto host = jsx::Obj({{"id", h.id},
                          {"slot", h.slot},
                          {"name", h.name},
                          {"os", "linux"},
                          {"arch", "amd64"},
                          {"sign", devices::ToJSON(group::Pub(h.sign))},
                          {"box", devices::ToJSON(group::Pub(h.box))},
                          {"tls", devices::ToJSON(group::Pub(h.tls))},
                          {"addr", h.addr},
                          {"added", 1700000000000}});
    // An epoch of 0 and an empty list of direct addresses are left out of the entry, not written
    // as 0 or [].
    if (h.epoch != 0) host->Set("epoch", h.epoch);
    if (!h.direct.empty()) host->Set("direct", jsx::List(h.direct.begin(), h.direct.end()));
    list.emplace_back(host);
  }
  // Needs a second pass because every group document lists all hosts. With no hosts the body does
  // not run, so `front()` below is not reached and nothing is written.
  for (const SeedHost& h : hosts) {
    auto keys = jsx::Obj({{"id", h.id},
                          {"sign", group::ToJSON(group::ToJWK(h.sign))},
                          {"box", group::ToJSON(group::ToJWK(h.box))},
                          {"tls", group::ToJSON(group::ToJWK(h.tls))},
                          {"schemaVersion", 1}});
    writeFile(h.home + "/host-key.json", *jsx::MarshalIndent(jsx::Value(keys)));
    auto doc = jsx::Obj({{"identity", jsx::Obj({{"kind", "local"}})},
                         {"revocations", jsx::NewObject()},
                         {"schemaVersion", 1},
                         {"v", 2},
                         {"by", hosts.front().id},
                         {"groupId", kSeedGroupId},
                         {"hosts", list},
                         {"relay", group::ToJSON(relay)}});
    writeFile(h.home + "/group.json", *jsx::MarshalIndent(jsx::Value(doc)));
  }
}

}  // namespace vesk::testsupport
