/*
 * Drives a `Pool` against a temporary home, a scripted browser and a settable clock, and checks
 * results both through its public methods and in the files it leaves. A test builds a `PoolRig`,
 * writes any starting files, and only then calls `make()`, because the pool reads its list while
 * it is constructed. Some tests go through `internals()` to stage states that are hard to time
 * from outside, such as a launch in progress or a prune under way. Error texts are compared
 * literally in places, so rewording a message in the pool means changing it here too.
 */
#include "browser/pool.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "browser/manager_testutil.h"
#include "browser/pool_impl.h"
#include "config/schema.h"

namespace vesk::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In milliseconds, the unit of `createdAt` and `lastUsedAt`.
constexpr int64_t kHour = 3600'000;

// A pool on a temporary home whose managers "launch" the scripted browser,
// on a clock the test moves.
struct PoolRig {
  testing::Rig rig;  // the scripted browser and the environment
  // Atomic because a pool made with its sweep task on can read the clock from that task's thread.
  std::atomic<int64_t> nowMs{1'700'000'000'000};
  testing::Lines lines;

  // 0 for `maxRunning` gives the pool's own limit of 8. The clock hook captures `this`, so the rig
  // must outlive the pool; tests declare the rig first, so the pool is destroyed before it.
  std::shared_ptr<Pool> make(int maxRunning = 0, bool sweep = false) {
    Options base{.home = rig.home.path(), .log = lines.sink()};
    PoolTuning t;
    t.now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    t.noSweep = !sweep;
    const std::string ws = rig.fake->WSURL();
    // Replaces only the launcher, so whatever else the pool put into the Options, its launch hook
    // included, still reaches the Manager. Every profile gets the same scripted browser's address,
    // captured by value.
    t.factory = [ws](Options o) {
      o.managedLauncher = [ws](const vesk::Ctx&) -> Result<std::string> { return ws; };
      return Manager::New(std::move(o));
    };
    return Pool::New(std::move(base), maxRunning, std::move(t));
  }
  std::string home(std::string_view rel) const { return rig.home.Path(rel); }
};

// Managed mode is what takes the connection through the launcher. The 10 seconds bound a launch
// that would otherwise wait on.
Outcome connect(Manager& m) { return m.Connect(vesk::Ctx::Background().WithTimeout(10s), {.mode = "managed"}); }

