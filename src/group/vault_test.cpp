// The vault: normalisation at its limits, the deterministic merges (also
// over seeded random maps), the group's operations, and secret values at
// rest in group.json.
#include <cerrno>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "group/group.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed clock in milliseconds, passed straight to the normalisers and returned by the fixture's
// clock, so expected timestamps can be written as exact offsets from it.
constexpr int64_t kNow = 1'800'000'000'000;

// Renders a record as JSON so one string comparison covers the fields and also shows which ones
// are left out when zero or empty. An empty optional becomes "dropped", which no JSON text can
// equal.
template <class R>
std::string text(const std::optional<R>& r) {
  return r ? *jsx::Marshal(jsx::Value(ToJSON(*r))) : "dropped";
}

std::string text(const DomainMap& m) { return *jsx::Marshal(jsx::Value(ToJSON(m))); }
std::string text(const SecretMap& m) { return *jsx::Marshal(jsx::Value(ToJSON(m))); }

// A JSON text whose compact form has exactly `n` bytes.
std::string dataOf(size_t n) { return "\"" + std::string(n - 2, 'd') + "\""; }

// The rows run their normalisation while the table is being built, so the log already holds
// everything when the loop starts, and the count after it covers the whole table.
TEST(VaultRules, NormalisationAtTheLimits) {
  std::vector<std::string> logs;
  LogFn log = [&](std::string_view l) { logs.emplace_back(l); };
  auto domain = [&](std::string_view name, DomainRecord r, bool clamp = true) {
    return text(normalizeDomainRecord(name, std::move(r), kNow, clamp, log));
  };
  // The secret normaliser takes its record last, after the clock, the clamp flag and the log,
  // unlike the domain one.
  auto secret = [&](std::string_view name, SecretRecord r) {
    return text(normalizeSecretRecord(name, kNow, true, log, std::move(r)));
  };
  // 1 + 63 characters sit exactly on the name limit and one more falls past it.
  const std::string name64 = "a" + std::string(63, 'b'), name65 = name64 + "c";
  // Limits are tested in pairs, on the last accepted size and one past it. dataOf counts its two
  // quotes, so 131,072 means 131,070 letters between them. A clear does more than empty the value:
  // with updatedAt 3 and clearedAt 4 the record's updatedAt is raised to 4.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"20 minutes ahead is clamped to now + 600,000",
       domain("voice.prefs", {.updatedAt = kNow + 1'200'000, .data = "{}"}),
       fmt::format(R"({{"updatedAt":{},"data":{{}}}})", kNow + 600'000)},
      {"exactly now + 600,000 stays", domain("voice.prefs", {.updatedAt = kNow + 600'000, .data = "1"}),
       fmt::format(R"({{"updatedAt":{},"data":1}})", kNow + 600'000)},
      {"both times 0 and no data", domain("a", {}), "dropped"},
      {"a negative time with data is kept at 0", domain("a", {.updatedAt = -4, .data = " [ 1 , 2 ] "}),
       R"({"updatedAt":0,"data":[1,2]})"},
      {"a tombstone drops even data that are no JSON", domain("a", {.updatedAt = 5, .deletedAt = 5, .data = "{oops"}),
       R"({"updatedAt":5,"deletedAt":5})"},
      {"a repeated key is compacted as the decoder keeps it", domain("a", {.updatedAt = 1, .data = R"({"k":1,"k":2})"}),
       R"({"updatedAt":1,"data":{"k":2}})"},
      {"an escape is compacted", domain("a", {.updatedAt = 1, .data = R"(["\u0041"])"}), R"({"updatedAt":1,"data":["A"]})"},
      {"compact data stay", domain("a", {.updatedAt = 1, .data = R"({"k":[1,true,"名 字"]})"}),
       R"({"updatedAt":1,"data":{"k":[1,true,"名 字"]}})"},
      {"null data drop the record", domain("a", {.updatedAt = 1, .data = " null "}), "dropped"},
      {"data of 131,072 compact bytes", std::to_string(normalizeDomainRecord("a", {.updatedAt = 1, .data = dataOf(131'072)}, kNow, false, log)->data.size()), "131072"},
      {"data of 131,073 compact bytes", domain("a", {.updatedAt = 1, .data = dataOf(131'073)}), "dropped"},
      {"a name of 64 characters", domain(name64, {.updatedAt = 1}), R"({"updatedAt":1})"},
      {"a name of 65 characters", domain(name65, {.updatedAt = 1}), "dropped"},
      {"a name starting with '.'", domain(".a", {.updatedAt = 1}), "dropped"},
      {"a name with '/'", domain("a/b", {.updatedAt = 1}), "dropped"},
      {"a name with a space", domain("a b", {.updatedAt = 1}), "dropped"},
      {"a by of 40 characters is cut to 32", domain("a", {.updatedAt = 1, .by = std::string(40, 'h')}),
       R"({"updatedAt":1,"by":")" + std::string(32, 'h') + "\"}"},
      {"a by with a tab in its first 32 bytes is emptied", domain("a", {.updatedAt = 1, .by = "ab\tcd"}),
       R"({"updatedAt":1})"},
      {"a value of 16,384 bytes", std::to_string(normalizeSecretRecord("k", kNow, false, nullptr, {.value = std::string(16'384, 'v'), .updatedAt = 1})->value.size()), "16384"},
      {"a value of 16,385 bytes", secret("k", {.value = std::string(16'385, 'v'), .updatedAt = 1}), "dropped"},
      {"a cipher of spaces with a value becomes plain-v1", secret("k", {.cipher = "  ", .value = "x", .updatedAt = 1}),
       R"({"cipher":"plain-v1","value":"x","updatedAt":1})"},
      {"another cipher stays", secret("k", {.cipher = "dpapi", .value = "x", .updatedAt = 1}),
       R"({"cipher":"dpapi","value":"x","updatedAt":1})"},
      {"a clear empties the value", secret("k", {.value = "x", .updatedAt = 3, .clearedAt = 4}),
       R"({"cipher":"plain-v1","updatedAt":4,"clearedAt":4})"},
      {"nothing at all", secret("k", {}), "dropped"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Only the first row may log: a time exactly at the limit is not clamped, and dropped records
  // leave no line. The line reports the full lead, 1,200,000 ms as 1200 seconds, not the 600
  // seconds cut off.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "主机组同步时间戳超前过多（domain:voice.prefs，超前 1200 秒），已钳制至安全上限");
}

TEST(VaultRules, CapsAndTieBreaks) {
  DomainMap many;
  // n00 and n01 share the clock 100 while n02 to n64 run from 202 to 264. One of the 65 has to go,
  // so the choice falls between the two oldest and their names decide.
  for (int i = 0; i < 65; ++i) many[fmt::format("n{:02}", i)] = {.updatedAt = i < 2 ? 100 : 200 + i};
  DomainMap kept = cleanDomains(many, kNow, false, nullptr);
  EXPECT_EQ(kept.size(), 64u);
  EXPECT_TRUE(kept.contains("n00"));
  EXPECT_FALSE(kept.contains("n01")) << "on equal clocks the name last in byte order goes";

  // Each pair has different writers, so `by` alone tells which record won. The rows also rank the
  // rules: a tombstone at clock 5 beats the greater host id "z", but a tombstone at 8 loses to a
  // plain record at 9.
  struct Case {
    const char* name;
    DomainRecord a, b;
    std::string want;
  } domains[] = {
      {"the greater host id wins a tie", {.updatedAt = 5, .by = "aaaa0001", .data = "1"},
       {.updatedAt = 5, .by = "bbbb0002", .data = "2"}, "bbbb0002"},
      {"a tombstone wins a tie", {.updatedAt = 5, .by = "z", .data = "1"}, {.updatedAt = 5, .by = "a", .deletedAt = 5}, "a"},
      {"the later clock wins", {.updatedAt = 9, .by = "a"}, {.updatedAt = 5, .by = "z", .deletedAt = 8}, "a"},
  };
  for (const Case& c : domains) {
    // Both argument orders are tried because two hosts merging the same pair each pass their own
    // record first; a result that depended on position would leave them apart.
    EXPECT_EQ(mergeDomainRecordDeterministic(c.a, c.b).by, c.want) << c.name;
    EXPECT_EQ(mergeDomainRecordDeterministic(c.b, c.a).by, c.want) << c.name;
  }
  // Same clock and writer: the data with the greater digest, on both sides.
  DomainRecord x{.updatedAt = 5, .by = "h", .data = "\"x\""}, y{.updatedAt = 5, .by = "h", .data = "\"y\""};
  // Only agreement is asserted, not which of the two wins, since that depends on the digest.
  EXPECT_EQ(mergeDomainRecordDeterministic(x, y).data, mergeDomainRecordDeterministic(y, x).data);

  // The clear at 12 is later than the value set at 10, so the value goes, while the cipher
  // survives although the clearing record has none.
  SecretRecord a{.cipher = "plain-v1", .value = "v", .updatedAt = 10}, b{.updatedAt = 12, .clearedAt = 12};
  EXPECT_EQ(text(std::optional(mergeSecretRecordDeterministic(a, b))), R"({"cipher":"plain-v1","updatedAt":12,"clearedAt":12})");
  // The value set at 20 outlives the clear at 18, yet the result takes clearedAt 18 over its own
  // 5. The merge therefore combines fields from both records instead of picking one whole.
  SecretRecord c{.cipher = "plain-v1", .value = "v", .updatedAt = 20, .clearedAt = 5}, d{.updatedAt = 18, .clearedAt = 18};
  EXPECT_EQ(text(std::optional(mergeSecretRecordDeterministic(c, d))),
            R"({"cipher":"plain-v1","value":"v","updatedAt":20,"clearedAt":18})");

  // merge false takes the other map whatever the local one holds.
  DomainMap local{{"a", {.updatedAt = 99}}}, other{{"a", {.updatedAt = 1}}};
  // The local clock 99 would beat 1 in a real merge, so getting the other map back shows that
  // clocks are not consulted here.
  auto m = mergeDomains(local, other, false, kNow);
  EXPECT_EQ(text(m.result), text(other));
  EXPECT_TRUE(m.differsFromLocal);
  EXPECT_FALSE(m.differsFromOther);
}

// Two hosts merging each other's maps, in either order, end with the same
// bytes; merging the result again changes nothing.
TEST(VaultRules, MapMergesConvergeOverSeededRandomMaps) {
  // The fixed seed, with a plain remainder instead of a library distribution, gives the same maps
  // on every run, so a failing round can be repeated.
  std::mt19937_64 rng(122);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const std::vector<std::string> hosts = {"", "aaaa0001", "bbbb0002"};
  // The ranges are tiny on purpose: up to five draws over four names, clocks 0 to 3, three writers
  // and three data values make equal clocks and equal writers frequent, which is where the
  // tie-breaks matter. A name drawn twice keeps its last record.
  auto domains = [&] {
    DomainMap m;
    // pick(6) runs once, in the initialiser, so a map gets 0 to 5 draws and may be empty.
    for (int i = pick(6); i > 0; --i) {
      DomainRecord r{.updatedAt = pick(4), .by = hosts[pick(3)], .deletedAt = pick(3) == 0 ? pick(4) : 0};
      if (pick(3)) r.data = fmt::format("{{\"v\":{}}}", pick(3));
      m[fmt::format("d{}", pick(4))] = r;
    }
    // Cleaning first gives the merge records in normalised form; a draw with both times 0 and no
    // data, for example, is gone by then.
    return cleanDomains(m, kNow, false, nullptr);
  };
  auto secrets = [&] {
    SecretMap m;
    for (int i = pick(6); i > 0; --i) {
      // One value in three is empty, and clearedAt may fall before, on or after updatedAt, so sets
      // and clears collide in either order.
      SecretRecord r{.value = pick(3) ? fmt::format("s{}", pick(3)) : "", .updatedAt = pick(4), .clearedAt = pick(3) == 0 ? pick(4) : 0,
                     .by = hosts[pick(3)]};
      m[fmt::format("k{}", pick(4))] = r;
    }
    return cleanSecrets(m, 0, false, nullptr);
  };
  for (int i = 0; i < 1000; ++i) {
    DomainMap a = domains(), b = domains();
    DomainMap ab = mergeDomains(a, b, true, kNow).result, ba = mergeDomains(b, a, true, kNow).result;
    // Stops at the first disagreement and prints both inputs, which are enough to replay the merge
    // by hand.
    ASSERT_EQ(text(ab), text(ba)) << text(a) << " / " << text(b);
    // Merging an input in again, or the result with itself, must report no local change; otherwise
    // hosts that already agree would keep seeing differences.
    EXPECT_FALSE(mergeDomains(ab, b, true, kNow).differsFromLocal);
    EXPECT_FALSE(mergeDomains(ab, ab, true, kNow).differsFromLocal);

    SecretMap sa = secrets(), sb = secrets();
    SecretMap sab = mergeSecrets(sa, sb, true).result, sba = mergeSecrets(sb, sa, true).result;
    ASSERT_EQ(text(sab), text(sba)) << text(sa) << " / " << text(sb);
    EXPECT_FALSE(mergeSecrets(sab, sa, true).differsFromLocal);
  }
}

// Gives each test its own directory, clock and log capture around one group, which can be closed
// and opened again on the same files to show what really reached the disk.
class VaultGroup : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The fault hook outlives a test that stops early on a failed assertion, so it is removed here
  // before it can break the next one.
  void TearDown() override { config::SetFileFaultForTesting(nullptr); }
  void reopen() {
    // The old group is destroyed before the new one opens the same directory, so two never work on
    // the files at once.
    g_.reset();
    // The log callback is handed over at construction, so lines written while loading are captured
    // too. The test clock can only be set afterwards.
    auto g = Group::New(tmp_.path(), "书房", [this](std::string_view l) { lines_.emplace_back(l); });
    ASSERT_TRUE(g) << g.error().message;
    g_ = std::move(*g);
    g_->SetNow([this] { return now_; });
  }
  std::string file() const { return testkit::ReadAll(tmp_ / "group.json"); }

  testkit::TempDir tmp_;
  std::vector<std::string> lines_;
  // No test moves this clock, so consecutive writes see the same time and a later timestamp can
  // only come from the group pushing past the stored one.
  int64_t now_ = kNow;
  // Declared last so it is destroyed first: its callbacks reach lines_ and now_ through `this`,
  // and its files live in tmp_.
  std::unique_ptr<Group> g_;
};

TEST_F(VaultGroup, Operations) {
  // A time of 0 stands for the group's own clock, so the record comes back stamped kNow, with the
  // data compacted and the host's id as writer.
  auto d = g_->SetDomain("voice.prefs", R"({ "mode" : "auto" })", 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(text(d), fmt::format(R"({{"updatedAt":{},"by":"{}","data":{{"mode":"auto"}}}})", kNow, g_->ID()));
  // The requested kNow - 50 lies behind the stored kNow, so the write is moved to kNow + 1 instead
  // of being refused. Ensure below differs: it refuses a time that is not newer.
  EXPECT_EQ(g_->SetDomain("voice.prefs", "{}", kNow - 50)->updatedAt, kNow + 1) << "later than the stored clock";
  EXPECT_FALSE(g_->EnsureDomain("voice.prefs", "{}", kNow + 1)) << "an equal clock";
  EXPECT_TRUE(g_->EnsureDomain("voice.prefs", "{}", kNow + 2));
  EXPECT_FALSE(g_->SetDomain("voice.prefs", "null", 0));
  EXPECT_TRUE(g_->SetDomain("empty", "", 0)) << "empty data store a record without data";

  // The size is read afresh each round because "voice.prefs" and "empty" already count towards the
  // cap.
  for (int i = 0; g_->Snapshot().domains.size() < kMaxVaultRecords; ++i) ASSERT_TRUE(g_->SetDomain(fmt::format("f{}", i), "1", 0));
  EXPECT_FALSE(g_->SetDomain("one-more", "1", 0)) << "a new name at the cap";
  EXPECT_TRUE(g_->SetDomain("voice.prefs", "2", 0)) << "a stored name at the cap";

  // Clearing a name that was never set still stores a record, so reading it succeeds with an empty
  // value instead of finding nothing.
  auto cleared = g_->ClearSecret("never.set", 0);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->updatedAt, cleared->clearedAt);
  auto read = g_->Secret("never.set");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, "");
  ASSERT_TRUE(g_->SetSecret("blank", "", 0));
  EXPECT_EQ(g_->Secret("blank")->value, "");
  // The clock has not moved since the clear, so the set has to be stamped past clearedAt to
  // outrank it.
  auto set = g_->SetSecret("never.set", "v1", 0);
  ASSERT_TRUE(set);
  EXPECT_GT(set->updatedAt, cleared->clearedAt) << "a set after a clear wins";
  EXPECT_EQ(g_->Secret("never.set")->value, "v1");
  EXPECT_FALSE(g_->EnsureSecret("never.set", "old", 5, 0)) << "an older write changes nothing";

  const int64_t v = g_->Snapshot().v;
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // there was anything to write. The domain half passes at the cap because its name is already
  // stored.
  auto both = g_->SetDomainAndSecret("voice.prefs", R"({"m":1})", 0, "voice.doubao.apiKey", "key", false, 0);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->secret.value, "key");
  EXPECT_EQ(g_->Snapshot().v, v + 1) << "one commit";
  // An unusable domain name does not stop the secret half, here a clear. The skipped half comes
  // back as a record with clock 0.
  auto secretOnly = g_->SetDomainAndSecret("bad name", "1", 0, "voice.doubao.apiKey", "", true, 0);
  ASSERT_TRUE(secretOnly && *secretOnly);
  EXPECT_EQ((*secretOnly)->domain.updatedAt, 0);
  // With neither name given the call succeeds with an empty inner result, not an error.
  auto nothing = g_->SetDomainAndSecret("", "", 0, "", "", false, 0);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// group.json never holds a plain secret value, reopens to the same
// records, and a value that can no longer be opened is dropped, not read
// as a clear.
TEST_F(VaultGroup, SecretValuesAtRest) {
  const std::string value = "sk-这是一个不该出现在文件里的值";
  ASSERT_TRUE(g_->SetSecret("voice.doubao.apiKey", value, 0));
  ASSERT_TRUE(g_->SetSecret("other", "second-secret-value", 0));
  ASSERT_TRUE(g_->ClearSecret("gone", 0));
  EXPECT_THAT(file(), Not(HasSubstr("second-secret-value")));
  auto onDisk = jsx::Decode(file());
  const std::string stored = jsx::Str(jsx::Path(*onDisk, {"secrets", "voice.doubao.apiKey", "value"}));
  EXPECT_THAT(stored, ::testing::StartsWith("vesk-aead:v1:"));
  // The record's cipher field still says plain-v1 although the stored value is protected:
  // protection is applied on the way to disk and shows only in the value's prefix.
  EXPECT_EQ(jsx::Str(jsx::Path(*onDisk, {"secrets", "voice.doubao.apiKey", "cipher"})), "plain-v1");
  EXPECT_EQ(testkit::ModeOf(tmp_ / "vault.key"), 0600u);

  const SecretMap before = g_->Snapshot().secrets;
  reopen();
  EXPECT_EQ(text(g_->Snapshot().secrets), text(before));

  // The key replaced: every protected value is dropped with one line each.
  testkit::WriteAll(tmp_ / "vault.key", devices::B64(devices::RandomBytes(32)));
  // Emptied so that the lines checked below come from the reopen with the replaced key.
  lines_.clear();
  reopen();
  SecretMap left = g_->Snapshot().secrets;
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("gone")) << "a cleared record has no value to open";
  EXPECT_THAT(lines_, ::testing::Contains(HasSubstr("secret:voice.doubao.apiKey 无法解密")));
  // The log may name the secret that was lost but must not contain its value.
  for (const std::string& l : lines_) EXPECT_THAT(l, Not(HasSubstr(value)));

  // A damaged key: the save that needs a new one keeps its bytes aside.
  testkit::WriteAll(tmp_ / "vault.key", "not a key");
  reopen();
  // Opening with an unusable key works; it is this save that needs a key and so replaces the
  // damaged one.
  ASSERT_TRUE(g_->SetSecret("other", "after-damage", 0));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
    if (e.path().filename().string().starts_with("vault.key.corrupt-")) aside.push_back(testkit::ReadAll(e.path().string()));
  // Comparing the whole list also proves that exactly one file was set aside; the earlier swap to
  // another well-formed key left none.
  EXPECT_EQ(aside, std::vector<std::string>{"not a key"});
  reopen();
  EXPECT_EQ(g_->Secret("other")->value, "after-damage");

  // The key deleted: the same; the next save makes a new key.
  ASSERT_TRUE(g_->SetSecret("other", "third", 0));
  std::filesystem::remove(tmp_ / "vault.key");
  reopen();
  // A value lost with its key reads as absent, unlike a cleared secret, which reads as present and
  // empty.
  EXPECT_FALSE(g_->Secret("other"));
  ASSERT_TRUE(g_->SetSecret("other", "fourth", 0));
  reopen();
  EXPECT_EQ(g_->Secret("other")->value, "fourth");

  // An older file with plain values is read, and the next save protects them.
  g_.reset();
  auto doc = jsx::Decode(file());
  // Replaces the whole secrets object with one record whose value lacks the protection prefix. The
  // group was closed first, so it cannot write over the edit.
  doc->AsObject()->Set("secrets", jsx::Obj({{"legacy", jsx::Obj({{"cipher", "plain-v1"}, {"value", "plain-old"}, {"updatedAt", 3}})}}));
  testkit::WriteAll(tmp_ / "group.json", *jsx::MarshalIndent(*doc));
  reopen();
  EXPECT_EQ(g_->Secret("legacy")->value, "plain-old");
  // Writing an unrelated domain is enough, because a save writes the secrets again along with
  // everything else.
  ASSERT_TRUE(g_->SetDomain("touch", "1", 0));
  EXPECT_THAT(file(), Not(HasSubstr("plain-old")));
  reopen();
  EXPECT_EQ(g_->Secret("legacy")->value, "plain-old");
}

TEST_F(VaultGroup, AFailedSaveIsUndone) {
  ASSERT_TRUE(g_->SetSecret("k", "v", 0));
  ASSERT_TRUE(g_->SetDomain("d", "1", 0));
  const Doc before = g_->Snapshot();
  const std::string bytes = file();
  // The hook returns an errno to fail a step and 0 to let it pass, so only the rename fails here
  // and the other steps go ahead.
  config::SetFileFaultForTesting([](std::string_view step) { return step == "rename" ? EROFS : 0; });
  lines_.clear();
  EXPECT_FALSE(g_->SetSecret("k", "w", 0));
  EXPECT_FALSE(g_->ClearSecret("k", 0));
  EXPECT_FALSE(g_->SetDomain("d", "2", 0));
  // A new name needs a different undo from the lines around it: the record has to disappear, not
  // return to an earlier one.
  EXPECT_FALSE(g_->SetDomain("new", "2", 0));
  // kNow + 50 is newer than the stored clock, so this refusal and the next come from the failed
  // save and not from the clock rule.
  EXPECT_FALSE(g_->EnsureDomain("d", "3", kNow + 50));
  EXPECT_FALSE(g_->EnsureSecret("k", "x", kNow + 50, 0));
  EXPECT_FALSE(g_->SetDomainAndSecret("d", "4", 0, "k", "y", false, 0));
  config::SetFileFaultForTesting(nullptr);
  const Doc after = g_->Snapshot();
  // The version has to go back with the records, or the group would claim a change that never
  // reached the disk.
  EXPECT_EQ(after.v, before.v);
  EXPECT_EQ(text(after.domains), text(before.domains));
  EXPECT_EQ(text(after.secrets), text(before.secrets));
  EXPECT_EQ(file(), bytes);
  // Seven calls failed and seven lines were logged, the combined write counting as one.
  EXPECT_EQ(lines_.size(), 7u);
}

}  // namespace
}  // namespace vesk::group
