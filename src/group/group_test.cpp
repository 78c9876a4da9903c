// Building the group at start from `host-key.json` and `group.json`, its
// readers and its changes, and what happens when the files are damaged.
#include "group/group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::group {
namespace {

namespace fs = std::filesystem;
using testkit::ReadAll;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

jsx::ObjectPtr readJSON(const std::string& path) {
  auto v = jsx::Decode(ReadAll(path));
  return v ? v->ObjectRef() : nullptr;
}

// Makes a file unreadable. Root reads through the mode bits, so there a
// folder takes the file's place (reading it fails with EISDIR).
void makeUnreadable(const std::string& path) {
  ::chmod(path.c_str(), 0);
  if (::access(path.c_str(), R_OK) == 0) {
    fs::remove(path);
    fs::create_directory(path);
  }
}

class GroupTest : public ::testing::Test {
 protected:
  std::unique_ptr<Group> open(std::string name = "书房") {
    auto g = Group::New(tmp_.path(), std::move(name), [this](std::string_view l) { lines_.emplace_back(l); });
    EXPECT_TRUE(g) << g.error().message;
    return g ? std::move(*g) : nullptr;
  }
  std::string docFile() const { return tmp_ / "group.json"; }
  std::string keyFile() const { return tmp_ / "host-key.json"; }
  // Rewrites group.json through a change of its decoded object.
  void editDoc(const std::function<void(jsx::Object&)>& change) {
    auto obj = readJSON(docFile());
    ASSERT_TRUE(obj);
    change(*obj);
    testkit::WriteAll(docFile(), *jsx::MarshalIndent(jsx::Value(obj)));
  }

  testkit::TempDir tmp_;
  std::vector<std::string> lines_;
};

TEST_F(GroupTest, FreshDataHome) {
  auto g = open();
  auto keys = readJSON(keyFile());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Keys(), (std::vector<std::string>{"box", "id", "schemaVersion", "sign", "tls"}));
  EXPECT_EQ(jsx::Str(keys->Get("schemaVersion")), "1");
  EXPECT_THAT(jsx::Str(keys->Get("id")), MatchesRegex("[0-9a-f]{8}"));
  for (const char* k : {"sign", "box", "tls"}) {
    const jsx::Object* o = keys->Get(k).AsObject();
    ASSERT_TRUE(o) << k;
    EXPECT_EQ(o->Keys(), (std::vector<std::string>{"kty", "crv", "x", "y", "d"}));
    for (const char* m : {"x", "y", "d"}) EXPECT_EQ(jsx::Str(o->Get(m)).size(), 43u) << k << m;
  }
  EXPECT_EQ(testkit::ModeOf(keyFile()), 0600u);
  EXPECT_FALSE(ReadAll(keyFile()).ends_with("\n"));

