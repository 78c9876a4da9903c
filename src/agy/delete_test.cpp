#include "agy/delete.h"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agy/testing.h"
#include "osutil/unique_fd.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

namespace fs = std::filesystem;
const std::string kID = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

class DeleteFilesTest : public ::testing::Test {
 protected:
  DeleteFilesTest() : env_(tmp_.Path("u")) {
    env_.Set("VESK_AGY_HOME", tmp_.Path("home"));
    env_.Set("VESK_AGY_IMPORTED_HOME", tmp_.Path("iso"));
    env_.Set("VESK_TRASH_DIR", tmp_.Path("trash"));
    fs::create_directories(tmp_.Path("trash"));
  }
  // Every file a session may have in `home`.
  void fill(const std::string& home, const std::string& id = kID) {
    for (std::string f : {"annotations/" + id + ".pbtxt", "conversations/" + id + ".meta",
                          "conversations/" + id + ".pb", "presence/" + id + ".lock",
                          "conversations/" + id + ".db", "conversations/" + id + ".db-wal",
                          "conversations/" + id + ".db-shm", "conversations/" + id + ".db-journal",
                          "brain/" + id + "/.system_generated/logs/transcript_full.jsonl"})
      tmp_.Write(home + "/" + f, "x");
  }
  std::set<std::string> left(const std::string& home) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp_.Path(home)))
      if (!e.is_directory()) out.insert(fs::relative(e.path(), tmp_.Path(home)).string());
    return out;
  }
  testkit::TempDir tmp_;
  testing::CleanEnv env_;
};

TEST_F(DeleteFilesTest, EveryTargetOfBothHomesGoesToTheTrash) {
  fill("home");
  fill("iso");
  tmp_.Write("home/conversations/other.pb", "keep");
  auto r = DeleteLocalSessionFiles(" " + std::string("0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B") + " ");
  ASSERT_TRUE(r);  // an upper-case id is valid; on this disk it names other files
  EXPECT_FALSE(*r);
  r = DeleteLocalSessionFiles(kID);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(left("home"), std::set<std::string>{"conversations/other.pb"});
  EXPECT_TRUE(left("iso").empty());
  EXPECT_FALSE(left("trash").empty());
  // Nothing left: no error, nothing removed.
  r = DeleteLocalSessionFiles(kID);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(DeleteLocalSessionFiles("abc").error().message, "无效的 Antigravity 会话编号：\"abc\"");
}

TEST_F(DeleteFilesTest, AHeldPresenceLockKeepsTheLockAndDatabaseFiles) {
  fill("home");
  osutil::UniqueFd fd(::open(tmp_.Path("home/presence/" + kID + ".lock").c_str(), O_RDWR));
  ASSERT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(DeleteLocalSessionFiles(kID).value());
  EXPECT_EQ(left("home"), (std::set<std::string>{
                              "presence/" + kID + ".lock", "conversations/" + kID + ".db",
                              "conversations/" + kID + ".db-wal", "conversations/" + kID + ".db-shm",
                              "conversations/" + kID + ".db-journal"}));
}

TEST_F(DeleteFilesTest, LinksAreNeverFollowed) {
  // A linked folder: its targets are skipped, the rest still goes.
  fill("home");
  fill("elsewhere");
  fs::remove_all(tmp_.Path("home/conversations"));
  fs::create_directory_symlink(tmp_.Path("elsewhere/conversations"), tmp_.Path("home/conversations"));
  ASSERT_TRUE(DeleteLocalSessionFiles(kID).value());
  EXPECT_TRUE(fs::exists(tmp_.Path("elsewhere/conversations/" + kID + ".pb")));
  EXPECT_FALSE(fs::exists(tmp_.Path("home/annotations/" + kID + ".pbtxt")));

  // A target that is itself a link: refused, and what it points at stays.
  fill("home2");
  env_.Set("VESK_AGY_HOME", tmp_.Path("home2"));
  fs::remove(tmp_.Path("home2/conversations/" + kID + ".pb"));
  fs::create_symlink(tmp_.Path("elsewhere/conversations/" + kID + ".meta"),
                     tmp_.Path("home2/conversations/" + kID + ".pb"));
  auto r = DeleteLocalSessionFiles(kID);
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(tmp_.Path("elsewhere/conversations/" + kID + ".meta")));
  EXPECT_FALSE(fs::exists(tmp_.Path("home2/annotations/" + kID + ".pbtxt")));  // moved before the refusal
}

TEST_F(DeleteFilesTest, OneFolderNamedTwiceIsProcessedOnce) {
  env_.Set("VESK_AGY_IMPORTED_HOME", tmp_.Path("home/"));
  tmp_.Write("home/brain/" + kID + "/x", "x");
  auto r = DeleteLocalSessionFiles(kID);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(tmp_.Path("home/brain/" + kID)));
}

}  // namespace
}  // namespace vesk::agy
