// Revocations applied to the paired devices, and the binding of the store
// to one host group.
#include <chrono>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/devices.h"
#include "testkit/testkit.h"

namespace vesk::devices {
namespace {

jsx::Value keyValue(const EcKey& k) { return jsx::Value(ToJSON(JWKFromKey(k))); }

// Runs a `Devices` over a store in a temporary directory, with `now_` as its clock: a test moves
// time by assigning to it. `tmp_` is declared before `d_`, so the directory outlives the store
// that writes to it.
class RevokeTest : public ::testing::Test {
 protected:
  // Tests also call this by hand, after resetting `d_`, to open the store again from whatever the
  // directory then holds.
  void SetUp() override {
    d_ = New(OpenStore(tmp_.path()));
    d_->SetNow([this] { return now_; });
  }
  // A device paired at `at` (Unix ms).
  Device pair(std::string_view name, int64_t at) {
    // The clock stays at `at` afterwards; a test that needs a later time must set it after
    // pairing.
    now_ = at;
    auto dev = d_->Add(keyValue(EcKey::Generate()), jsx::Value(name), {});
    EXPECT_TRUE(dev && *dev);
    return **dev;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Summary& s : d_->List()) out.push_back(s.name);
    return out;
  }

  testkit::TempDir tmp_;
  int64_t now_ = 1000;
  std::unique_ptr<Devices> d_;
};

// Each tombstone is dated 5000. Pairing at 6000 outlives it, while pairing at exactly 5000 does
// not, because only a strictly later pairing is spared.
TEST_F(RevokeTest, TheRemovalRule) {
  struct Case {
    const char* name;
    bool hostApp;
    int64_t pairedAt;
    bool samePin;
    bool noPin;
    bool removed;
  } cases[] = {
      {"a matching pin", false, 1000, true, false, true},
      {"a pin that differs", false, 1000, false, false, false},
      {"paired again after the revocation", false, 6000, true, false, false},
      {"paired at the revocation's millisecond", false, 5000, true, false, true},
      {"a desktop-app entry", true, 1000, true, false, false},
      {"a tombstone without pin removes by id", false, 1000, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev = pair(c.name, c.pairedAt);
    // A bystander that must survive each case. It also supplies the pin that differs and owns the
    // login checked below.
    Device other = pair(std::string(c.name) + " 2", 1000);
    // Entries flagged as host apps are passed over before any pin is compared, so even a matching
    // pin removes nothing.
    if (c.hostApp) { ASSERT_TRUE(d_->SetHostApp(dev.id)); }
    const std::string pin = c.noPin ? "" : c.samePin ? PinOf(dev) : PinOf(other);
    now_ = 9000;
    // The login belongs to the device that stays, so its end can only come from the renewed
    // secret, not from its device being gone.
    const std::string token = d_->Login(other);
    EXPECT_EQ(d_->RevokeByTombstone(dev.id, pin, 5000), c.removed);
    EXPECT_EQ(d_->Find(dev.id).has_value(), !c.removed);
    EXPECT_TRUE(d_->Find(other.id));
    // A removal ends every login; none leaves them be.
    EXPECT_EQ(d_->Check(token).has_value(), !c.removed);
    // Clears the store for the next case. The result holds a value even if the tombstone already
    // took the device, so this checks only that no error came back.
    ASSERT_TRUE(d_->RemoveByID(dev.id));
    ASSERT_TRUE(d_->RemoveByID(other.id));
  }
  EXPECT_FALSE(d_->RevokeByTombstone("", "", 5000));
  Device dev = pair("x", 1000);
  // A time of 0 is refused before the lookup, although the id exists.
  EXPECT_FALSE(d_->RevokeByTombstone(dev.id, "", 0));
}

TEST_F(RevokeTest, TheLogAppliesOnlyToItsGroup) {
  Device a = pair("a", 1000), b = pair("b", 1000), c = pair("c", 1000);
  // One event with the right pin, one without a pin and one with a wrong pin: `a` and `b` go, `c`
  // stays.
  const std::vector<Revocation> events = {
      {.issuer = "aaaa0001", .sequence = 1, .deviceId = a.id, .keyPin = PinOf(a), .revokedAt = 2000},
      {.issuer = "aaaa0001", .sequence = 2, .deviceId = b.id, .keyPin = "", .revokedAt = 2000},
      {.issuer = "aaaa0001", .sequence = 3, .deviceId = c.id, .keyPin = "other", .revokedAt = 2000},
  };
  EXPECT_FALSE(d_->ApplyRevocations("0123456789abcdef", events)) << "the store is bound to no group yet";
  EXPECT_FALSE(d_->BindGroup("0123456789abcdef")) << "an unbound store is bound without removals";
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(d_->ApplyRevocations("fedcba9876543210", events));
  EXPECT_TRUE(d_->ApplyRevocations("0123456789abcdef", events));
  EXPECT_EQ(names(), (std::vector<std::string>{"c"}));
  // Applying the same log again changes nothing: `a` and `b` are gone and the pin for `c` still
  // differs, so the answer is false.
  EXPECT_FALSE(d_->ApplyRevocations("0123456789abcdef", events));
}

// Moving to another group keeps only this host's own desktop apps, with no
// push target, and ends every login.
TEST_F(RevokeTest, BindingToAnotherGroup) {
  EXPECT_FALSE(d_->BindGroup("0123456789abcdef"));
  EXPECT_FALSE(d_->BindGroup("0123456789abcdef")) << "the same id again";
  // `own` and `mirrored` both become host apps below; only the `kViaGroup` mark on the second
  // makes the move drop it.
  Device phone = pair("手机", 1000), own = pair("本机应用", 1000), mirrored = pair("书房的应用", 1000);
  ASSERT_TRUE(d_->SetHostApp(own.id));
  ASSERT_TRUE(d_->SetHostApp(mirrored.id));
  ASSERT_TRUE(d_->SetVia(mirrored.id, kViaGroup));
  ASSERT_TRUE(*d_->SetPushTarget(own.id, "fcm", std::string(20, 't'), "", "", ""));
  // Taken for the one device that survives the move, so the later failed check shows the secret
  // changed.
  const std::string token = d_->Login(own);
  ASSERT_TRUE(d_->Check(token));

  // Unknown members of the file go with the old group; its version stays.
  d_.reset();
  auto file = jsx::Decode(testkit::ReadAll(tmp_ / "access.json"));
  // The number differs from the old file's other content only in being a known member: the move
  // rebuilds the guard from this version and drops `oldGroupThing`.
  file->AsObject()->Set("schemaVersion", 2);
  file->AsObject()->Set("oldGroupThing", 1);
  testkit::WriteAll(tmp_ / "access.json", *jsx::MarshalIndent(*file));
  SetUp();

  EXPECT_TRUE(d_->BindGroup("fedcba9876543210"));
  EXPECT_EQ(names(), (std::vector<std::string>{"本机应用"}));
  EXPECT_FALSE(d_->Check(token)) << "every login ends";
  // `own` is still listed but has lost the target set above.
  EXPECT_TRUE(d_->PushTargets().empty());
  EXPECT_EQ(d_->GroupID(), "fedcba9876543210");
  auto saved = jsx::Decode(testkit::ReadAll(tmp_ / "access.json"));
  EXPECT_EQ(jsx::Str(jsx::Get(*saved, "groupId")), "fedcba9876543210");
  EXPECT_EQ(jsx::Str(jsx::Get(*saved, "schemaVersion")), "2");
  EXPECT_FALSE(saved->AsObject()->Has("oldGroupThing"));
}

// A removal that ends every login leaves a sign-in under way to finish with
// the challenge it was handed, for that challenge's lifetime; the group's
// log and a move to another group end those too.
TEST_F(RevokeTest, PendingChallengesAcrossARenewedSecret) {
  struct Case {
    const char* name;
    // Returns whether the store reports a removal or a move, so a case that did nothing fails at
    // the assertion instead of passing unnoticed.
    std::function<bool(Devices&, int64_t now, const Device& gone)> renew;
    bool stays;
  } cases[] = {
      {"a tombstone", [](Devices& d, int64_t now, const Device& g) { return d.RevokeByTombstone(g.id, "", now); }, true},
      {"a removal the person asked for",
       [](Devices& d, int64_t, const Device& g) { return d.RemoveByID(g.id).value_or(std::pair<Device, bool>{}).second; },
       true},
      {"the group's log",
       [](Devices& d, int64_t now, const Device& g) {
         // No pin is given, so the id alone selects the device.
         return d.ApplyRevocations("0123456789abcdef",
                                   {{.issuer = "aaaa0001", .sequence = 1, .deviceId = g.id, .revokedAt = now}});
       },
       false},
      {"another group", [](Devices& d, int64_t, const Device&) { return d.BindGroup("fedcba9876543210"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is closed before its file is deleted, so that `SetUp` opens an empty, unbound one
    // and no case inherits a group or devices.
    d_.reset();
    std::filesystem::remove(tmp_ / "access.json");
    SetUp();
    ASSERT_FALSE(d_->BindGroup("0123456789abcdef"));
    EcKey key = EcKey::Generate();
    now_ = 1000;
    auto added = d_->Add(keyValue(key), jsx::Value("手机"), {});
    ASSERT_TRUE(added && *added);
    const std::string id = (*added)->id;
    // The move drops plain devices. Without this flag the answering device would vanish too, and
    // even the challenge made afterwards would fail.
    if (std::string_view(c.name) == "another group") { ASSERT_TRUE(d_->SetHostApp(id)); }
    Device gone = pair("旧平板", 1000);
    // The signed text binds both the device id and the challenge.
    auto answer = [&](const std::string& challenge) {
      return d_->Answer(id, challenge, B64(key.Sign(fmt::format("login\n{}\n{}", id, challenge))));
    };
    now_ = 10'000;
    // Two challenges of the same age: `before` is answered after the renewal, and `late` is left
    // unused for the lifetime check.
    const std::string before = d_->Challenge(), late = d_->Challenge();
    now_ = 40'000;
    ASSERT_TRUE(c.renew(*d_, now_, gone));
    const std::string after = d_->Challenge();
    EXPECT_TRUE(answer(after)) << "made with the new secret";
    // For a tombstone or a requested removal the 30-second-old challenge still works; for the log
    // and the move it ended with the old secret.
    EXPECT_EQ(answer(before).has_value(), c.stays);
    EXPECT_FALSE(answer(before)) << "spent once answered";
    // Exactly one lifetime after issue already counts as too late. `late` was never answered, so
    // in the cases where old challenges stay, age alone refuses it.
    now_ = 10'000 + kChallengeMs;
    EXPECT_FALSE(answer(late)) << "not past its own lifetime";
  }
}

}  // namespace
}  // namespace vesk::devices