  auto doc = readJSON(docFile());
  ASSERT_TRUE(doc);
  EXPECT_EQ(jsx::Str(doc->Get("schemaVersion")), "1");
  EXPECT_EQ(jsx::Str(doc->Get("v")), "1");
  EXPECT_EQ(jsx::Str(doc->Get("by")), g->ID());
  EXPECT_EQ(jsx::Str(keys->Get("id")), g->ID());
  EXPECT_THAT(jsx::Str(doc->Get("groupId")), MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(*jsx::Marshal(doc->Get("revocations")), "{}");
  EXPECT_EQ(jsx::Str(jsx::Get(doc->Get("identity"), "kind")), "local");
  const jsx::List* hosts = doc->Get("hosts").AsList();
  ASSERT_TRUE(hosts && hosts->size() == 1);
  const jsx::Value& me = (*hosts)[0];
  EXPECT_EQ(jsx::Str(jsx::Get(me, "id")), g->ID());
  EXPECT_EQ(jsx::Str(jsx::Get(me, "slot")), "1");
  EXPECT_EQ(jsx::Str(jsx::Get(me, "name")), "书房");
  EXPECT_EQ(jsx::Str(jsx::Get(me, "os")), "linux");
  EXPECT_EQ(jsx::Str(jsx::Get(me, "arch")), std::string(kArch));
  EXPECT_EQ(me.AsObject()->Keys(),
            (std::vector<std::string>{"id", "slot", "name", "os", "arch", "sign", "box", "tls", "added"}));
  EXPECT_EQ(testkit::ModeOf(docFile()), 0600u);

  EXPECT_EQ(g->Me().slot, 1);
  EXPECT_EQ(g->MyPin(), Pin(Pub(g->TLSKey())));
  EXPECT_FALSE(g->ReadOnly());

  // The next start finds the same identity and document.
  std::string id = g->ID(), gid = g->GroupID();
  g.reset();
  auto again = open();
  EXPECT_EQ(again->ID(), id);
  EXPECT_EQ(again->GroupID(), gid);
}

TEST_F(GroupTest, BlankComputerNameTakesThePlatformName) {
  auto g = open(" \t ");
  EXPECT_EQ(g->Me().name, "Linux 电脑");
  EXPECT_EQ(DefaultHostName(""), "主机");
  EXPECT_EQ(DefaultHostName("darwin"), "Mac");
  EXPECT_EQ(DefaultHostName("windows"), "Windows 电脑");
  EXPECT_EQ(DefaultHostName("plan9"), "电脑");
}

TEST_F(GroupTest, LoadRepairsAndKeepsUnknownMembers) {
  std::string id = open()->ID();
  editDoc([&](jsx::Object& doc) {
    doc.Delete("groupId");
    doc.Delete("revocations");
    doc.Set("identity", jsx::Obj({{"kind", "personal"}}));  // not valid
    doc.Set("future", jsx::Obj({{"b", 1}, {"a", 2}}));
    jsx::List* hosts = doc.Find("hosts")->AsList();
    (*hosts)[0].AsObject()->Set("os", "windows");
    (*hosts)[0].AsObject()->Set("zz", "kept");
    auto other = (*hosts)[0].AsObject()->Clone();
    other->Set("id", "0000beef");
    other->Set("slot", 2);
    other->Set("os", "darwin");
    other->Delete("zz");
    hosts->push_back(jsx::Value(other));
  });
  auto g = open();
  auto doc = readJSON(docFile());
  EXPECT_THAT(jsx::Str(doc->Get("groupId")), MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(jsx::Str(doc->Get("groupId")), LegacyGroupID(g->Snapshot().hosts));
  EXPECT_EQ(*jsx::Marshal(doc->Get("revocations")), "{}");
  EXPECT_EQ(jsx::Str(jsx::Get(doc->Get("identity"), "kind")), "local");
  EXPECT_EQ(*jsx::Marshal(doc->Get("future")), R"({"b":1,"a":2})");
  const jsx::List& hosts = *doc->Get("hosts").AsList();
  EXPECT_EQ(jsx::Str(jsx::Get(hosts[0], "os")), "linux");
  EXPECT_EQ(jsx::Str(jsx::Get(hosts[0], "zz")), "kept");
  // A host entry with kept members is written in name order.
  EXPECT_EQ(hosts[0].AsObject()->Keys(), (std::vector<std::string>{"added", "arch", "box", "id", "name", "os",
                                                                     "sign", "slot", "tls", "zz"}));
  EXPECT_EQ(jsx::Str(jsx::Get(hosts[1], "os")), "darwin");  // other hosts' tags stay

  auto listed = g->Hosts();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].me);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_FALSE(listed[1].me);
}