TEST(PoolProfiles, NamesAndIDs) {
  PoolRig r;
  auto pool = r.make();
  // Folds success and failure into one string, the new id or "error <status> <message>". Each
  // success really adds a profile, so the checks below depend on their order.
  auto id = [&](std::string_view name) -> std::string {
    auto got = pool->Create(name);
    return got ? got->id : "error " + std::to_string(ProfileErrorStatus(got.error())) + " " + got.error().message;
  };
  // 24 characters of three UTF-8 bytes each, 72 bytes in all: the name passes only if the limit
  // counts characters, not bytes.
  std::string chinese24;
  for (int i = 0; i < 24; ++i) chinese24 += "号";

  EXPECT_THAT(id("默认"), HasSubstr("error 400 默认账号窗口不允许此操作：「默认」为系统内置默认账号名称"));
  EXPECT_THAT(id("DEFAULT"), HasSubstr("error 400 默认账号窗口不允许此操作：「DEFAULT」"));
  // The message quotes the name without its spaces, so trimming comes before the check for
  // reserved names.
  EXPECT_THAT(id(" default "), HasSubstr("error 400 默认账号窗口不允许此操作：「default」"));
  // Only the whole name is reserved; one that merely begins with "default" is allowed, and its id
  // is lowercased.
  EXPECT_EQ(id("Default2"), "default2");
  // A name with no ASCII letter or digit gives nothing to build an id from, so the id is "p-" and
  // six hex digits.
  EXPECT_TRUE(RE2::FullMatch(id(chinese24), "p-[0-9a-f]{6}"));
  EXPECT_THAT(id(chinese24 + "号"), HasSubstr("error 400 账号窗口名称或标识无效：账号窗口名称不能超过 24 个字"));
  EXPECT_THAT(id("a\tb"), HasSubstr("error 400"));
  // A tab is refused, but this control character is dropped. The literal is split because a hex
  // escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(id("a\x01" "b"), "ab");
  EXPECT_EQ(id("work"), "work");
  EXPECT_THAT(id("Work"), HasSubstr("error 409 账号窗口名称已存在：已存在名为「Work」的账号窗口"));
  // The new name equals the old one but for case, so the duplicate check must leave out the
  // profile being renamed.
  auto renamed = pool->Rename("work", "WORK");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->name, "WORK");
  // An id match beats a name match.
  ASSERT_TRUE(pool->Rename("work", "Job"));
  // The rename to "Job" freed the name "work" but not the id, so this create succeeds with the
  // suffix "-2". "WORK" now fits the first profile's id and the second one's name.
  EXPECT_EQ(id("work"), "work-2");
  EXPECT_EQ(pool->Resolve("WORK").value().name, "Job");
  EXPECT_EQ(pool->Resolve("job").value().id, "work");
  // A rename rewrites the branding of a profile whose browser is not running.
  EXPECT_THAT(testkit::ReadAll(r.home("browser/profiles/work/Local State")), HasSubstr("Vesk · Job"));
  EXPECT_EQ(id("My Work"), "my-work");
  // Different names can reduce to the same id: space and underscore both become a dash, so the
  // second one needs a suffix.
  EXPECT_EQ(id("My_Work"), "my-work-2");
  EXPECT_EQ(id("a__b--c"), "a-b-c");
  // Characters outside ASCII are dropped and the separators around them shrink to a single dash.
  EXPECT_EQ(id("Ab ç 工作 1"), "ab-1");
  EXPECT_EQ(pool->Resolve("").value().id, "default");
  EXPECT_EQ(pool->Resolve("默认").value().id, "default");
  auto missing = pool->Resolve("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "未找到指定的账号窗口：「nobody」（可先新建或运行 vesk browser profiles 查看可用账号）");
  EXPECT_EQ(ProfileErrorStatus(missing.error()), 404);
  EXPECT_EQ(pool->Rename("default", "x").error().message, "默认账号窗口不允许此操作：默认账号窗口不能重命名");
  EXPECT_EQ(pool->Delete("默认").error().message, "默认账号窗口不允许此操作：默认账号窗口不能删除");

  // Up to 50.
  const size_t have = pool->List(false).profiles.size() - 1;
  // The default profile does not count towards the 50, hence the 1 taken off above. Nine profiles
  // exist by now, so this adds "n9" to "n49".
  for (size_t i = have; i < 50; ++i) ASSERT_TRUE(pool->Create(fmt::format("n{}", i)));
  auto over = pool->Create("one more");
  ASSERT_FALSE(over);
  EXPECT_TRUE(IsProfileError(over.error(), ProfileErr::kTooManyProfiles));
  EXPECT_EQ(over.error().message, "独立环境数量已达上限（50 个），请先删除不再使用的环境");
  EXPECT_EQ(ProfileErrorStatus(over.error()), 429);

  // Each created profile has its folder and branding, and the list is on disk.
  EXPECT_THAT(testkit::ReadAll(r.home("browser/profiles/default2/Default/Preferences")), HasSubstr("Vesk · Default2"));
  EXPECT_EQ(testkit::ModeOf(r.home("browser/profiles/default2")), 0700u);
  const std::string file = testkit::ReadAll(r.home("browser/profiles.json"));
  EXPECT_THAT(file, HasSubstr("\n  \"schemaVersion\": 1")) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
}

// Of entries that share an id or a name (without regard to case) the first in the file wins,
// whatever its `createdAt`: "again" and "LATE" lose to "Late". The reserved id, the reserved name
// and the id with a capital are dropped too. What remains is sorted by `createdAt`; A and B tie at
// 100 and come out as a, b although the file has b first.
TEST(PoolProfiles, LoadingFiltersAndOrders) {
  PoolRig r;
  testkit::WriteAll(r.home("browser/profiles.json"), R"({"schemaVersion":1,"defaultUsedAt":5,"profiles":[
    {"id":"late","name":"Late","createdAt":300},
    {"id":"default","name":"x","createdAt":1},
    {"id":"Bad","name":"bad id","createdAt":1},
    {"id":"late","name":"again","createdAt":1},
    {"id":"other","name":"LATE","createdAt":1},
    {"id":"dflt","name":"Default","createdAt":1},
    {"id":"b","name":" B ","createdAt":100,"lastUsedAt":7},
    {"id":"a","name":"A","createdAt":100}]})");
  auto pool = r.make();
  std::vector<std::string> ids;
  for (const auto& p : pool->List(false).profiles) ids.push_back(p.id + "/" + p.name);
  EXPECT_THAT(ids, ElementsAre("default/默认", "a/A", "b/B", "late/Late"));
  EXPECT_EQ(pool->Resolve("").value().lastUsedAt, 5);
  EXPECT_EQ(pool->Resolve("b").value().lastUsedAt, 7);
}

