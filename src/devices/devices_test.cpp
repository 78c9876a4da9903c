// The paired-device store: `access.json`, pairing, names, push targets, and
// the login tokens, challenges and request signatures.
#include "devices/devices.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::devices {

// This sits outside the unnamed namespace because gtest compares the
// `optional<vector<RelayDevice>>` from inside std templates, where argument-dependent lookup finds
// it in the type's own namespace but not in a nested unnamed one.
bool operator==(const RelayDevice& a, const RelayDevice& b) {
  return a.deviceId == b.deviceId && a.name == b.name && a.platform == b.platform && a.fingerprint == b.fingerprint;
}

namespace {

using testkit::ReadAll;
using ::testing::HasSubstr;

// The function `fn()` returns keeps a pointer to this object, so a `Logged` must stay in place and
// outlive the store it is given to. The fixtures ensure that: stores are locals of a test or
// members of the derived fixture, and both go before the base fixture's `log_`.
struct Logged {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

jsx::Value keyValue(const EcKey& k) { return jsx::Value(ToJSON(JWKFromKey(k))); }

// Null when the text does not decode, so callers that aren't sure of the file assert on the
// pointer before using it.
jsx::ObjectPtr readJSON(const std::string& path) {
  auto v = jsx::Decode(ReadAll(path));
  return v ? v->ObjectRef() : nullptr;
}

// One temporary folder per test. Calling `open()` again in the same test stands for a restart of
// the service: the new object shares nothing with the first but the folder and the log, so
// whatever it still knows must have come from `access.json`.
class StoreTest : public ::testing::Test {
 protected:
  std::string file() const { return tmp_ / "access.json"; }
  std::unique_ptr<Devices> open() { return New(OpenStore(tmp_.path(), log_.fn())); }

  testkit::TempDir tmp_;
  Logged log_;
};

// Opening is enough to write the file; no device has to be paired first.
TEST_F(StoreTest, FreshStoreIsWrittenOwnerOnly) {
  auto d = open();
  auto obj = readJSON(file());
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Keys(), (std::vector<std::string>{"devices", "schemaVersion", "secret"}));
  EXPECT_EQ(jsx::Str(obj->Get("schemaVersion")), "1");
  EXPECT_EQ(jsx::Str(obj->Get("secret")).size(), 43u);
  // The file holds the secret that login tokens rest on, so group and others get no access bits.
  EXPECT_EQ(testkit::ModeOf(file()), 0600u);
  // The boot value is not among the three members saved above. It belongs to one run and differs
  // after a reopen, which `ABootOfAnotherRunIsStale` relies on.
  EXPECT_EQ(d->Boot().size(), 12u);
  EXPECT_TRUE(d->List().empty());
}

// Being valid JSON is not enough to be kept: the first text breaks off inside a string, while the
// second parses but has no secret. The old bytes must be found under `.bad`, and a new store with
// a secret of its own takes the old place.
TEST_F(StoreTest, UndecodableFileMovesAside) {
  for (std::string_view bytes : {std::string_view(R"({"devices": [], "secr)"), std::string_view(R"({"devices": []})"),
                                 std::string_view(R"({"schemaVersion": 1, "secret": ""})")}) {
    tmp_.Write("access.json", bytes);
    // Without this, the message logged in the previous round would satisfy `Contains` in this one.
    log_.lines.clear();
    auto d = open();
    // The rounds share one `.bad` name, so this also shows that a later bad file replaces an
    // earlier one there.
    EXPECT_EQ(ReadAll(file() + ".bad"), bytes);
    EXPECT_THAT(log_.lines, ::testing::Contains("access.json 读不懂，已挪到 access.json.bad，远程设备要重新配对"));
    auto obj = readJSON(file());
    ASSERT_TRUE(obj) << bytes;
    EXPECT_EQ(jsx::Str(obj->Get("secret")).size(), 43u);
  }
}

// `devices` is a number here, so the file can't be decoded, but its version 2 is above the known
// 1. That turns the move to `.bad` into a read-only guard. A version 2 file that does decode is
// still rewritten, as `UnknownMembersAndNewerVersionSurviveARewrite` shows.
TEST_F(StoreTest, NewerUndecodableFileStaysUntouched) {
  const std::string bytes = R"({"schemaVersion": 2, "devices": 7})";
  tmp_.Write("access.json", bytes);
  auto d = open();
  // The log says that the file has a newer format and that the store is now read-only and will not
  // overwrite it.
  EXPECT_THAT(log_.lines, ::testing::Contains(
                              "access.json 含高版本格式（schemaVersion=2 > 1），已进入只读兼容保护，不覆写原文件"));
  // What the person asks for would be gone at the next start: refused with
  // the guard's answer. The group's desktop apps come back from its
  // document at every start, so they hold in memory.
  const std::string refusal =
      "access.json 含高版本格式（schemaVersion=2 > 1），为防止丢失新版配置已拒绝降级覆写：";
  // `AddWithPlatform` is the person's pairing and is refused, while `Add` below is accepted under
  // the same guard. Keep the two paths apart when changing either.
  auto paired = d->AddWithPlatform(keyValue(EcKey::Generate()), "phone", {}, "");
  ASSERT_FALSE(paired);
  EXPECT_THAT(paired.error().message, ::testing::StartsWith(refusal));
  EXPECT_TRUE(config::IsFutureSchema(paired.error()));
  // Two layers to unwrap: the outer one is an error such as the refused write, the inner one is
  // empty when the key pairs nothing.
  auto granted = d->Add(keyValue(EcKey::Generate()), "书房的 Vesk", jsx::Value("0a0b0c0d"));
  ASSERT_TRUE(granted && *granted);
  ASSERT_TRUE(d->SetVia("0a0b0c0d", kViaGroup));
  ASSERT_TRUE(d->SetHostApp("0a0b0c0d"));
  const std::string token = d->Login(**granted);
  auto renamed = d->Rename("0a0b0c0d", "别名");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message, ::testing::StartsWith(refusal));
  // The entry itself came in through the group and lives in memory, yet a rename, push target,
  // logout or removal by name or id asked for on it is still refused, since none of them could be
  // saved.
  auto pushed = d->SetPushTarget("0a0b0c0d", "fcm", "token-0123456789abcdef", "", "", "");
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message, ::testing::StartsWith(refusal));
  auto out = d->Logout(token);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message, ::testing::StartsWith(refusal));
  // A refused logout must leave no half-done state: the token still checks because nothing changed
  // in memory either.
  EXPECT_TRUE(d->Check(token)) << "the login holds";
  auto removed = d->RemoveWithInfo("0a0b0c0d");
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().message, ::testing::StartsWith(refusal));
  // The refused rename and removal must also have left the list alone: one entry, under its first
  // name.
  ASSERT_EQ(d->List().size(), 1u);
  EXPECT_EQ(d->List()[0].name, "书房的 Vesk");
  // The group's removal of its own entry holds.
  ASSERT_TRUE(d->RemoveByID("0a0b0c0d"));
  EXPECT_TRUE(d->List().empty());
  // Compared byte for byte after all the calls above, so even a rewrite with equal content but
  // another layout would fail.
  EXPECT_EQ(ReadAll(file()), bytes);
  EXPECT_FALSE(std::filesystem::exists(file() + ".bad"));
}