TEST_F(GroupTest, LegacyGroupIDIsTheSameOnEveryHost) {
  auto a = open();
  Host h1{.id = "00000001", .sign = Pub(a->SignKey()), .box = Pub(a->BoxKey()), .tls = Pub(a->TLSKey())};
  Host h2{.id = "00000002", .sign = Pub(NewKey()), .box = Pub(NewKey()), .tls = Pub(NewKey())};
  EXPECT_EQ(LegacyGroupID({h1, h2}), LegacyGroupID({h2, h1}));
  EXPECT_THAT(LegacyGroupID({h1, h2}), MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(LegacyGroupID({h1}), LegacyGroupID({h1}));  // one host: random
}

TEST_F(GroupTest, NewerListedDocumentIsUsedButNeverWritten) {
  open();
  editDoc([](jsx::Object& doc) { doc.Set("schemaVersion", 2); });
  const std::string bytes = ReadAll(docFile());
  auto g = open();
  EXPECT_TRUE(g->ReadOnly());
  auto [name, found] = g->RenameHost(g->ID(), "新名字").value();
  EXPECT_TRUE(found);
  EXPECT_EQ(name, "新名字");
  EXPECT_FALSE(g->SetRelay(Relay{.tenant = "alice"}));
  EXPECT_FALSE(g->Relay());
  EXPECT_EQ(ReadAll(docFile()), bytes);
  EXPECT_THAT(lines_, Contains(HasSubstr("group.json 含高版本格式（schemaVersion=2 > 1），为防止丢失新版配置已拒绝降级覆写")));
}

TEST_F(GroupTest, NewerForeignDocumentStaysUntouched) {
  const std::string bytes = R"({"schemaVersion": 3, "groupId": "0123456789abcdef", "hosts": [{"id": "0000beef"}]})";
  tmp_.Write("group.json", bytes);
  auto g = open();
  EXPECT_EQ(ReadAll(docFile()), bytes);
  EXPECT_TRUE(g->ReadOnly());
  EXPECT_NE(g->GroupID(), "0123456789abcdef");
  EXPECT_EQ(g->Hosts().size(), 1u);
  EXPECT_THAT(lines_, Contains("group.json 含高版本格式（schemaVersion=3 > 1），已进入只读兼容保护，不覆写原文件"));
}

TEST_F(GroupTest, CorruptOrForeignDocumentStartsAGroupOfOne) {
  tmp_.Write("group.json", R"({"v": 9, "hosts": [)");
  auto g = open();
  EXPECT_EQ(g->Hosts().size(), 1u);
  EXPECT_EQ(jsx::Str(readJSON(docFile())->Get("v")), "1");
  // The damaged bytes are kept beside the new file.
  bool kept = false;
  for (const std::string& name : testkit::Names(tmp_.path()))
    kept = kept || (name.starts_with("group.json.corrupt-") && ReadAll(tmp_ / name) == R"({"v": 9, "hosts": [)");
  EXPECT_TRUE(kept);

  tmp_.Write("group.json", R"({"v": 9, "groupId": "0123456789abcdef", "hosts": [{"id": "0000beef", "slot": 1}]})");
  g = open();
  EXPECT_NE(g->GroupID(), "0123456789abcdef");
  EXPECT_EQ(g->Hosts()[0].id, g->ID());
}

TEST_F(GroupTest, RelayAddressesAndHostNames) {
  auto g = open();
  Relay relay{.tenant = "alice", .number = 1, .domain = "relay.example.com",
              .tunnel = {.host = "ssh.example.com", .port = 22, .user = "u", .hostKey = "ssh-ed25519 AAAA"}};
  EXPECT_EQ(g->HostName(1), "");
  g->SetAddr("abcde12345");
  EXPECT_EQ(g->HostName(1), "");  // no relay configuration yet
  EXPECT_TRUE(g->SetRelay(relay));
  const int64_t v = g->Snapshot().v;
  EXPECT_EQ(g->MyName(), "abcde12345.relay.example.com");
  EXPECT_EQ(g->HostName(2), "");
  EXPECT_TRUE(g->SetRelay(relay));  // the same configuration changes nothing
  EXPECT_EQ(g->Snapshot().v, v);

  for (std::string_view bad : {"abcde1234", "ABCDE12345", "abcde12345x"}) g->SetAddr(bad);
  g->SetBoundAddr("ffffffffffffffff", g->ID(), "zzzzz00000");  // another group's answer
  EXPECT_EQ(g->Snapshot().hosts[0].addr, "abcde12345");
  g->SetBoundAddr(g->GroupID(), g->ID(), "zzzzz00000");
  EXPECT_EQ(g->Snapshot().hosts[0].addr, "zzzzz00000");
  EXPECT_EQ(g->Snapshot().v, v + 1);

  Relay other = relay;
  other.domain = "other.example.com";
  EXPECT_TRUE(g->SetRelay(other));  // a new configuration clears every address and the identity
  Doc d = g->Snapshot();
  EXPECT_EQ(d.v, v + 2);
  EXPECT_EQ(d.hosts[0].addr, "");
  EXPECT_EQ(d.identity, Identity::Local());
  EXPECT_EQ(g->MyName(), "");

  // The saved document carries the relay as it was set.
  g.reset();
  auto back = open();
  EXPECT_EQ(back->Relay(), other);
}

TEST_F(GroupTest, RenameHost) {
  auto g = open();
  int changes = 0;
  g->SetOnChange([&] { ++changes; });
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "字";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  std::string emoji = "😀" + std::string(39, 'a');
  struct Case {
    jsx::Value name;
    std::string want;
  } cases[] = {{fifty, forty}, {emoji, "😀" + std::string(38, 'a')}, {"   ", "😀" + std::string(38, 'a')},
               {"a\x01" "b", "ab"}};
  const int64_t v = g->Snapshot().v;
  for (const Case& c : cases) EXPECT_EQ(g->RenameHost(g->ID(), c.name).value(), (std::pair<std::string, bool>{c.want, true}));
  EXPECT_EQ(g->Snapshot().v, v + 3);  // the unchanged name ("   ") commits and announces nothing
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(g->RenameHost("0000beef", "x").value(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(jsx::Str(jsx::Get((*readJSON(docFile())->Get("hosts").AsList())[0], "name")), "ab");
}

// ---- faults of the identity files -----------------------------------------------------

TEST_F(GroupTest, UnreadableDocumentLeavesEveryFileAsItWas) {
  open();
  testkit::WriteAll(tmp_ / "access.json", R"({"secret":"s","devices":[]})");
  const std::string keys = ReadAll(keyFile());
  const std::string doc = ReadAll(docFile());
  makeUnreadable(docFile());
  auto g = open();
  EXPECT_TRUE(g->ReadOnly());
  EXPECT_THAT(lines_, Contains(HasSubstr("group.json 读取失败，本次运行不改写它")));
  ASSERT_TRUE(g->RenameHost(g->ID(), "别的名字"));
  g->SetAddr("abcde12345");
  g.reset();
  EXPECT_EQ(ReadAll(keyFile()), keys);
  EXPECT_EQ(ReadAll(tmp_ / "access.json"), R"({"secret":"s","devices":[]})");
  if (fs::is_directory(docFile())) {
    EXPECT_TRUE(fs::is_empty(docFile()));
  } else {
    ::chmod(docFile().c_str(), 0600);
    EXPECT_EQ(ReadAll(docFile()), doc);
  }
  EXPECT_EQ(testkit::Names(tmp_.path()), (std::vector<std::string>{"access.json", "group.json", "host-key.json"}));
}

TEST_F(GroupTest, UnreadableKeyFileStopsTheStart) {
  open();
  const std::string doc = ReadAll(docFile());
  makeUnreadable(keyFile());
  auto g = Group::New(tmp_.path(), "x");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message, HasSubstr("host-key.json 读取失败，为保护本机身份已停止启动"));
  EXPECT_EQ(ReadAll(docFile()), doc);
}

TEST_F(GroupTest, AnIdentityThatCannotBeSavedStopsTheStart) {
  // A data home behind a dangling link: the key file is missing and cannot be made.
  std::string home = tmp_ / "home";
  fs::create_symlink(tmp_ / "nowhere", home);
  auto g = Group::New(home, "x");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message, HasSubstr("无法保存本机身份 host-key.json，已停止启动"));
}

TEST_F(GroupTest, DamagedKeyFiles) {
  // Invalid at version 1: a new identity, the old bytes kept aside.
  tmp_.Write("host-key.json", R"({"schemaVersion": 1, "id": "abcd0123", "sign": {"kty": "EC"}})");
  auto g = open();
  EXPECT_NE(g->ID(), "abcd0123");
  bool kept = false;
  for (const std::string& name : testkit::Names(tmp_.path())) kept = kept || name.starts_with("host-key.json.corrupt-");
  EXPECT_TRUE(kept);

  // Invalid at version 2: an in-memory identity, the file never touched.
  const std::string newer = R"({"schemaVersion": 2, "id": "abcd0123"})";
  tmp_.Write("host-key.json", newer);
  g = open();
  EXPECT_EQ(ReadAll(keyFile()), newer);
  EXPECT_THAT(lines_, Contains("host-key.json 含高版本格式（schemaVersion=2 > 1），已进入只读兼容保护，不覆写原文件"));

  // Valid but without a TLS key: a new one in memory at every start.
  g.reset();
  fs::remove(keyFile());
  std::string id = open()->ID();
  auto keys = readJSON(keyFile());
  keys->Delete("tls");
  testkit::WriteAll(keyFile(), *jsx::Marshal(jsx::Value(keys)));
  const std::string noTLS = ReadAll(keyFile());
  lines_.clear();
  auto first = open();
  auto second = open();
  EXPECT_EQ(first->ID(), id);
  EXPECT_NE(first->MyPin(), second->MyPin());
  EXPECT_EQ(ReadAll(keyFile()), noTLS);
  EXPECT_THAT(lines_, Contains("主机地址的密钥缺失，等数据转换做完"));
}

}  // namespace
}  // namespace vesk::group

