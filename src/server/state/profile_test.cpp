// The profile store on a real data home, and its routes on a running service.
#include "server/state/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "config/files.h"
#include "server/testing.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

// Runs the store against a temporary data home and the routes against a started service. The
// fixture's Open builds a new store on the same directory, so a second call acts as a restart, and
// it fixes the fallback name so that results do not depend on the account running the tests. File
// returns the raw JSON, or a marker when there is none, which lets a test tell an untouched file
// from a rewritten one. The cases go from single changes through cached pictures, group copies and
// unreadable files to batches and HTTP calls.
class ProfileStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProfileStore> Open() {
    auto p = std::make_unique<ProfileStore>(home_);
    p->fallbackName = [] { return std::string("Ada Lovelace"); };
    return p;
  }
  std::string File() { return config::ReadFile(home_ + "/profile.json").value_or("<none>"); }

  testkit::TempDir tmp_;
  std::string home_ = tmp_.Path("home");
};

TEST_F(ProfileStoreTest, FirstStartThenChanges) {
  auto p = Open();
  UserProfile first = p->Profile();
  EXPECT_EQ(first.name, "");
  EXPECT_EQ(first.fallbackName, "Ada Lovelace");
  ASSERT_TRUE(ParseAvatarID(first.avatar));
  EXPECT_EQ(ParseAvatarID(first.avatar)->kind, "builtin");
  // The random avatar is already in the recent list, because the constructor runs CleanRecent with
  // it as the current one.
  EXPECT_EQ(first.recent, std::vector<std::string>{first.avatar});
  EXPECT_EQ(first.updatedAt, 0);
  EXPECT_EQ(File(), "<none>") << "nothing is written before a change";

  // Only an avatar on a profile without a name: the default name comes too.
  auto owl = p->Update(false, "", true, "builtin:owl");
  ASSERT_TRUE(owl) << owl.error().message;
  EXPECT_EQ(owl->name, "Ada Lovelace");
  // The id comes back as the alias that was sent, not as red-panda; the pictures below are equal
  // because Image resolves it.
  EXPECT_EQ(owl->recent.front(), "builtin:owl");
  AvatarImage img = p->Image("builtin:owl");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.type, "image/webp");
  EXPECT_EQ(img.bytes, p->Image("builtin:red-panda").bytes);

  // Names: cleared, control characters out, cut at 40 units.
  EXPECT_EQ(p->Update(true, "", false, "")->name, "");
  // Control characters are removed, not turned into spaces, so the tab leaves "ab" joined.
  EXPECT_EQ(p->Update(true, " a\tb\x01 ", false, "")->name, "ab");
  std::string longName;
  for (int i = 0; i < 50; ++i) longName += "长";
  // The character takes one UTF-16 unit but three bytes in UTF-8, so 40 units make 120 bytes.
  EXPECT_EQ(p->Update(true, longName, false, "")->name.size(), 40u * 3);

  // Nine avatars leave the last eight, newest first; two changes in one
  // millisecond stay apart.
  const char* keys[] = {"beluga", "shiba", "deer", "fox", "panda", "rabbit", "koala", "bear", "duck"};
  int64_t last = 0;
  for (const char* k : keys) {
    auto r = p->Update(false, "", true, fmt::format("builtin:{}", k));
    ASSERT_TRUE(r);
    EXPECT_GT(r->updatedAt, last);
    last = r->updatedAt;
  }
  std::vector<std::string> want;
  // Runs from index 8 down to 1: duck was chosen last and leads, while beluga at index 0 has been
  // pushed out by the limit of 8.
  for (int i = 8; i >= 1; --i) want.push_back(fmt::format("builtin:{}", keys[i]));
  EXPECT_EQ(p->Profile().recent, want);

  // Bad ids.
  for (std::string_view id : {"builtin:dragon", "ipas:Ab", "http://x/y.png", "ipas:../../etc"}) {
    auto r = p->Update(false, "", true, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "头像编号无效") << id;
  }
  // This id is well formed, so it gets past the parser and fails on the missing file, with a
  // different message.
  auto uncached = p->Update(false, "", true, "ipas:not-cached");
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().message, "头像未缓存，请选择内置头像");
}