TEST(PoolProfiles, ACorruptListIsKeptAside) {
  PoolRig r;
  testkit::WriteAll(r.home("browser/profiles.json"), "{broken");
  auto pool = r.make();
  EXPECT_TRUE(r.lines.has("读取 browser/profiles.json 失败（将忽略损坏内容）："));
  // Loading alone leaves the damaged file in place; it is the save made by the first `Create` that
  // moves it aside.
  EXPECT_EQ(testkit::ReadAll(r.home("browser/profiles.json")), "{broken");
  ASSERT_TRUE(pool->Create("工作"));
  bool kept = false;
  // The rest of the copy's name is not fixed, so the folder is searched by prefix.
  for (const auto& name : testkit::Names(r.home("browser"))) {
    if (name.starts_with("profiles.json.corrupt-")) kept = testkit::ReadAll(r.home("browser/" + name)) == "{broken";
  }
  EXPECT_TRUE(kept);
  EXPECT_THAT(testkit::ReadAll(r.home("browser/profiles.json")), HasSubstr("工作"));
}

TEST(PoolProfiles, ANewerListIsReadOnly) {
  PoolRig r;
  // Here `profiles` is an object rather than an array, a shape this build cannot take in as a
  // list.
  const std::string newer = R"({"schemaVersion":2,"profiles":{"work":{"name":"Work"}}})";
  testkit::WriteAll(r.home("browser/profiles.json"), newer);
  auto pool = r.make();
  auto created = pool->Create("工作");
  ASSERT_FALSE(created);
  EXPECT_TRUE(config::IsFutureSchema(created.error())) << created.error().message;
  // Either refusal will do: the pool may object to the newer list first, or find no "work" because
  // nothing was loaded.
  EXPECT_TRUE(config::IsFutureSchema(pool->Delete("work").error()) ||
              IsProfileError(pool->Delete("work").error(), ProfileErr::kNotFound));
  // Marks the default profile as used, which `Shutdown` would normally write to the list; the file
  // must still come out byte for byte the same.
  ASSERT_TRUE(pool->Get(""));
  pool->Shutdown();
  EXPECT_EQ(testkit::ReadAll(r.home("browser/profiles.json")), newer);
}

// A newer list that this build reads is written back with its version and
// every member it does not know, of the file and of each profile.
TEST(PoolProfiles, ANewerReadableListKeepsItsVersionAndUnknownMembers) {
  PoolRig r;
  testkit::WriteAll(r.home("browser/profiles.json"),
                    R"({"schemaVersion":3,"sync":{"peer":"h2"},"profiles":[)"
                    R"({"id":"work","name":"Work","createdAt":1,"colour":"red"},{"id":"home","name":"Home","createdAt":2}]})");
  auto pool = r.make();
  // A create is enough to have the whole list written again, the two loaded profiles included.
  ASSERT_TRUE(pool->Create("新"));
  auto doc = jsx::Decode(testkit::ReadAll(r.home("browser/profiles.json")));
  ASSERT_TRUE(doc);
  EXPECT_EQ(jsx::Num(jsx::Get(*doc, "schemaVersion")), 3);
  EXPECT_EQ(jsx::Str(jsx::Path(*doc, {"sync", "peer"})), "h2");
  const jsx::List* listed = jsx::Get(*doc, "profiles").AsList();
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(jsx::Str(jsx::Get((*listed)[0], "colour")), "red");
  // Unknown members are kept by profile id, so "colour" must not spread to its neighbour.
  EXPECT_TRUE(jsx::Get((*listed)[1], "colour").IsAbsent());
  EXPECT_EQ(jsx::Str(jsx::Get((*listed)[2], "name")), "新");

  // A profile deleted and made again takes none of the old one's members.
  ASSERT_TRUE(pool->Delete("work"));
  // The new profile gets the id "work" again, the key the old one's unknown members were kept
  // under, so `Delete` has to drop those as well.
  ASSERT_TRUE(pool->Create("Work"));
  EXPECT_THAT(testkit::ReadAll(r.home("browser/profiles.json")), ::testing::Not(HasSubstr("colour")));
}

