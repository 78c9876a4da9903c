#include "live/live.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/files.h"
#include "testkit/testkit.h"

namespace vesk::live {
namespace {

class LiveTest : public ::testing::Test {
 protected:
  void file(const std::string& name, std::string_view body) { ASSERT_TRUE(config::WriteFile(dir_ + "/" + name, body)); }
  std::vector<Session> sessions(const Table& t, std::string_view host = "") { return SessionsIn(dir_, t, host); }

  testkit::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(LiveTest, ReadsSessionFiles) {
  file("100.json", R"({"pid":100,"sessionId":"s-one","cwd":"/w","name":"n","nameSource":"derived",
      "status":"busy","waitingFor":"x","statusUpdatedAt":5,"updatedAt":9,"version":"2.1"})");
  file("200.json", R"({"pid":200.7,"sessionId":"s-two","updatedAt":7})");
  file("300.json", R"({"pid":300,"sessionId":42})");  // not a text id
  file("notes.json", R"({"pid":100,"sessionId":"s-notes"})");
  file("400.json", "{broken");
  file("500.json", R"({"pid":500,"sessionId":"s-gone"})");  // no such process
  Table t = {{100, {.PPid = 1, .TTY = "ttys003"}}, {200, {.PPid = 1, .TTY = "pts/1"}}, {300, {}}};

  auto got = sessions(t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Session, "s-one");
  EXPECT_EQ(got[0].Pid, 100);
  EXPECT_EQ(got[0].Cwd, "/w");
  EXPECT_TRUE(got[0].Derived);
  EXPECT_EQ(got[0].Status, "busy");
  EXPECT_EQ(got[0].FileStatus, "busy");
  EXPECT_EQ(got[0].WaitingFor, "x");
  EXPECT_EQ(got[0].Updated, 5);  // statusUpdatedAt first
  EXPECT_EQ(got[0].TTY, "ttys003");
  EXPECT_EQ(got[0].Version, "2.1");
  EXPECT_EQ(got[1].Session, "s-two");
  EXPECT_EQ(got[1].Pid, 200);
  EXPECT_EQ(got[1].Updated, 7);
  EXPECT_EQ(got[1].TTY, "");  // pts/1 is dropped

  EXPECT_TRUE(sessions({}).empty());
  EXPECT_TRUE(SessionsIn(dir_ + "/missing", t, "").empty());
}

TEST_F(LiveTest, OneSessionPerID) {
  // A terminal wins over a newer time; among equals the newer time wins.
  file("1.json", R"({"pid":11,"sessionId":"dup","statusUpdatedAt":10})");
  file("2.json", R"({"pid":12,"sessionId":"dup","statusUpdatedAt":1})");
  file("3.json", R"({"pid":13,"sessionId":"dup","statusUpdatedAt":20})");
  file("4.json", R"({"pid":14,"sessionId":"other","updatedAt":1})");
  file("5.json", R"({"pid":15,"sessionId":"other","updatedAt":3})");
  Table t = {{11, {}}, {12, {.TTY = "ttys001"}}, {13, {}}, {14, {}}, {15, {}}};
  auto got = sessions(t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Session, "dup");
  EXPECT_EQ(got[0].Pid, 12);
  EXPECT_EQ(got[1].Session, "other");
  EXPECT_EQ(got[1].Pid, 15);
}

TEST_F(LiveTest, HostWalk) {
  file("10.json", R"({"pid":10,"sessionId":"near"})");
  file("20.json", R"({"pid":20,"sessionId":"far"})");
  Table t;
  // near: 10 -> 9 (shell) -> 8 (/opt/app/vesk-desktop)
  t[10] = {.PPid = 9, .Comm = "claude"};
  t[9] = {.PPid = 8, .Comm = "bash"};
  t[8] = {.PPid = 1, .Comm = "/opt/app/vesk-desktop"};
  // far: the host is 9 levels up
  t[20] = {.PPid = 21, .Comm = "claude"};
  for (int i = 21; i < 29; ++i) t[i] = {.PPid = i + 1, .Comm = "sh"};
  t[29] = {.PPid = 1, .Comm = "vesk-desktop"};
  auto got = sessions(t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Fernhop);
  EXPECT_FALSE(got[1].Fernhop);

  // A pattern that does not compile falls back to the default.
  got = sessions(t, "(unclosed");
  EXPECT_TRUE(got[0].Fernhop);
  // Another pattern.
  got = sessions(t, "^bash$");
  EXPECT_TRUE(got[0].Fernhop);
  EXPECT_FALSE(got[1].Fernhop);
  t[8].Comm = "vesk-desktop-helper";
  EXPECT_FALSE(sessions(t)[0].Fernhop);
}

TEST_F(LiveTest, SessionsFolderFromTheEnvironment) {
  file("1.json", R"({"pid":1,"sessionId":"env"})");
  ::setenv("VESK_SESSIONS", dir_.c_str(), 1);
  EXPECT_EQ(SessionsDir(), dir_);
  auto got = Sessions({{1, {}}});
  ::unsetenv("VESK_SESSIONS");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Session, "env");
  EXPECT_TRUE(SessionsDir().ends_with("/.claude/sessions"));
}

}  // namespace
}  // namespace vesk::live

namespace vesk::live {
namespace {

TEST(SessionAboveTest, WalksUpToFiftySteps) {
  // 1000 <- 1001 <- ... <- 1060: each process the child of the one before.
  Table chain;
  for (int64_t pid = 1000; pid <= 1060; ++pid) chain[pid] = {.PPid = pid - 1};
  auto at = [](int64_t pid, std::string id) { return Session{.Session = std::move(id), .Pid = pid}; };
  struct Case {
    const char* name;
    std::vector<Session> live;
    int64_t from;
    std::string want;
  };
  const Case cases[] = {
      {"the start itself", {at(1060, "self")}, 1060, "self"},
      {"nearest of two", {at(1040, "far"), at(1050, "near")}, 1060, "near"},
      {"49 steps up", {at(1011, "deep")}, 1060, "deep"},
      {"50 steps up is too far", {at(1010, "deep")}, 1060, ""},
      {"not an ancestor", {at(2000, "other")}, 1060, ""},
      {"a process missing from the table ends the walk", {at(990, "below")}, 1060, ""},
      {"no start", {at(1060, "self")}, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionAbove(c.live, chain, c.from), c.want) << c.name;
}

TEST(ProcessesTest, ReadsThisProcessAndItsParent) {
  Table t = Processes();
  ASSERT_TRUE(t.contains(::getpid()));
  const Proc& self = t.at(::getpid());
  EXPECT_EQ(self.PPid, ::getppid());
  EXPECT_TRUE(self.Comm.ends_with("live_test")) << self.Comm;
  EXPECT_GE(self.Age, 0);
  EXPECT_TRUE(t.contains(::getppid()));
  EXPECT_TRUE(self.TTY.empty() || self.TTY.starts_with("pts/") || self.TTY.starts_with("tty")) << self.TTY;
}

}  // namespace
}  // namespace vesk::live