// A file that exists but cannot be read is not a missing one: it keeps the
// devices, so nothing may replace it.
TEST_F(StoreTest, UnreadableFileIsNeverReplaced) {
  // The content is well formed and of the known version, so the failed read is the one thing that
  // can make this store behave differently.
  const std::string bytes = R"({"schemaVersion": 1, "secret": "abc", "devices": []})";
  tmp_.Write("access.json", bytes);
  ::chmod(file().c_str(), 0);
  // Mode 0 does not stop root, for whom `access` still succeeds. The test then puts a directory at
  // the path, which can be opened by nobody as a file to read, so both kinds of user reach the
  // same branch.
  if (::access(file().c_str(), R_OK) == 0) {
    // Root reads through the mode bits: a folder in its place fails the read.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
  }
  auto d = open();
  // The log says that reading failed and that this run will not rewrite the file. It has to be the
  // first line logged.
  EXPECT_THAT(log_.lines.front(), HasSubstr("access.json 读取失败，本次运行不改写它"));
  // Unlike under the newer-version guard, pairing succeeds here: the device is held in memory for
  // this run, and the checks below show that nothing reached the disk.
  ASSERT_TRUE(d->AddWithPlatform(keyValue(EcKey::Generate()), "phone", {}, "").has_value());
  EXPECT_FALSE(std::filesystem::exists(file() + ".bad"));
  if (std::filesystem::is_directory(file())) {
    EXPECT_TRUE(std::filesystem::is_empty(file()));
  } else {
    ::chmod(file().c_str(), 0600);
    EXPECT_EQ(ReadAll(file()), bytes);
  }
}

// A rewrite must carry along what this version does not know: the top-level `zeta`, the device's
// `color` and the higher `schemaVersion`. The doubled braces in both texts are fmt escapes for
// single ones.
TEST_F(StoreTest, UnknownMembersAndNewerVersionSurviveARewrite) {
  EcKey k = EcKey::Generate();
  JWK j = JWKFromKey(k);
  tmp_.Write("access.json", fmt::format(R"({{"schemaVersion": 2, "zeta": [1], "secret": "{}", "devices": [
      null,
      {{"id": "0a0b0c0d", "name": "手机", "key": {{"kty":"EC","crv":"P-256","x":"{}","y":"{}"}},
        "created": 1700000000000, "seen": 1700000000001, "color": "red"}},
      {{"id": "11111111", "name": "旧", "key": {{}}, "created": "bad", "push": "tok123"}}]}})",
                                        B64(RandomBytes(32)), j.x, j.y));
  auto d = open();
  // Three entries in the file, two devices in the list: the `null` is dropped on reading and is
  // gone from the rewritten file too.
  ASSERT_EQ(d->List().size(), 2u);
  EXPECT_EQ(d->List()[1].created, 0);  // a member of the wrong kind reads as zero
  auto [name, found] = d->Rename("0a0b0c0d", "新手机").value();
  EXPECT_TRUE(found);
  EXPECT_EQ(name, "新手机");
  // The whole text is fixed, including order. Top-level members come out sorted, and so do those
  // of the entry with the unknown `color`; the entry without unknown members has its own fixed
  // order. The second device was not renamed, but it is still normalized: `"bad"` becomes 0, the
  // empty key gets its four members, and the bare push string becomes an object.
  EXPECT_EQ(ReadAll(file()), fmt::format(R"({{
  "devices": [
    {{
      "color": "red",
      "created": 1700000000000,
      "id": "0a0b0c0d",
      "key": {{
        "kty": "EC",
        "crv": "P-256",
        "x": "{}",
        "y": "{}"
      }},
      "name": "新手机",
      "seen": 1700000000001
    }},
    {{
      "id": "11111111",
      "name": "旧",
      "key": {{
        "kty": "",
        "crv": "",
        "x": "",
        "y": ""
      }},
      "created": 0,
      "seen": 0,
      "push": {{
        "provider": "hms",
        "token": "tok123",
        "mode": "plain"
      }}
    }}
  ],
  "schemaVersion": 2,
  "secret": "{}",
  "zeta": [
    1
  ]
}})",
                                         j.x, j.y, jsx::Str(readJSON(file())->Get("secret"))));
}