// The entries of the profiles folder, sorted; none when it is missing.
std::vector<std::string> profileFolders(const PoolRig& r) {
  std::error_code ec;
  std::vector<std::string> out;
  // Given an error code, the iterator for a missing folder is simply the end one instead of an
  // exception. Names that begin with a dot are listed too, so folders moved aside show up.
  for (const auto& e : fs::directory_iterator(r.home("browser/profiles"), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PoolProfiles, ACreateThatCannotBeSavedLeavesNoFolder) {
  PoolRig r;
  fs::create_directories(r.home("browser"));
  // 1 MiB, little enough to fill. It has to be in place before the pool is made, so that the
  // pool's files land on it.
  testkit::SmallDisk disk(r.home("browser"), size_t{1} << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  auto pool = r.make();
  ASSERT_TRUE(pool->Create("先"));
  disk.Fill();
  // Repeated because a failed create must also take back its record: if the name stayed behind,
  // the second try would report a duplicate instead of a failed save.
  for (int i = 0; i < 3; ++i) {
    auto refused = pool->Create("工作");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, ::testing::StartsWith("保存账号列表失败：")) << refused.error().message;
  }
  EXPECT_THAT(profileFolders(r), ElementsAre(pool->Resolve("先")->id));
  disk.Free();
  auto made = pool->Create("工作");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(profileFolders(r).size(), 2u);
}

// A folder no record names (a create killed before its list was saved)
// is never a new profile's: it is moved aside at once and gone at the
// next start, unless the list could not be read as this build writes it.
TEST(PoolProfiles, AFolderNoRecordNamesIsNeverAdoptedAndGoesAtTheNextStart) {
  // The second entry's name repeats the first one's but for case, so loading drops it. Its id was
  // still listed, which is what protects its folder below.
  const std::string listed = R"({"schemaVersion":1,"profiles":[{"id":"kept","name":"Kept","createdAt":1},)"
                             R"({"id":"dropped","name":"kept","createdAt":2}]})";
  {
    PoolRig r;
    testkit::WriteAll(r.home("browser/profiles.json"), listed);
    testkit::WriteAll(r.home("browser/profiles/work/Default/Cookies"), "old logins");
    auto pool = r.make();
    auto made = pool->Create("work");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->id, "work");
    EXPECT_FALSE(fs::exists(r.home("browser/profiles/work/Default/Cookies")));
    std::vector<std::string> folders = profileFolders(r);
    // The dot sorts before letters, so the folder moved aside comes first.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_TRUE(folders[0].starts_with(".work.aside-")) << folders[0];
    EXPECT_EQ(testkit::ReadAll(r.home("browser/profiles/" + folders[0] + "/Default/Cookies")), "old logins");
    EXPECT_EQ(folders[1], "work");
  }
  struct Case {
    const char* name;
    std::string file;  // profiles.json, none when empty
    bool swept;
  } cases[] = {
      {"a list", listed, true},
      {"no list", "", false},  // every folder would look stray
      {"a damaged list", "{broken", false},
      {"a newer list", R"({"schemaVersion":2,"profiles":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolRig r;
    if (!c.file.empty()) testkit::WriteAll(r.home("browser/profiles.json"), c.file);
    for (const char* dir : {"kept", "dropped", "stray", ".work.aside-1-0"})
      testkit::WriteAll(r.home(fmt::format("browser/profiles/{}/Default/Cookies", dir)), "x");
    auto pool = r.make();
    // `make()` leaves the sweep task off, so the removal runs only here, on the test's own thread.
    internals(*pool).removeStrayFolders();
    std::vector<std::string> want = {".work.aside-1-0", "dropped", "kept", "stray"};
    // "dropped" stays although no loaded profile has that id, because the file named it.
    if (c.swept) want = {"dropped", "kept"};
    EXPECT_EQ(profileFolders(r), want);
  }
  // The pool's own task does it at the start.
  PoolRig r;
  // A list without `schemaVersion` still counts as cleanly read, and as it names nobody, the
  // folder is a stray.
  testkit::WriteAll(r.home("browser/profiles.json"), R"({"profiles":[]})");
  testkit::WriteAll(r.home("browser/profiles/stray/Default/Cookies"), "x");
  auto pool = r.make(0, true);
  EXPECT_TRUE(testing::eventually([&] { return profileFolders(r).empty(); }, 30s));
}

TEST(PoolProfiles, DefaultUseIsSavedAtShutdown) {
  PoolRig r;
  auto pool = r.make();
  auto got = pool->Get("default");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->profile.lastUsedAt, r.nowMs.load());
  pool->Shutdown();
  pool->Shutdown();  // once
  // The use is stamped with the rig's clock, so the exact number can be looked for in the file.
  EXPECT_THAT(testkit::ReadAll(r.home("browser/profiles.json")),
              HasSubstr(fmt::format("\"defaultUsedAt\": {}", r.nowMs.load())));
  EXPECT_EQ(pool->Get("").error().message, "远程浏览器管理器已关闭");
  EXPECT_EQ(pool->Create("x").error().message, "远程浏览器管理器已关闭");
  EXPECT_EQ(pool->List(false).profiles.size(), 1u);  // listing goes on
}

TEST(PoolProfiles, DeleteRemovesTheFolderWithoutFollowingLinks) {
  PoolRig r;
  auto pool = r.make();
  ASSERT_TRUE(pool->Create("one"));
  ASSERT_TRUE(pool->Create("two"));
  const std::string outside = r.rig.home.Write("outside/secret", "keep");
  // The link leads to a folder outside the profile; deleting must remove the link itself and not
  // go down into it.
  fs::create_directory_symlink(fs::path(outside).parent_path(), r.home("browser/profiles/one/linked"));
  ASSERT_TRUE(pool->Get("one"));
  ASSERT_TRUE(pool->Delete("one"));
  EXPECT_FALSE(fs::exists(r.home("browser/profiles/one")));
  EXPECT_EQ(testkit::ReadAll(outside), "keep");
  EXPECT_FALSE(pool->Resolve("one"));
  // A profile whose folder is gone already.
  fs::remove_all(r.home("browser/profiles/two"));
  // A missing folder is no error, so a profile whose folder was removed by hand can still be taken
  // off the list.
  EXPECT_TRUE(pool->Delete("two"));
  EXPECT_EQ(pool->Delete("two").error().message, "未找到指定的账号窗口：「two」");
}

TEST(PoolProfiles, WithoutADataHomeTheFoldersAreTheUsersAlone) {
  testkit::TempDir tmp;
  // Moves the temporary folder into the test's own, since a pool without a home puts its profiles
  // there.
  testkit::ScopedEnv env("TMPDIR", tmp.path());
  auto pool = Pool::New({}, 0, {.noSweep = true});
  // The user id in the name keeps users who share a temporary folder apart.
  const std::string base = fmt::format("{}/vesk-browser-profiles-{}", tmp.path(), ::geteuid());
  EXPECT_EQ(pool->SafeProfileDir("work").value(), base + "/work");
  EXPECT_EQ(pool->SafeProfileDir("default").value(), fmt::format("{}/vesk-browser-profile-{}", tmp.path(), ::geteuid()));
  EXPECT_TRUE(IsProfileError(pool->SafeProfileDir("../x").error(), ProfileErr::kInvalid));
  ASSERT_TRUE(pool->Create("work"));
  EXPECT_EQ(testkit::ModeOf(base), 0700u);
  EXPECT_FALSE(fs::exists(tmp.Path("browser")));  // nothing persisted

  // A base another user could enter is refused.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // 0755 lets group and others read and enter. The base exists already, so this shows the check
  // also covers a base made earlier.
  auto refused = pool->Create("other");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("创建账号目录失败："));
  EXPECT_THAT(refused.error().message, HasSubstr("不是当前用户独占的目录"));
  // Delete leaves the temporary folder alone.
  ASSERT_TRUE(pool->Delete("work"));
  EXPECT_TRUE(fs::exists(base + "/work"));
}

