// The provider base over the runtime and the fake agent, with a host of
// the test's that keeps a real session list.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/provider.h"
#include "acpruntime/testing.h"
#include "harness.h"

namespace vesk::acpruntime::testing {
namespace {

using TestHost = RecordingHost;

// Puts the provider base between a real runtime and a recording host, and checks each call by its
// effects on both. SetUp starts the runtime, then hands the provider raw pointers to host and
// runtime. A test takes a session that is live, through NewSession, or one that is only listed,
// through Stored, calls the provider and then looks at the answer, the runtime's table and the
// host's list or counters. Error texts are compared word for word, so rewording one fails here.
class ProviderBaseTest : public ::testing::Test, public Harness {
 protected:
  void SetUp() override {
    // Start has to come first: rt.get() below needs the runtime to exist.
    Start(Base());
    host_ = std::make_unique<TestHost>(tmp.path());
    base_ = std::make_unique<ProviderBase>(
        ProviderSpec{.Kind = "fake",
                     .DisplayName = "Fake",
                     .ValidID = [](std::string_view id) { return agent::ValidSessionID(id); }},
        host_.get(), rt.get());
  }
  // A stored session of this kind, not live.
  std::string Stored(std::function<void(sessions::Entry&)> change = nullptr) {
    // The id comes from a real session, so the agent can resume it later; closing it leaves
    // nothing but the list entry written below.
    std::string id = NewSession();
    EXPECT_TRUE(rt->Close(id));
    // These values pass every check in Wake, as the "fine" case shows; change then spoils one of
    // them at a time.
    sessions::Entry e{.title = "t", .workspace = Work(), .agent = "fake"};
    if (change) change(e);
    EXPECT_TRUE(host_->list->Update([&](sessions::Entries& m) {
      m[id] = e;
      return true;
    }));
    return id;
  }
  sessions::Item ItemOf(const std::string& id) {
    sessions::Item it;
    it.session = id;
    return it;
  }