namespace vesk::group {
namespace {

TEST_F(GroupTest, DesktopAppEntries) {
  auto g = open();
  int changes = 0;
  g->SetOnChange([&] { ++changes; });
  auto own = [&] { return HostAppOf(g->Snapshot().hosts.at(0).app); };
  const HostApp app{.id = "ab12cd34", .name = "桌面", .key = Pub(EcKey::Generate())};

  struct Step {
    const char* name;
    std::optional<HostApp> set;
    bool commits;
  } steps[] = {
      {"a new entry", app, true},
      {"the same entry", app, false},
      {"a new name", HostApp{app.id, "窗口", app.key}, true},
      {"an entry without id counts as none", HostApp{"", "x", app.key}, true},
      {"none again", std::nullopt, false},
      {"a key off the curve counts as none", HostApp{"ab12cd34", "x", JWK{"EC", "P-256", app.key.x, app.key.x}}, false},
  };
  for (const Step& s : steps) {
    const int64_t v = g->Snapshot().v;
    const int before = changes;
    g->SetHostApp(s.set);
    EXPECT_EQ(g->Snapshot().v, v + (s.commits ? 1 : 0)) << s.name;
    EXPECT_EQ(changes, before + (s.commits ? 1 : 0)) << s.name;
    const bool valid = s.set && !s.set->id.empty() && devices::PublicKey(s.set->key);
    EXPECT_EQ(own(), valid ? s.set : std::nullopt) << s.name;
  }
  g->SetHostApp(app);
  auto saved = readJSON(docFile());
  const jsx::Object* entry = saved->Get("hosts").AsList()->at(0).AsObject()->Get("app").AsObject();
  ASSERT_TRUE(entry);
  EXPECT_EQ(jsx::Str(entry->Get("id")), "ab12cd34");
  EXPECT_EQ(jsx::Str(jsx::Get(entry->Get("key"), "crv")), "P-256");

  // Only the other hosts' valid entries are the peers'.
  EXPECT_TRUE(g->PeerHostApps().empty());
  g.reset();
  const HostApp peer{.id = "0badf00d", .name = "另一台", .key = Pub(EcKey::Generate())};
  editDoc([&](jsx::Object& doc) {
    jsx::List hosts = *doc.Get("hosts").AsList();
    jsx::ObjectPtr second = hosts.at(0).AsObject()->Clone();
    second->Set("id", "11111111");
    second->Set("slot", 2);
    second->Set("app", ToJSON(peer));
    jsx::ObjectPtr third = second->Clone();
    third->Set("id", "22222222");
    third->Set("slot", 3);
    third->Set("app", jsx::Obj({{"id", ""}, {"name", "x"}, {"key", devices::ToJSON(peer.key)}}));
    hosts.emplace_back(second);
    hosts.emplace_back(third);
    doc.Set("hosts", std::move(hosts));
  });
  g = open();
  EXPECT_EQ(g->PeerHostApps(), std::vector<HostApp>{peer});
}

}  // namespace
}  // namespace vesk::group