TEST(PoolLaunchSlots, EightBusyAndNoneIdle) {
  PoolRig r;
  auto pool = r.make(8);
  std::vector<std::function<void()>> actions;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool->Create(fmt::format("p{}", i)));
    auto m = pool->Get(fmt::format("p{}", i)).value().manager;
    ASSERT_TRUE(connect(*m)) << i;
    // The returned function ends the action; until it is called, the Manager counts as busy.
    actions.push_back(internals(*m).beginAction());  // busy: never put to sleep
  }
  ASSERT_TRUE(pool->Create("ninth"));
  auto ninth = pool->Get("ninth").value().manager;
  auto out = connect(*ninth);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->message, "同时运行的独立环境已达上限，请先关闭部分环境后再试");
  EXPECT_EQ(pool->List(false).runningCount, 8);
  EXPECT_TRUE(internals(*pool).launching.empty());  // the refused reservation went again

  // One of them idle again: the oldest idle one sleeps, unmarked, and the
  // launch goes on.
  r.rig.clock->Advance(1s);
  // Leaves p3 as the only idle Manager, so it must be the one that makes room.
  actions[3]();
  auto p3 = pool->Get("p3").value().manager;
  ASSERT_TRUE(connect(*ninth));
  EXPECT_FALSE(p3->IsRunning());
  // A browser put to sleep to free its slot must not look as if it had been asked to stop.
  EXPECT_FALSE(internals(*p3).stopping);
  EXPECT_EQ(pool->List(false).runningCount, 8);
  // Ends p3's action a second time, so the returned function has to put up with a repeat.
  for (auto& end : actions) end();
}