  // Declared before base_ so that it is destroyed after it: the provider holds a plain pointer to
  // the host.
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<ProviderBase> base_;
};

TEST_F(ProviderBaseTest, WakeOpensOnlyAStoredSessionOfItsKindThatCanRun) {
  struct Case {
    std::string name;
    std::function<void(sessions::Entry&)> change;
    // 0 stands for no failure, the same value the check below uses when Wake returns nothing.
    int code;
    std::string msg;
  } cases[] = {
      {"other kind", [](sessions::Entry& e) { e.agent = "codex"; }, 404, "会话不存在"},
      {"archived", [](sessions::Entry& e) { e.archived = 1; }, 409, "会话已归档，请先恢复"},
      {"folder gone", [&](sessions::Entry& e) { e.workspace = tmp.Path("gone/proj"); }, 410,
       "会话所在文件夹已不存在（proj），历史对话仍可查看或归档"},
      {"fine", nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Stored(c.change);
    agent::MaybeFail f = base_->Wake(id);
    EXPECT_EQ(f ? f->Code : 0, c.code);
    EXPECT_EQ(agent::ErrorOf(f), c.msg);
    // A refused wake must not leave a process behind; only the "fine" case ends with the id in the
    // runtime's table.
    EXPECT_EQ(rt->Has(id), c.code == 0);
    EXPECT_EQ(host_->opening.load(), 0);  // every way out lowers the mark
  }
  // The count is back at 0 after each case, so only the peak shows that the mark was raised at
  // all, and by one wake at a time.
  EXPECT_EQ(host_->maxOpening.load(), 1);
  // The space and "!" fail the spec's ValidID; the next id is well formed and fails only because
  // no entry has it.
  EXPECT_EQ(agent::ErrorOf(base_->Wake("bad id!")), "会话编号格式不正确");
  EXPECT_EQ(agent::ErrorOf(base_->Wake("neverstored1")), "会话不存在");
}

TEST_F(ProviderBaseTest, SendOpensAStoredSessionFirstAndAnswersTheQueueState) {
  const std::string id = Stored();
  // The sleep keeps the turn open after its text, so the stream can still be read below.
  auto r = base_->Send(agent::Ctx{}, id, {.Text = "say:woken;sleep:200"});
  ASSERT_TRUE(r) << r.error().Msg;
  EXPECT_EQ(r->Text, "say:woken;sleep:200");
  EXPECT_TRUE(r->HasQueued);
  EXPECT_FALSE(r->Queued);
  EXPECT_TRUE(base_->HasLive(id));
  // The stream reaches the host through its throttle.
  EXPECT_TRUE(Eventually([&] { return host_->streamPoked.load() > 0; }));
  EXPECT_EQ(base_->StreamSnap(id).value_or(agent::StreamSnap{}).Text, "woken");
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(rt->LastTurnText(id), "woken");

  // The session is still live and idle here, so the 404 comes from the host's missing row and not
  // from a missing process.
  host_->missingRows.insert(id);
  auto gone = base_->Send(agent::Ctx{}, id, {.Text = "x"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code, 404);
  EXPECT_EQ(gone.error().Msg, "会话不存在");
}

TEST_F(ProviderBaseTest, ArchiveIsRefusedWhileTheSessionWorksAndQueuedMessagesMove) {
  const std::string id = NewSession();
  EXPECT_FALSE(base_->CanArchive(ItemOf(id)));
  // One script gives both states: the turn waits at the permission request and, once that is
  // answered, hangs as busy.
  ASSERT_TRUE(Send(id, "perm;hang"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  EXPECT_EQ(agent::ErrorOf(base_->CanArchive(ItemOf(id))), "会话待确认，请先处理确认项");
  auto q = base_->Send(agent::Ctx{}, id, {.Text = "say:later"});
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Queued);
  EXPECT_EQ(base_->QueueState(id).Queued.size(), 1u);
  // The text is empty, so the message is found by its id alone.
  auto back = base_->Requeue(agent::Ctx{}, id, q->ID, "", false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "say:later");
  auto again = base_->Requeue(agent::Ctx{}, id, q->ID, "", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, 409);
  EXPECT_EQ(again.error().Msg, "已读到，无法撤回");

  // An empty result means success here, the reverse of the runtime's own Key, which is true when
  // it worked.
  EXPECT_FALSE(base_->Key(agent::Ctx{}, id, "enter"));
  ASSERT_TRUE(WaitStatus(id, "busy"));
  EXPECT_EQ(agent::ErrorOf(base_->CanArchive(ItemOf(id))), "会话进行中，请等待回复完成后再归档");
  // A session without a title is listed by its id.
  EXPECT_THAT(base_->BusyTitles([](std::string_view) { return ""; }), ::testing::ElementsAre(id));
  EXPECT_THAT(base_->BusyTitles([](std::string_view) { return "Named"; }),
              ::testing::ElementsAre("Named"));
  EXPECT_TRUE(base_->Close(agent::Ctx{}, ItemOf(id)));
  EXPECT_FALSE(base_->HasLive(id));
  EXPECT_FALSE(base_->CanArchive(ItemOf(id)));
  EXPECT_TRUE(base_->QueueState(id).Queued.empty());
}

TEST_F(ProviderBaseTest, AgentTitlesKeepTheUsersOwn) {
  const std::string mine = Stored([](sessions::Entry& e) {
    e.title = "Mine";
    e.customTitle = true;
  });
  const std::string plain = Stored();
  // The first value tells whether the title was changed, the second carries the user's own title
  // where that one stays.
  EXPECT_EQ(base_->AutoTitle(mine, "Agent's"), (std::pair<bool, std::string>{false, "Mine"}));
  const int before = host_->invalidated.load();
  EXPECT_EQ(base_->AutoTitle(plain, "Agent's"), (std::pair<bool, std::string>{true, ""}));
  EXPECT_GT(host_->invalidated.load(), before);
  EXPECT_EQ(host_->list->Get(plain)->title, "Agent's");
  // Setting the same title again counts as no change.
  EXPECT_EQ(base_->AutoTitle(plain, "Agent's"), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(base_->AutoTitle("", "x").first, false);
}

TEST_F(ProviderBaseTest, StepLostReportsABusySessionWhoseProcessWentOnce) {
  auto row = [](std::string id, bool live, std::string status) {
    return agent::RowSnapshot{
        .Session = id, .Title = "", .Agent = "fake", .Live = live, .Status = status};
  };
  // StepLost compares with the rows of the call before, so this first call only records the
  // session as busy and live.
  EXPECT_TRUE(base_->StepLost({row("sessionaaa1", true, "busy")}).empty());
  auto gone = base_->StepLost({row("sessionaaa1", false, "idle")});
  ASSERT_EQ(gone.size(), 1u);
  // The row has no title, so the general word for a session takes its place.
  EXPECT_EQ(gone[0], (agent::Gone{"sessionaaa1", "会话", "会话在进行中被中断"}));
  EXPECT_TRUE(base_->StepLost({row("sessionaaa1", false, "idle")}).empty());
  // Rows of other kinds are not this provider's.
  auto other = row("sessionbbb2", true, "busy");
  other.Agent = "codex";
  // Called only to record the row as busy; the next call would report it if kinds were not told
  // apart.
  base_->StepLost({other});
  other.Live = false;
  EXPECT_TRUE(base_->StepLost({other}).empty());
}

TEST_F(ProviderBaseTest, ANewSessionIsStoredOrClosedAndItsPermissionsComeFromTheRequest) {
  const std::string id = NewSession();
  EXPECT_FALSE(base_->RecordCreated(id, {.title = "t", .workspace = Work(), .agent = "fake"}));
  EXPECT_EQ(host_->list->Get(id)->title, "t");

  // A list that cannot be written: the live session goes, a 500 says why.
  RecordingHost blocked(tmp.Write("blocked", "x"));
  // The host's path is a plain file, so no list can be saved beneath it. The runtime is shared, so
  // sessions from NewSession are live for this provider too.
  ProviderBase other(ProviderSpec{.Kind = "fake"}, &blocked, rt.get());
  const std::string lost = NewSession();
  agent::MaybeFail f = other.RecordCreated(lost, {.agent = "fake"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 500);
  EXPECT_TRUE(f->Msg.starts_with("会话列表保存失败：")) << f->Msg;
  // Kept alive, the process would run on with no list entry leading to it.
  EXPECT_FALSE(rt->Has(lost));

  // The parent never lets a session skip the prompts; only the request's
  // text does (the service makes it "0" for an agent of an asking session).
  for (auto [text, skips] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"1", true}, {" False ", false}, {"0", false}})
    EXPECT_EQ(ProviderBase::CreateSkipsPermissions({.Parent = id, .SkipPermissions = text}), skips) << text;
}

}  // namespace
}  // namespace vesk::acpruntime::testing
