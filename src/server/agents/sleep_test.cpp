// Idle sleep over fake providers, one pass at a time: the generic path for
// a provider without its own sleep adapter, the two-pass size check, the
// nudge and failure rules, and lost records.
#include "server/agents/sleep.h"

#include <set>

#include <gtest/gtest.h>

#include "server/agents/part.h"
#include "server/state/overview.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// The fake agent, with a record file per session and records that can go
// missing.
class RecordedProvider final : public fakes::FakeProvider, public DiskPathProvider, public LostRecordProvider {
 public:
  explicit RecordedProvider(std::string dir) : FakeProvider("fake", "Fake Agent"), dir_(std::move(dir)) {}
  std::string RecordFile(std::string_view session) override { return dir_ + "/" + std::string(session) + ".jsonl"; }
  bool IsRecordLost(const sessions::Item& item) override {
    std::lock_guard lock(mu_);
    return lost_.contains(item.session);
  }
  void Lose(std::string id) {
    std::lock_guard lock(mu_);
    lost_.insert(std::move(id));
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::set<std::string> lost_;
};

class IdleSleepTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    env_.Set("VESK_SLEEP_AFTER", "0.3");
    ServiceTest::SetUp();
    fake_ = std::make_shared<RecordedProvider>(tmp_.Path("records"));
    ASSERT_TRUE(RegisterProvider(state(), fake_));
    plain_ = AddProvider("plain", "Plain Agent");
    std::lock_guard lock(state().sleeper.mu);
    state().sleeper.started = std::chrono::system_clock::now() - 1h;
  }
  // A live, idle session added ten minutes ago.
  void idle(const std::shared_ptr<fakes::FakeProvider>& p, const std::string& id) {
    p->SetLive(id, true);
    p->SetStatus(id, "idle");
    const double added = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 (std::chrono::system_clock::now() - 10min).time_since_epoch()).count());
    AddSession(id, {.title = "标题 " + id, .added = added, .agent = p->Kind()});
  }
  void pass() {
    Invalidate(state());
    SleepPass(state());
  }
  size_t closes(const std::shared_ptr<fakes::FakeProvider>& p) { return p->Count("Close"); }

  std::shared_ptr<RecordedProvider> fake_;
  std::shared_ptr<fakes::FakeProvider> plain_;
};

TEST_F(IdleSleepTest, SleepAfterAndTickFromTheEnvironment) {
  struct Case {
    const char* home;
    const char* value;
    std::chrono::milliseconds after;
    std::chrono::nanoseconds tick;
  } cases[] = {
      {"set", "90", 90s, 30s},
      {"set", "0.1", 100ms, 200ms},
      {"set", "0.3", 300ms, 200ms},
      {"set", "0", 1h, config::Tick(60s)},
      {"set", "abc", 1h, config::Tick(60s)},
      {nullptr, "90", 1h, config::Tick(60s)},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv env;
    env.Set("VESK_HOME", c.home ? home_.c_str() : nullptr);
    env.Set("VESK_SLEEP_AFTER", c.value);
    EXPECT_EQ(SleepAfter(), c.after) << c.value << (c.home ? "" : " without a data home");
    EXPECT_EQ(SleepTick(), c.tick) << c.value;
  }
}

TEST_F(IdleSleepTest, GenericPathClosesOnTheSecondPassWithoutARecordFile) {
  idle(plain_, "plain0000001");
  testkit::LogCapture logs;
  pass();
  EXPECT_EQ(closes(plain_), 0u) << "one quiet pass is not enough";
  pass();
  EXPECT_EQ(closes(plain_), 1u);
  EXPECT_FALSE(plain_->HasLive("plain0000001"));
  bool logged = false;
  for (const std::string& l : logs.lines()) logged |= l.starts_with("休眠：关掉「标题 plain0000001」，空闲 10 分钟");
  EXPECT_TRUE(logged);
}

TEST_F(IdleSleepTest, GraceAfterStartHoldsEveryPass) {
  idle(plain_, "plain0000001");
  {
    std::lock_guard lock(state().sleeper.mu);
    state().sleeper.started = std::chrono::system_clock::now();
  }
  pass();
  pass();
  EXPECT_EQ(closes(plain_), 0u);
  std::this_thread::sleep_for(350ms);
  pass();
  pass();
  EXPECT_EQ(closes(plain_), 1u);
}

TEST_F(IdleSleepTest, AGrowingRecordWaitsForTwoQuietPasses) {
  idle(fake_, "fake00000001");
  const std::string file = fake_->RecordFile("fake00000001");
  testkit::WriteAll(file, "one\n");
  pass();
  testkit::WriteAll(file, "one\ntwo\n");
  pass();
  EXPECT_EQ(closes(fake_), 0u) << "the record grew between the passes";
  pass();
  EXPECT_EQ(closes(fake_), 1u);
}

TEST_F(IdleSleepTest, ARecentNudgeBlocksTheClose) {
  idle(plain_, "plain0000001");
  pass();
  state().nudge.Mark("plain0000001");
  std::this_thread::sleep_for(350ms);  // idle again for longer than the limit, nudged within the minute
  pass();
  pass();
  EXPECT_EQ(closes(plain_), 0u);
}

TEST_F(IdleSleepTest, AFailedCloseIsNotRetriedForAnHour) {
  idle(plain_, "plain0000001");
  plain_->FailOn("Close", agent::NewFail(500, "关不掉"));
  testkit::LogCapture logs;
  pass();
  pass();
  EXPECT_EQ(closes(plain_), 1u);
  pass();
  pass();
  pass();
  EXPECT_EQ(closes(plain_), 1u);
  {
    std::lock_guard lock(state().sleeper.mu);
    auto it = state().sleeper.skip.find("plain0000001");
    ASSERT_NE(it, state().sleeper.skip.end());
    EXPECT_GT(it->second, std::chrono::system_clock::now() + 59min);
  }
  bool logged = false;
  for (const std::string& l : logs.lines()) logged |= l == "休眠：没关掉「标题 plain0000001」（关不掉），一小时内不再试";
  EXPECT_TRUE(logged);
}

TEST_F(IdleSleepTest, LostRecordsAreArchived) {
  AddSession("fake00000007", {.title = "丢了", .agent = "fake"});
  AddSession("fake00000008", {.title = "还在", .agent = "fake"});
  idle(fake_, "fake00000009");  // lost, but its process lives
  fake_->Lose("fake00000007");
  fake_->Lose("fake00000009");
  testkit::LogCapture logs;
  pass();
  EXPECT_GT(state().list->Get("fake00000007")->archived, 0);
  EXPECT_EQ(state().list->Get("fake00000008")->archived, 0);
  EXPECT_EQ(state().list->Get("fake00000009")->archived, 0);
  bool logged = false;
  for (const std::string& l : logs.lines()) logged |= l == "1 个会话的记录已不存在，已自动归档";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vesk::server