TEST(PoolLaunchSlots, ALaunchingProfileCountsAndPruningHoldsTheHook) {
  PoolRig r;
  auto pool = r.make(1);
  ASSERT_TRUE(pool->Create("a"));
  ASSERT_TRUE(pool->Create("b"));
  auto& in = internals(*pool);
  // "a" holds a reservation with no browser yet.
  auto releaseA = in.reserveLaunchSlot("a");
  ASSERT_TRUE(releaseA);
  auto b = pool->Get("b").value().manager;
  EXPECT_EQ(connect(*b).error->message, "同时运行的独立环境已达上限，请先关闭部分环境后再试");
  (*releaseA)();
  (*releaseA)();  // once
  // The second release must not take the count below zero, and a count back at zero leaves no
  // entry behind.
  EXPECT_TRUE(in.launching.empty());

  // While the sweep prunes "b", its hook waits.
  std::promise<void> pruned;
  {
    std::lock_guard lock(in.mu);
    in.pruning["b"] = pruned.get_future().share();
  }
  // On a thread of its own, because the call blocks until the prune is over.
  auto hook = std::async(std::launch::async, [&] { return in.reserveLaunchSlot("b"); });
  EXPECT_EQ(hook.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lock(in.mu);
    in.pruning.erase("b");
  }
  // Fulfilled only after the entry is gone, so a waiter that wakes and looks again does not find
  // the same prune.
  pruned.set_value();
  auto got = hook.get();
  ASSERT_TRUE(got);
  (*got)();
}