// The file has no `schemaVersion` and still opens. A bare string is read as an `hms` token in
// `plain` mode, an object without a mode as `blind`, and `sandbox: true` becomes the env
// `sandbox`. An empty token and `null` are no target, which leaves 2 of the 4 devices.
TEST_F(StoreTest, PushMembersInOlderForms) {
  tmp_.Write("access.json", R"({"secret": "s", "devices": [
    {"id": "00000001", "push": "plain-token"},
    {"id": "00000002", "push": {"provider": "apns", "token": "t", "sandbox": true}},
    {"id": "00000003", "push": {"provider": "fcm", "token": ""}},
    {"id": "00000004", "push": null}]})");
  auto d = open();
  auto targets = d->PushTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (PushTarget{.provider = "hms", .token = "plain-token", .mode = "plain"}));
  EXPECT_EQ(targets[1], (PushTarget{.provider = "apns", .token = "t", .mode = "blind", .env = "sandbox"}));
  EXPECT_EQ(d->PushTargetsExcept("00000001").size(), 1u);
}

TEST_F(StoreTest, PairingDedupesByKeyAndCleansNames) {
  auto d = open();
  EcKey k1 = EcKey::Generate();
  auto first = d->AddWithPlatform(keyValue(k1), "  my\tphone  ", {}, "");
  ASSERT_TRUE(first && *first);
  // Outer spaces are trimmed and the tab inside is removed, not turned into a space.
  EXPECT_EQ((*first)->name, "myphone");
  EXPECT_THAT((*first)->id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  // A zero timeout makes this a poll: it returns true because the pairing has already signalled.
  EXPECT_TRUE(d->Changes().Wait({}, std::chrono::milliseconds(0)));

  // The same key: the first entry, its name and id kept, the platform filled once.
  auto again = d->AddWithPlatform(keyValue(k1), "other", "0000aaaa", "Android");
  // The requested id `0000aaaa` is ignored, not refused: a known key leads back to its entry
  // before a new id matters. The platform was empty, so `Android` fills it, and the `iOS` below
  // comes too late to replace it.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, (*first)->id);
  EXPECT_EQ((*again)->name, "myphone");
  EXPECT_EQ((*again)->platform, "Android");
  EXPECT_EQ((*d->AddWithPlatform(keyValue(k1), "", {}, "iOS"))->platform, "Android");
  EXPECT_EQ(d->List().size(), 1u);

  // The rows run in order against one store, and earlier names stay taken. The three blank names
  // become `设备`, `设备 2` and `设备 3`, so a literal `设备` has to become `设备 4`. Moving or removing one
  // of these rows changes what the later ones expect. The last row is wrapped in U+3000, the
  // full-width space, which is trimmed like an ordinary one.
  struct Case {
    jsx::Value name;
    std::string want;
  } names[] = {
      {"", "设备"},
      {"   ", "设备 2"},
      {jsx::Value(), "设备 3"},
      {"设备", "设备 4"},
      {std::string(41, 'a'), std::string(40, 'a')},
      {[] {
         // The limit of 40 counts UTF-16 units, not characters or bytes. This emoji takes two
         // units, so 21 of them are 42 units and are cut to 20 emoji, or 40 units, with no pair
         // split in half.
         std::string s;
         for (int i = 0; i < 21; ++i) s += "😀";
         return jsx::Value(s);
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "😀";
         return s;
       }()},
      {42, "42"},
      {"\xe3\x80\x80全角\xe3\x80\x80", "全角"},
  };
  for (const Case& c : names) {
    auto dev = d->AddWithPlatform(keyValue(EcKey::Generate()), c.name, {}, "");
    ASSERT_TRUE(dev && *dev);
    EXPECT_EQ((*dev)->name, c.want);
  }
}

TEST_F(StoreTest, GivenDeviceIds) {
  auto d = open();
  ASSERT_TRUE(*d->AddWithPlatform(keyValue(EcKey::Generate()), "a", "0a0a0a0a", ""));
  // The first id is taken, the others are not well formed: upper case, seven characters, and a
  // bool whose text is no id. All of them get the one message that the id is already in use.
  for (jsx::Value id : {jsx::Value("0a0a0a0a"), jsx::Value("0A0A0A0B"), jsx::Value("0a0a0a0"), jsx::Value(true)}) {
    auto dev = d->AddWithPlatform(keyValue(EcKey::Generate()), "b", id, "");
    ASSERT_FALSE(dev) << jsx::Str(id);
    EXPECT_EQ(dev.error().message, "设备编号已被占用");
  }
  // A null id counts as none given, so the store picks one itself.
  auto null = d->AddWithPlatform(keyValue(EcKey::Generate()), "c", jsx::Value(nullptr), "");
  ASSERT_TRUE(null && *null);
  EXPECT_NE((*null)->id, "0a0a0a0a");
  // Any JSON value is read as text.
  auto number = d->AddWithPlatform(keyValue(EcKey::Generate()), "e", 12345678, "");
  ASSERT_TRUE(number && *number);
  EXPECT_EQ((*number)->id, "12345678");
  // An invalid key pairs nothing and is no error.
  auto bad = d->AddWithPlatform(jsx::Value("nope"), "d", {}, "");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

TEST_F(StoreTest, RenameRemoveAndRelayList) {
  auto d = open();
  auto a = **d->AddWithPlatform(keyValue(EcKey::Generate()), "甲", {}, "iOS");
  auto b = **d->AddWithPlatform(keyValue(EcKey::Generate()), "乙", {}, "");
  (void)d->Changes().Wait({}, std::chrono::milliseconds(0));
  // The name is held by the other device, so a number is added. The pair returned is the name now
  // in force and whether the device was found, which is why the blank name below reports `甲 2` and
  // true.
  EXPECT_EQ(d->Rename(b.id, "甲").value(), (std::pair<std::string, bool>{"甲 2", true}));
  EXPECT_EQ(d->Rename(b.id, "  ").value(), (std::pair<std::string, bool>{"甲 2", true}));
  // A device's own name is no clash with itself: it stays `甲` and does not become `甲 2`.
  EXPECT_EQ(d->Rename(a.id, "甲").value(), (std::pair<std::string, bool>{"甲", true}));
  EXPECT_EQ(d->Rename("nope", "x").value(), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(d->Changes().Wait({}, std::chrono::milliseconds(0)));  // one rename fired
  // Signals that wait together count as one. Two pairings were cleared by the single `Wait` before
  // the renames, and the single change among the four calls is taken by the line above, so nothing
  // is left here.
  EXPECT_FALSE(d->Changes().Wait({}, std::chrono::milliseconds(0)));

  EXPECT_EQ(d->RelayDevices(""),
            (std::optional<std::vector<RelayDevice>>{{{a.id, "甲", "iOS", KeyPin(a.key)}, {b.id, "甲 2", "", KeyPin(b.key)}}}));
  // No value is a different answer from an empty list, which would say that there are no devices.
  EXPECT_FALSE(d->RelayDevices("0123456789abcdef"));

  auto [removed, ok] = d->RemoveWithInfo("甲").value();  // by name: the first one
  EXPECT_TRUE(ok);
  EXPECT_EQ(removed.id, a.id);
  EXPECT_EQ(d->Remove("nobody").value(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(d->List().size(), 1u);
}

// A device named after another one's id: the id wins wherever it sits in the
// list, and no rename makes a name out of another device's id.
TEST_F(StoreTest, AnIdIsNeverTakenForAName) {
  auto d = open();
  // The order of pairing matters: this device takes the name `11111111` while no such id exists,
  // and it sits ahead of the device that later gets that id. A search that took the first match on
  // id or name would pick this one.
  auto a = **d->AddWithPlatform(keyValue(EcKey::Generate()), "11111111", "0a0a0a0a", "");
  auto b = **d->AddWithPlatform(keyValue(EcKey::Generate()), "乙", "11111111", "");
  auto c = **d->AddWithPlatform(keyValue(EcKey::Generate()), "丙", "22222222", "");
  EXPECT_EQ(a.name, "11111111") << "paired before the id existed";
  // The wanted name is the id of the first device, so it gets a number just as a taken name would.
  EXPECT_EQ(d->Rename(c.id, "0a0a0a0a").value().first, "0a0a0a0a 2");
  EXPECT_EQ(d->Rename(c.id, "11111111").value().first, "11111111 2");

  auto [removed, ok] = d->RemoveWithInfo("11111111").value();
  ASSERT_TRUE(ok);
  EXPECT_EQ(removed.id, b.id) << "the exact id, though a name matched earlier";
  // The device with this id is gone by now, but the first one still carries it as a name. Removal
  // by id must not fall back to names the way `RemoveWithInfo` does.
  auto [byId, found] = d->RemoveByID("11111111").value();
  EXPECT_FALSE(found) << "by id only: the device named so stays";
  EXPECT_TRUE(d->Find(a.id));
}

TEST_F(StoreTest, PushTargets) {
  auto d = open();
  auto a = **d->AddWithPlatform(keyValue(EcKey::Generate()), "a", {}, "");
  auto b = **d->AddWithPlatform(keyValue(EcKey::Generate()), "b", {}, "");
  const std::string apns(64, 'A');
  // Input is normalized before it is stored: the provider is trimmed and lowered, the token
  // lowered, an empty mode becomes `blind`, and `development` becomes `sandbox`. The second
  // registration below leaves the env empty and gets `prod`.
  EXPECT_TRUE(*d->SetPushTarget(a.id, " APNS ", apns, "", "", "development"));
  EXPECT_EQ(d->PushTargets(),
            (std::vector<PushTarget>{{.provider = "apns", .token = std::string(64, 'a'), .mode = "blind", .env = "sandbox"}}));
  // The same token registered by another device moves to it.
  EXPECT_TRUE(*d->SetPushTarget(b.id, "apns", apns, "", "", ""));
  // One target, not two: a push must not reach the old device's entry through a token that now
  // belongs to another. Leaving out the new owner therefore leaves nothing.
  ASSERT_EQ(d->PushTargets().size(), 1u);
  EXPECT_EQ(d->PushTargetsExcept(b.id).size(), 0u);
  EXPECT_EQ(d->PushTargets()[0].env, "prod");

  // Refused input comes back as a plain false inside a successful result, not as an error. The
  // rows cover an unknown provider, tokens too short or of the wrong form, and an unknown env,
  // mode or key form.
  struct Case {
    std::string provider, token, mode, encKey, env;
  } refused[] = {
      {"gcm", "0123456789abcdef", "", "", ""},
      {"hms", "short", "", "", ""},
      {"apns", "xyz", "", "", ""},
      {"apns", apns, "", "", "staging"},
      {"fcm", "0123456789abcdef", "loud", "", ""},
      {"fcm", "0123456789abcdef", "encrypted", "not-a-key", ""},
      {"fcm", "0123456789abcdef", "encrypted", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", ""},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(*d->SetPushTarget(a.id, c.provider, c.token, c.mode, c.encKey, c.env)) << c.provider << c.mode;
  EXPECT_FALSE(*d->SetPushTarget("nope", "fcm", "0123456789abcdef", "", "", ""));

  const std::string enc = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  EXPECT_TRUE(*d->SetPushTarget(a.id, "fcm", "0123456789abcdef", "encrypted", "  " + enc, "prod"));
  auto mine = d->PushTargetsExcept(b.id);
  ASSERT_EQ(mine.size(), 1u);
  // The spaces before the key are trimmed, and `env` is expected empty although `prod` was passed:
  // it is not kept for `fcm`.
  EXPECT_EQ(mine[0], (PushTarget{.provider = "fcm", .token = "0123456789abcdef", .mode = "encrypted", .encKey = enc}));

  // The arguments are normalized as in registration, so upper case finds the lowered token. The
  // second call returns false because the first has already cleared it, and the `fcm` target
  // stays.
  EXPECT_TRUE(d->ClearPushToken("APNS", std::string(64, 'A')));
  EXPECT_FALSE(d->ClearPushToken("apns", std::string(64, 'a')));
  EXPECT_EQ(d->PushTargets().size(), 1u);
}

// ---- tokens and signatures ------------------------------------------------------------

class TokenTest : public StoreTest {
 protected:
  // The clock is replaced before pairing, so the device's times come from `now_` too. The store is
  // declared after `now_` and so is destroyed first, which keeps the captured `this` valid for as
  // long as the clock may be called.
  TokenTest() {
    d_ = open();
    d_->SetNow([this] { return now_; });
    dev_ = **d_->AddWithPlatform(keyValue(key_), "phone", {}, "");
  }

  std::string header(std::string_view method, std::string_view path, std::string_view body, int64_t t,
                     std::string_view nonce, const std::string& boot) {
    return header(method, path, body, std::to_string(t), nonce, boot);
  }
  // Builds what a device sends: time, nonce and signature, joined by dots. The boot value and the
  // hash of the body are signed but not sent, so a difference in either can show up only as a bad
  // signature. The time is text here so that a test can send one that no `int64_t` would print.
  std::string header(std::string_view method, std::string_view path, std::string_view body, std::string_view t,
                     std::string_view nonce, const std::string& boot) {
    std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, t, nonce, boot, Sha256Hex(body));
    return fmt::format("{}.{}.{}", t, nonce, B64(key_.Sign(text)));
  }

  int64_t now_ = 1'800'000'000'000;
  EcKey key_ = EcKey::Generate();
  std::unique_ptr<Devices> d_;
  Device dev_;
};

TEST_F(TokenTest, TokenLifetime) {
  std::string token = d_->Login(dev_);
  // A token is the device id, the expiry in milliseconds and a third piece that proves the two.
  EXPECT_THAT(token, ::testing::StartsWith(dev_.id + "." + std::to_string(now_ + kTokenMs) + "."));
  EXPECT_TRUE(d_->Check(token));
  EXPECT_TRUE(d_->Check(token + ".extra"));  // pieces after the third are ignored
  // The last valid millisecond is the one before the expiry; at the expiry itself the token is
  // refused.
  now_ += kTokenMs - 1;
  EXPECT_TRUE(d_->Check(token));
  now_ += 1;  // exactly the expiry
  EXPECT_FALSE(d_->Check(token));

  now_ = 1'800'000'000'000;
  std::string mac = token.substr(token.rfind('.') + 1);
  // A real third piece under a later expiry: it must fail, or a device could extend its own login.
  // The clock was set back first, so expiry can't be what refuses these tokens.
  std::string later = fmt::format("{}.{}.{}", dev_.id, now_ + 2 * kTokenMs, mac);
  for (std::string_view bad : {std::string_view(later), std::string_view("x.y.z"), std::string_view(""),
                               std::string_view(token).substr(0, token.size() - 1)})
    EXPECT_FALSE(d_->Check(bad)) << bad;
}

// The request path's check: the same answer as `Check` for every token,
// the same `seen` note, and the record's id, pin and desktop-app mark.
TEST_F(TokenTest, CheckLoginAnswersAsCheck) {
  const std::string token = d_->Login(dev_);
  const std::string mac = token.substr(token.rfind('.') + 1);
  // Besides good, altered and postdated tokens, these shapes put dots and empty pieces where a
  // parser that splits without copying could disagree with `Check`.
  const std::vector<std::string> tokens = {
      token, token + ".extra", token + ".", "x.y.z", "", ".", "..", dev_.id, dev_.id + ".", dev_.id + "..",
      dev_.id + ".." + mac, token.substr(0, token.size() - 1), "." + token,
      fmt::format("{}.{}.{}", dev_.id, now_ + 2 * kTokenMs, mac)};
  for (bool hostApp : {false, true}) {
    if (hostApp) { ASSERT_TRUE(d_->SetHostApp(dev_.id)); }
    for (const std::string& t : tokens) {
      // The clock moves on for each token, and `seen` is read between the two calls. Otherwise a
      // note made by `Check`, or one from an earlier round, could hide that `CheckLogin` made
      // none.
      now_ += 1000;
      auto facts = d_->CheckLogin(t);
      const double seenAfterLogin = d_->Find(dev_.id)->seen;
      auto dev = d_->Check(t);
      ASSERT_EQ(facts.has_value(), dev.has_value()) << t;
      if (!dev) continue;
      EXPECT_EQ(seenAfterLogin, static_cast<double>(now_)) << t;
      EXPECT_EQ(facts->id, dev->id);
      EXPECT_EQ(facts->pin, PinOf(*dev));
      EXPECT_EQ(facts->pin, KeyPin(dev_.key));
      EXPECT_EQ(facts->hostApp, hostApp);
    }
  }
  EXPECT_TRUE(d_->CheckLogin(token));
  // The loops have moved the clock by 14 tokens × 2 rounds × 1 s = 28 s. Adding a full lifetime on
  // top is therefore past the expiry.
  now_ += kTokenMs;
  EXPECT_FALSE(d_->CheckLogin(token));
}

TEST_F(TokenTest, SeenIsSavedAtMostOnceAMinute) {
  std::string token = d_->Login(dev_);
  auto seenOnDisk = [&] {
    auto obj = readJSON(file());
    return jsx::Num(jsx::Get((*obj->Get("devices").AsList())[0], "seen"));
  };
  // The first check is saved at once, although pairing was only 5 s ago. The next comes 30 s after
  // that save and changes memory alone; the last comes 30 + 31 = 61 s after it and is written
  // again.
  now_ += 5000;
  ASSERT_TRUE(d_->Check(token));
  EXPECT_EQ(seenOnDisk(), static_cast<double>(now_));
  const double saved = seenOnDisk();
  now_ += 30'000;
  ASSERT_TRUE(d_->Check(token));
  EXPECT_EQ(d_->Find(dev_.id)->seen, static_cast<double>(now_));
  EXPECT_EQ(seenOnDisk(), saved);
  now_ += 31'000;
  ASSERT_TRUE(d_->Check(token));
  EXPECT_EQ(seenOnDisk(), static_cast<double>(now_));
}

// A logout ends the device's logins so far, for good: a restart of the
// service keeps them ended, while a login in the same millisecond works.
TEST_F(TokenTest, LogoutEndsTheDevicesLogins) {
  auto other = **d_->AddWithPlatform(keyValue(EcKey::Generate()), "other", {}, "");
  const std::string older = d_->Login(dev_);
  now_ += 1000;
  const std::string token = d_->Login(dev_);
  const std::string others = d_->Login(other);
  // A token that does not check is answered with false, not with an error, and so is a second
  // logout with the same token.
  EXPECT_EQ(d_->Logout("x.y.z"), false);
  ASSERT_EQ(d_->Logout(token), true);
  EXPECT_FALSE(d_->Check(token));
  EXPECT_FALSE(d_->Check(older));
  EXPECT_EQ(d_->Logout(token), false);
  EXPECT_TRUE(d_->Check(others));
  // The clock has not moved, so this token has the same id and expiry as the one just ended. The
  // third piece has to differ, or the logout would either end this login too or revive the old
  // one.
  const std::string fresh = d_->Login(dev_);
  EXPECT_TRUE(d_->Check(fresh));

  auto reopened = open();
  // A reopened store runs on its own clock until told otherwise, and the tokens here are dated by
  // `now_`.
  reopened->SetNow([this] { return now_; });
  EXPECT_FALSE(reopened->Check(token));
  EXPECT_TRUE(reopened->Check(fresh));
  EXPECT_TRUE(reopened->Check(others));
}

TEST_F(TokenTest, RemovingAnyDeviceEndsEveryLogin) {
  auto other = **d_->AddWithPlatform(keyValue(EcKey::Generate()), "other", {}, "");
  std::string token = d_->Login(dev_);
  ASSERT_TRUE(d_->Check(token));
  // The removed device is not the one logged in. Its removal still ends the login of the device
  // that stays, which then has to sign in again with its key.
  ASSERT_TRUE(d_->Remove(other.id).value().second);
  EXPECT_FALSE(d_->Check(token));
  // A fresh sign-in with the key works again.
  std::string c = d_->Challenge();
  // The signed text is the word `login`, the device id and the challenge, each on its own line.
  // `Answer` returns the device, which `Login` turns into a token.
  auto back = d_->Answer(dev_.id, c, B64(key_.Sign("login\n" + dev_.id + "\n" + c)));
  ASSERT_TRUE(back);
  std::string fresh = d_->Login(*back);
  EXPECT_TRUE(d_->Check(fresh));
  // The new token survives a restart of the service: it rests on the saved secret.
  auto reopened = open();
  reopened->SetNow([this] { return now_; });
  EXPECT_TRUE(reopened->Check(fresh));
}

TEST_F(TokenTest, Challenges) {
  auto answer = [&](const std::string& c) { return B64(key_.Sign("login\n" + dev_.id + "\n" + c)); };
  // A wrong answer or an unknown device gets nothing; the right answer then still works, once.
  std::string c = d_->Challenge();
  // Failed answers must not use up the challenge, or anyone who had seen it could block the real
  // device. Success does use it up, so the same right answer fails the second time.
  EXPECT_FALSE(d_->Answer(dev_.id, c, B64(EcKey::Generate().Sign("login\n" + dev_.id + "\n" + c))));
  EXPECT_FALSE(d_->Answer("ffffffff", c, answer(c)));
  EXPECT_TRUE(d_->Answer(dev_.id, c, answer(c)));
  EXPECT_FALSE(d_->Answer(dev_.id, c, answer(c)));

  std::string c3 = d_->Challenge();
  now_ += kChallengeMs;  // expired at its expiry
  EXPECT_FALSE(d_->Answer(dev_.id, c3, answer(c3)));

  std::string c4 = d_->Challenge();
  now_ += kChallengeMs - 1;
  EXPECT_TRUE(d_->Answer(dev_.id, c4, answer(c4)));

  // Made-up or altered challenges are refused even with a valid signature over them.
  std::string c5 = d_->Challenge();
  // A challenge starts with its expiry, up to the first dot. Putting a later one in front of the
  // genuine rest must fail although the device really signed the result.
  std::string later = std::to_string(now_ + 10 * kChallengeMs) + c5.substr(c5.find('.'));
  for (const std::string& bad : {std::string("abc"), std::string("1.2.3"), later, c5 + "x", std::string()})
    EXPECT_FALSE(d_->Answer(dev_.id, bad, answer(bad))) << bad;
  EXPECT_TRUE(d_->Answer(dev_.id, c5, answer(c5)));
}

// A flood of challenges asked by anyone pushes out no challenge another
// device is about to answer, and a restart of the service keeps them valid.
TEST_F(TokenTest, ChallengesSurviveFloodsAndRestarts) {
  std::string mine = d_->Challenge();
  for (int i = 0; i < 5000; ++i) (void)d_->Challenge();
  auto answer = [&](const std::string& c) { return B64(key_.Sign("login\n" + dev_.id + "\n" + c)); };
  EXPECT_TRUE(d_->Answer(dev_.id, mine, answer(mine)));
  std::string before = d_->Challenge();
  auto reopened = open();
  reopened->SetNow([this] { return now_; });
  // The reopened store never issued this challenge and shares just the folder with the one that
  // did, so it has to recognize it from what is saved there.
  EXPECT_TRUE(reopened->Answer(dev_.id, before, answer(before)));
}

TEST_F(TokenTest, RequestSignatures) {
  const std::string boot = d_->Boot();
  // No `refusal` means the request is accepted. The rows share one store and must keep their
  // order: `nonce used` needs `valid` to have run, and `n6 corrected` needs `n6` to have failed
  // first. The clock window includes both ends, so 300,000 ms off passes and 300,001 does not. The
  // long time is 8 zeros plus 13 digits, 21 characters, and is refused for its form although its
  // value is the current time.
  struct Case {
    const char* name;
    std::function<std::string()> header;
    std::optional<std::string> refusal;
    bool stale = false;
  } cases[] = {
      {"valid", [&] { return header("POST", "/api/x", "{}", now_, "n1", boot); }, std::nullopt},
      {"300 s ahead", [&] { return header("POST", "/api/x", "{}", now_ + 300'000, "n2", boot); }, std::nullopt},
      {"300 s behind", [&] { return header("POST", "/api/x", "{}", now_ - 300'000, "n3", boot); }, std::nullopt},
      {"300.001 s behind", [&] { return header("POST", "/api/x", "{}", now_ - 300'001, "n4", boot); },
       "设备时间与电脑相差过大，请校准时间"},
      {"time not a number", [&] { return "abc.n5.sig"; }, "设备时间与电脑相差过大，请校准时间"},
      {"nonce used", [&] { return header("POST", "/api/x", "{}", now_, "n1", boot); }, "请求已处理过"},
      {"missing", [&] { return ""; }, "操作缺少签名"},
      {"two pieces", [&] { return "1.2"; }, "操作缺少签名"},
      {"empty nonce", [&] { return fmt::format("{}..sig", now_); }, "操作缺少签名"},
      {"other body", [&] { return header("POST", "/api/x", "{} ", now_, "n6", boot); }, "签名无效", true},
      {"other path", [&] { return header("POST", "/api/y", "{}", now_, "n7", boot); }, "签名无效", true},
      {"other method", [&] { return header("PUT", "/api/x", "{}", now_, "n8", boot); }, "签名无效", true},
      {"other boot", [&] { return header("POST", "/api/x", "{}", now_, "n9", "old-boot"); }, "签名无效", true},
      // The failed nonce may be used again once the signature is right.
      {"n6 corrected", [&] { return header("POST", "/api/x", "{}", now_, "n6", boot); }, std::nullopt},
      {"extra pieces", [&] { return header("POST", "/api/x", "{}", now_, "n10", boot) + ".more"; }, std::nullopt},
      {"64-character nonce", [&] { return header("POST", "/api/x", "{}", now_, std::string(64, 'a'), boot); },
       std::nullopt},
      {"65-character nonce", [&] { return header("POST", "/api/x", "{}", now_, std::string(65, 'b'), boot); },
       "操作缺少签名"},
      {"60 KB nonce", [&] { return header("POST", "/api/x", "{}", now_, std::string(60'000, 'c'), boot); },
       "操作缺少签名"},
      {"nonce outside the alphabet", [&] { return header("POST", "/api/x", "{}", now_, "n/11", boot); },
       "操作缺少签名"},
      {"21-character time", [&] { return header("POST", "/api/x", "{}", "00000000" + std::to_string(now_), "n12", boot); },
       "操作缺少签名"},
  };
  for (const Case& c : cases) {
    // The request is the same for all rows; what differs is what the header claims or signs. A
    // result with a value is a refusal, and an empty one means accepted.
    auto r = d_->VerifyRequest(dev_, "POST", "/api/x", c.header(), "{}");
    if (!c.refusal) {
      EXPECT_FALSE(r) << c.name << ": " << r->error;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->error, *c.refusal) << c.name;
    EXPECT_EQ(r->stale, c.stale) << c.name;
  }
  // The streamed upload's first half: form, clock and nonce only.
  EXPECT_FALSE(d_->CheckRequestHeader(fmt::format("{}.fresh.sig", now_)));
  EXPECT_EQ(d_->CheckRequestHeader(fmt::format("{}.n1.sig", now_))->error, "请求已处理过");
  // A nonce is forgotten 600 s after it was accepted.
  now_ += kNonceMs + 1;
  // A header dated 300 s ahead stays within the clock window for 600 s after it is accepted.
  // Nonces have to be remembered for that long, or the same header could be used twice.
  EXPECT_FALSE(d_->VerifyRequest(dev_, "POST", "/api/x", header("POST", "/api/x", "{}", now_, "n1", boot), "{}"));
}

// Each record keeps its key parsed and pinned; what it hands out must never
// outlive the key it was worked out for, nor the record itself.
TEST_F(TokenTest, KeyFactsFollowTheRecord) {
  const std::string pin = KeyPin(dev_.key);
  ASSERT_FALSE(pin.empty());
  std::string token = d_->Login(dev_);
  EXPECT_EQ(PinOf(*d_->Check(token)), pin);
  EXPECT_EQ(PinOf(*d_->Find(dev_.id)), pin);
  auto reopened = open();  // read back from the file
  reopened->SetNow([this] { return now_; });
  // The facts must be there right after loading, without a login or request having to fill them in
  // first.
  ASSERT_TRUE(reopened->Find(dev_.id)->facts);
  EXPECT_EQ(PinOf(*reopened->Find(dev_.id)), pin);
  EXPECT_FALSE(d_->VerifyRequest(*d_->Find(dev_.id), "POST", "/api/x",
                                 header("POST", "/api/x", "{}", now_, "k1", d_->Boot()), "{}"));

  // A copy given another key: its pin and signatures are the new key's.
  EcKey other = EcKey::Generate();
  // The copy brings along the facts worked out for the old key. After the key is replaced, the pin
  // and the signature check must notice that they no longer match and work from the new key.
  Device changed = *d_->Check(token);
  changed.key = JWKFromKey(other);
  EXPECT_EQ(PinOf(changed), KeyPin(changed.key));
  EXPECT_NE(PinOf(changed), pin);
  auto r = d_->VerifyRequest(changed, "POST", "/api/x", header("POST", "/api/x", "{}", now_, "k2", d_->Boot()), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "签名无效");
  // Signed by hand because `header` uses `key_`, and this request needs the other key.
  std::string text = fmt::format("POST\n/api/x\n{}\nk3\n{}\n{}", now_, d_->Boot(), Sha256Hex("{}"));
  EXPECT_FALSE(d_->VerifyRequest(changed, "POST", "/api/x", fmt::format("{}.k3.{}", now_, B64(other.Sign(text))),
                                 "{}"));
  // A key that does not parse keeps its fallback pin and verifies nothing.
  Device broken = dev_;
  broken.key.y = "short";
  EXPECT_EQ(PinOf(broken), KeyPin(broken.key));
  // True means refused: the signature is by the right device, but the record's key can't be used
  // to check it.
  EXPECT_TRUE(d_->VerifyRequest(broken, "POST", "/api/x", header("POST", "/api/x", "{}", now_, "k4", d_->Boot()), "{}"));

  // Removed: the login and the record are gone, facts and all.
  ASSERT_TRUE(d_->Remove(dev_.id).value().second);
  EXPECT_FALSE(d_->Check(token));
  EXPECT_FALSE(d_->Find(dev_.id));
  std::string c = d_->Challenge();
  // Both the challenge and the signature are good; the answer fails because the record is gone.
  EXPECT_FALSE(d_->Answer(dev_.id, c, B64(key_.Sign("login\n" + dev_.id + "\n" + c))));
}

TEST_F(TokenTest, ABootOfAnotherRunIsStale) {
  std::string h = header("POST", "/api/x", "", now_, "n", d_->Boot());
  auto next = open();  // the service started again
  next->SetNow([this] { return now_; });
  ASSERT_NE(next->Boot(), d_->Boot());
  // The new run has the same file and device, and the header is current and its nonce unused. Only
  // the boot value signed into it differs, which gives the usual signature error with `stale` set.
  auto r = next->VerifyRequest(dev_, "POST", "/api/x", h, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "签名无效");
  EXPECT_TRUE(r->stale);
}

}  // namespace
}  // namespace vesk::devices

namespace vesk::devices {
namespace {

TEST_F(TokenTest, OwnDesktopAppIsTheOneSeenLast) {
  // The fixture's device is paired but not marked as a desktop app, so it does not count.
  EXPECT_FALSE(d_->OwnHostApp());
  auto add = [&](std::string_view name) {
    // A second between pairings gives the devices distinct `seen` times in the order they are
    // added. The granted one thus has the latest, and must still be passed over.
    now_ += 1000;
    return (**d_->Add(keyValue(EcKey::Generate()), jsx::Value(std::string(name)), {})).id;
  };
  const std::string a = add("a"), b = add("b"), granted = add("granted");
  ASSERT_TRUE(d_->SetVia(granted, kViaGroup));
  for (const std::string& id : {a, b, granted}) ASSERT_TRUE(d_->SetHostApp(id));
  ASSERT_TRUE(d_->Find(a)->hostApp);
  jsx::ObjectPtr stored = readJSON(file());
  // Index 0 is the fixture's device, so index 1 is `a`. The mark has to be in the file for it to
  // outlast a restart.
  const bool* saved = stored->Get("devices").AsList()->at(1).AsObject()->Get("hostApp").AsBool();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  // b was added last and so seen last; a granted app is never the own one.
  EXPECT_EQ(d_->OwnHostApp()->id, b);
  now_ += 1000;
  // Checking a login updates `seen`, which moves `a` ahead of `b`.
  ASSERT_TRUE(d_->Check(d_->Login(*d_->Find(a))));
  EXPECT_EQ(d_->OwnHostApp()->id, a);
  // On equal `seen` the one stored first.
  ASSERT_TRUE(d_->Check(d_->Login(*d_->Find(b))));
  ASSERT_TRUE(d_->Check(d_->Login(*d_->Find(a))));
  EXPECT_EQ(d_->OwnHostApp()->id, a);
  ASSERT_TRUE(d_->Remove(a));
  ASSERT_TRUE(d_->Remove(b));
  // The granted app is still there and marked, but it does not step in when no own one is left.
  EXPECT_FALSE(d_->OwnHostApp());
}

}  // namespace
}  // namespace vesk::devices