TEST_F(ProfileStoreTest, CachedPictures) {
  auto p = Open();
  // The first two pass an explicit length, since the zero bytes in the WebP header would otherwise
  // end the string early. The last is over the limit of 524288 bytes.
  struct Case {
    std::string key, bytes, type;
  } cases[] = {
      {"webp-one", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"png-one", std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"gif-one", "GIF89a......", ""},
      {"huge-one", "RIFF\x10\0\0\0WEBP" + std::string(600000, 'x'), ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(config::MakeDirs(home_ + "/avatars"));
    // Each file is stored as .webp whatever it holds, so the expected type can come from the
    // content alone.
    ASSERT_TRUE(config::WriteFile(home_ + "/avatars/" + c.key + ".webp", c.bytes));
    AvatarImage img = p->Image("ipas:" + c.key);
    EXPECT_EQ(img.type, c.type) << c.key;
    EXPECT_EQ(img.status, c.type.empty() ? 404 : 200) << c.key;
    // Update has to agree with Image: a picture that cannot be served cannot be chosen either.
    auto chosen = p->Update(false, "", true, "ipas:" + c.key);
    EXPECT_EQ(chosen.has_value(), !c.type.empty()) << c.key;
    if (!chosen) {
      EXPECT_EQ(chosen.error().message, "头像未缓存，请选择内置头像");
    }
  }
  EXPECT_EQ(p->Image("nonsense").status, 400);
}

TEST_F(ProfileStoreTest, GroupCopies) {
  auto p = Open();
  ASSERT_TRUE(p->Update(true, "本机", true, "builtin:fox"));
  const int64_t at = p->Profile().updatedAt;
  // An equal time counts as old, so this copy is refused; the next one is 10 ms later and is
  // taken.
  EXPECT_FALSE(p->ApplySync({.name = "旧", .avatar = "builtin:duck", .updatedAt = at}));
  EXPECT_TRUE(p->ApplySync({.name = "新", .avatar = "builtin:nope", .updatedAt = at + 10}));
  UserProfile now = p->Profile();
  EXPECT_EQ(now.name, "新");
  EXPECT_EQ(now.avatar, "builtin:fox") << "an invalid avatar keeps the local one";
  EXPECT_EQ(now.updatedAt, at + 10);
  // Replacing needs a name or a valid avatar; the time is taken as given.
  EXPECT_FALSE(p->ReplaceWithRemote({.name = "", .avatar = "bad"}, 5));
  // 5 is far below the stored time, which shows that replacing does not compare times. The empty
  // name keeps the one from the sync above.
  EXPECT_TRUE(p->ReplaceWithRemote({.name = "", .avatar = "builtin:duck"}, 5));
  EXPECT_EQ(p->Profile().name, "新");
  EXPECT_EQ(p->Profile().updatedAt, 5);
  // It all survives a restart.
  auto again = Open();
  EXPECT_EQ(again->Profile().avatar, "builtin:duck");
  EXPECT_EQ(again->Profile().name, "新");
}

TEST_F(ProfileStoreTest, FilesItCannotReadAreKept) {
  ASSERT_TRUE(config::MakeDirs(home_));
  // A newer format: every change refused, the file untouched.
  const std::string future = R"({"schemaVersion": 3, "name": ["a", "b"]})";
  // The array in name fails the shape check, so the version decides what happens to the file: 3 is
  // newer than this store handles.
  ASSERT_TRUE(config::WriteFile(home_ + "/profile.json", future));
  auto p = Open();
  EXPECT_FALSE(p->Update(true, "x", false, ""));
  EXPECT_FALSE(p->SetInviteName("y", false));
  EXPECT_EQ(File(), future);
  // An older broken file is kept aside before the first save replaces it.
  ASSERT_TRUE(config::WriteFile(home_ + "/profile.json", R"({"name": 7})"));
  // A new store is needed because the file is read in the constructor; p still carries the refusal
  // from the newer format.
  auto q = Open();
  ASSERT_TRUE(q->Update(true, "x", false, ""));
  EXPECT_NE(File().find("\"name\": \"x\""), std::string::npos) << File();
  // Looks for the old content under any other file name, so the test does not depend on how the
  // kept copy is called.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(home_))
    kept = kept || (e.path().filename() != "profile.json" &&
                    config::ReadFile(e.path().string()).value_or("") == R"({"name": 7})");
  EXPECT_TRUE(kept);
}

TEST(Avatars, BatchesAndIds) {
  testkit::TempDir tmp;
  ProfileStore p(tmp.Path("home"));
  // 30 is above the upper bound of 24 and 0 is below 1; both fall back to 8.
  EXPECT_EQ(p.Batch(30, {}).size(), 8u);
  EXPECT_EQ(p.Batch(0, {}).size(), 8u);
  std::set<std::string, std::less<>> exclude;
  const char* used[] = {"calico-cat", "beluga", "sea-otter", "shiba", "tiger-cub", "penguin", "hamster", "deer",
                        "baby-seal", "sea-turtle", "narwhal", "fox", "panda", "rabbit", "koala"};
  for (const char* k : used) exclude.insert(fmt::format("builtin:{}", k));
  auto batch = p.Batch(20, exclude);
  ASSERT_EQ(batch.size(), 20u);
  // 20 avatars less the 15 excluded leave five fresh ones at indexes 0 to 4, and from 5 on come
  // the excluded ones. Order within each part is random, so just membership is checked.
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(exclude.contains(batch[i].id), i >= 5) << i;
  EXPECT_EQ(AvatarFiles().size(), 20u);
  for (const auto& [name, bytes] : AvatarFiles()) EXPECT_EQ(bytes.substr(8, 4), "WEBP") << name;
}

class ProfileRoutes : public testing::ServiceTest {};

TEST_F(ProfileRoutes, GetPostListAndImage) {
  Start();
  EXPECT_EQ(Call("POST", "/api/profile", "{}").error(), "请提供要修改的用户名或头像");
  EXPECT_EQ(Call("POST", "/api/profile", R"({"avatar":"x"})").error(), "头像编号无效");
  auto posted = Call("POST", "/api/profile", R"({"name":"路人","avatar":"builtin:panda"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(jsx::Get(posted.json(), "ok"), jsx::Value(true));
  auto got = Call("GET", "/api/profile").json();
  EXPECT_EQ(jsx::Str(jsx::Get(got, "name")), "路人");
  // The overview follows once the watch loop has rebuilt it.
  EXPECT_TRUE(testing::Eventually(
      [&] { return jsx::Str(jsx::Get(jsx::Get(Overview(), "profile"), "avatar")) == "builtin:panda"; },
      std::chrono::seconds(5)));
  // The %20 between the commas decodes to a blank piece, which must be dropped without disturbing
  // the ids on either side.
  auto list = Call("GET", "/api/avatar/list?count=3&exclude=builtin:fox,%20,builtin:duck").json();
  EXPECT_EQ(jsx::Get(list, "items").AsList()->size(), 3u);
  EXPECT_EQ(jsx::Str(jsx::Get(list, "current")), "builtin:panda");
  EXPECT_EQ(jsx::Get(list, "online"), jsx::Value(false));
  // Goes through the alias cat, so the route has to resolve it to the embedded calico-cat picture.
  auto img = Call("GET", "/api/avatar/image?id=builtin:cat");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body.substr(0, 4), "RIFF");
  auto missing = Call("GET", "/api/avatar/image?id=ipas:nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "头像不存在");
}

}  // namespace
}  // namespace vesk::server