TEST(PoolSweep, PrunesWhatWasUnusedForThreeDays) {
  PoolRig r;
  const int64_t now = r.nowMs.load();
  // The limit is 72 hours: "old" at 73 is just past it and "fresh" at 71 just short. "created" has
  // no recorded use, so its creation 80 hours ago counts. "busy" and "held" are long unused by
  // their times, and only the states staged below keep their caches.
  testkit::WriteAll(r.home("browser/profiles.json"),
                    fmt::format(R"({{"profiles":[
    {{"id":"old","name":"Old","createdAt":1,"lastUsedAt":{}}},
    {{"id":"fresh","name":"Fresh","createdAt":1,"lastUsedAt":{}}},
    {{"id":"created","name":"Created","createdAt":{}}},
    {{"id":"busy","name":"Busy","createdAt":1,"lastUsedAt":1}},
    {{"id":"held","name":"Held","createdAt":1,"lastUsedAt":1}}]}})",
                                now - 73 * kHour, now - 71 * kHour, now - 80 * kHour));
  auto cache = [&](std::string_view id) {
    const std::string dir =
        id == "default" ? r.home("browser/profile") : r.home(fmt::format("browser/profiles/{}", id));
    // `Write` takes a path relative to the home, so the home and the slash after it are cut off.
    // The default profile's folder is "browser/profile", outside "browser/profiles".
    r.rig.home.Write(std::string(dir.substr(r.rig.home.path().size() + 1)) + "/Default/Cache/f", "x");
    return dir + "/Default/Cache";
  };
  std::map<std::string, std::string> caches;
  for (auto id : {"default", "old", "fresh", "created", "busy", "held"}) caches[id] = cache(id);
  // The default profile without a recorded use: its folder's age counts.
  struct timespec old[2] = {{.tv_sec = (now - 100 * kHour) / 1000, .tv_nsec = 0}, {.tv_sec = (now - 100 * kHour) / 1000, .tv_nsec = 0}};
  // Must follow the writes above, since adding an entry to the folder renews its time. Without
  // this the folder would carry the real time instead of one 100 hours before the rig's clock.
  ASSERT_EQ(::utimensat(AT_FDCWD, r.home("browser/profile").c_str(), old, 0), 0);

  auto pool = r.make();
  auto& in = internals(*pool);
  // "busy" is launching; "held" has a Manager whose life lock is taken.
  {
    std::lock_guard lock(in.mu);
    in.launching["busy"] = 1;
  }
  // Declared outside the block so that the Manager outlives the lock taken on its `lifeMu`.
  std::shared_ptr<Manager> held;
  {
    std::lock_guard lock(in.mu);
    held = in.makeManagerLocked({"held", "Held", 1, 1}, r.home("browser/profiles/held"));
  }
  std::unique_lock life(internals(*held).lifeMu);
  pool->SweepCaches();
  life.unlock();

  auto emptied = [&](std::string_view id) { return testkit::Names(caches[std::string(id)]).empty(); };
  EXPECT_TRUE(emptied("default"));
  EXPECT_TRUE(emptied("old"));
  EXPECT_FALSE(emptied("fresh"));
  EXPECT_TRUE(emptied("created"));
  EXPECT_FALSE(emptied("busy"));
  EXPECT_FALSE(emptied("held"));

  // Once free, a Manager never active counts as unused.
  pool->SweepCaches();
  // Being passed over once is not remembered: the next pass looks at the profile afresh.
  EXPECT_TRUE(emptied("held"));
  {
    std::lock_guard lock(in.mu);
    // The count was put in by hand, so no release will ever take it out.
    in.launching.clear();
  }
}

TEST(PoolSweep, TheSweepTaskRunsAtOnceAndEndsWithTheShutdown) {
  PoolRig r;
  testkit::WriteAll(r.home("browser/profiles.json"),
                    fmt::format(R"({{"profiles":[{{"id":"old","name":"Old","createdAt":{}}}]}})",
                                r.nowMs.load() - 73 * kHour));
  // A cache directly under the profile's folder, unlike the one in "Default" used above; the sweep
  // empties both.
  r.rig.home.Write("browser/profiles/old/ShaderCache/f", "x");
  auto pool = r.make(0, true);
  EXPECT_TRUE(testing::eventually([&] { return testkit::Names(r.home("browser/profiles/old/ShaderCache")).empty(); }));
  pool->Shutdown();
  // `Shutdown` has joined the task, so no sweep is still at work on the folders after it returns.
  EXPECT_FALSE(internals(*pool).sweep.joinable());
}

TEST(PoolSummary, MergesTheManagers) {
  PoolRig r;
  auto pool = r.make();
  ASSERT_TRUE(pool->Create("a"));
  auto a = pool->Get("a").value().manager;
  ASSERT_TRUE(connect(*a));
  // The same tab id is bound in both Managers to different sessions; merging must keep both. "s1"
  // comes first below although it is bound last.
  a->BindTabSession("T1", "s2");
  auto d = pool->Default();
  ASSERT_TRUE(connect(*d));
  d->BindTabSession("T1", "s1");
  Summary s = pool->GetSummary();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.mode, "managed");
  EXPECT_THAT(s.sessions, ElementsAre("s1", "s2"));
  auto list = pool->List(false);
  EXPECT_EQ(list.runningCount, 2);
  EXPECT_EQ(list.maxRunning, 8);
  // Index 0 is the default profile, so "a" is at 1.
  EXPECT_EQ(list.profiles[1].tabCount, 1);
  EXPECT_THAT(list.profiles[0].ws, HasSubstr("127.0.0.1"));
  EXPECT_EQ(pool->List(true).profiles[0].ws, d->ProxyWSURL());
  auto closed = pool->CloseProfile("a");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->running);
}

}  // namespace
}  // namespace vesk::browser
