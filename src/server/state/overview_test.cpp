// The overview on a running service with fake providers: masking of
// disabled agents, quota windows, suggested folders, pins, the cache's
// sharing of collections and the encoded frame.
#include "server/state/overview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "server/testing.h"
#include "sessions/order.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::ServiceTest;

// Milliseconds as a double, the type `added` and the done marks take, so tests can add plain
// offsets: `Now() + 3600 * 1000` is one hour ahead.
double Now() { return static_cast<double>(sessions::NowMillis()); }

// An `added` of 0 stands for the current time, so an entry can't be given time zero here. Tests
// that depend on the order of use pass explicit times.
sessions::Entry Of(std::string agent, std::string workspace = "", double added = 0) {
  sessions::Entry e;
  e.agent = std::move(agent);
  e.workspace = std::move(workspace);
  e.added = added ? added : Now();
  return e;
}

// A missing key, or a value that is no list, reads as an empty list, so a size check fails without
// a null dereference. The result refers into `v`, which must outlive it; only the shared empty
// list lives on its own.
const jsx::List& ListOf(const jsx::Value& v, std::string_view key) {
  static const jsx::List kNone;
  const jsx::List* l = jsx::Get(v, key).AsList();
  return l ? *l : kNone;
}

class OverviewTest : public ServiceTest {};

// A fake provider that also fills document members and names recent
// folders, as the Claude Code and Antigravity adapters do.
class MetaProvider final : public agent::Provider, public OverviewMetaProvider {
 public:
  // The kind is passed to the fake twice, so it also serves as the second constructor argument.
  // The wrapper is a class of its own because the overview finds optional operations by type: a
  // provider must inherit `OverviewMetaProvider` to be asked for them.
  MetaProvider(std::string kind, std::vector<std::string> recent)
      : fake_(std::make_shared<fakes::FakeProvider>(kind, kind)), recent_(std::move(recent)) {}
  // Counts the calls to `FillOverviewMeta`, which run under the collect lock; the test uses it to
  // tell a provider that was asked from one that was skipped.
  int filled = 0;

  void FillOverviewMeta(Overview& ov, const std::vector<agent::RowSnapshot>& rows) override {
    ++filled;
    ov.agy = true;
    // The first provider to set the limits wins, since a later one finds them filled. The used
    // figure is the row count, which lets a test see that the snapshots arrived: one session gives
    // 1.
    if (!ov.limits) ov.limits = usage::Limits{.Five = usage::Limit{.Used = double(rows.size())}};
  }
  std::vector<std::string> RecentFolders() override { return recent_; }

  using Ctx = agent::Ctx;
  // From here on the overrides pass their arguments to the fake unchanged, so the service sees an
  // ordinary provider. A pure virtual method added to `agent::Provider` needs a forwarder here
  // too, or `std::make_shared<MetaProvider>` no longer compiles.
  agent::MaybeFail Answer(const Ctx& c, std::string_view s, std::string_view t, const jsx::Value& a) override {
    return fake_->Answer(c, s, t, a);
  }
  std::vector<std::string> BusyTitles(const TitleOf& t) override { return fake_->BusyTitles(t); }
  agent::MaybeFail CanArchive(const sessions::Item& i) override { return fake_->CanArchive(i); }
  bool CanSleep(const sessions::Item& i, const agent::RowData& r) override { return fake_->CanSleep(i, r); }
  agent::Caps CapsFor(std::string_view s) override { return fake_->CapsFor(s); }
  Status Close(const Ctx& c, const sessions::Item& i) override { return fake_->Close(c, i); }
  agent::Collected Collect(const Ctx& c, const std::vector<sessions::Item>& all) override {
    return fake_->Collect(c, all);
  }
  std::vector<commands::Command> Commands(const Ctx& c, std::string_view s, std::string_view d) override {
    return fake_->Commands(c, s, d);
  }
  agent::Outcome<agent::CreateRes> Create(const Ctx& c, const agent::CreateReq& r) override {
    return fake_->Create(c, r);
  }
  bool HasLive(std::string_view s) override { return fake_->HasLive(s); }
  agent::Info Info(const Ctx& c) override { return fake_->Info(c); }
  agent::MaybeFail Key(const Ctx& c, std::string_view s, std::string_view k) override { return fake_->Key(c, s, k); }
  std::string Kind() override { return fake_->Kind(); }
  std::optional<commands::Models> Models(const Ctx& c) override { return fake_->Models(c); }
  std::vector<agent::Notice> Notices(const std::vector<agent::RowSnapshot>& r) override { return fake_->Notices(r); }
  void OnArchive(const Ctx& c, const sessions::Item& i) override { fake_->OnArchive(c, i); }
  agent::MaybeFail OnUnarchive(const Ctx& c, const sessions::Item& i) override { return fake_->OnUnarchive(c, i); }
  agent::MaybeFail Open(const Ctx& c, const sessions::Item& i, bool f) override { return fake_->Open(c, i, f); }
  std::vector<usage::ProviderQuota> Quotas(const Ctx& c, const std::vector<agent::RowData>& r) override {
    return fake_->Quotas(c, r);
  }
  std::optional<usage::ProviderQuota> RowQuota(const agent::RowData& r,
                                               const std::vector<usage::ProviderQuota>& q) override {
    return fake_->RowQuota(r, q);
  }
  agent::Outcome<agent::SendRes> Send(const Ctx& c, std::string_view s, const agent::SendMsg& m) override {
    return fake_->Send(c, s, m);
  }
  void Shutdown(const Ctx& c) override { fake_->Shutdown(c); }
  std::vector<agent::Gone> StepLost(const std::vector<agent::RowSnapshot>& r) override { return fake_->StepLost(r); }
  Status SyncTitle(std::string_view s, std::string_view w, std::string_view t) override {
    return fake_->SyncTitle(s, w, t);
  }
  agent::Outcome<agent::TrustAnswer> Trust(const Ctx& c, int64_t p, bool t) override { return fake_->Trust(c, p, t); }
  bool ValidID(std::string_view id) override { return fake_->ValidID(id); }
  void Warmup(bool h) override { fake_->Warmup(h); }

 private:
  std::shared_ptr<fakes::FakeProvider> fake_;
  std::vector<std::string> recent_;
};

TEST_F(OverviewTest, ProvidersFillDocumentMembersAndTheirRecentFoldersComeFirst) {
  std::string recent = tmp_.Path("recent"), work = tmp_.Path("work"), off = tmp_.Path("off");
  // All three folders exist on disk, so `off` can be absent from the answer only because its
  // provider is disabled, not because the folder failed the existence check.
  for (const auto& d : {recent, work, off}) std::filesystem::create_directories(d);
  // Four names must come down to two: "rel" is not absolute, the second `recent` is a duplicate,
  // and `work`, which is also the session's folder below, may appear only once.
  auto meta = std::make_shared<MetaProvider>("meta", std::vector<std::string>{recent, work, "rel", recent});
  auto disabled = std::make_shared<MetaProvider>("gone", std::vector<std::string>{off});
  ASSERT_TRUE(RegisterProvider(state(), meta));
  ASSERT_TRUE(RegisterProvider(state(), disabled));
  state().disabledAgents.list = [] { return std::vector<std::string>{"gone"}; };
  AddSession("meta0000001", Of("meta", work));
  Start();
  jsx::Value ov = Overview();
  std::vector<std::string> paths;
  for (const jsx::Value& f : ListOf(ov, "folders")) paths.push_back(jsx::Str(jsx::Get(f, "path")));
  EXPECT_EQ(paths, (std::vector<std::string>{recent, work})) << "the disabled provider's folders are left out";
  EXPECT_EQ(jsx::Get(ov, "agy"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Path(ov, {"limits", "five", "used"})), "1");
  // Only a lower bound, because a started service may collect more than once; the zero for the
  // disabled provider below is exact.
  EXPECT_GT(meta->filled, 0);
  EXPECT_EQ(disabled->filled, 0);
}

TEST_F(OverviewTest, DisabledAgentRowsAreMaskedAndItsExtrasDropped) {
  auto fake = AddProvider("fake", "Fake Agent");
  auto other = AddProvider("other", "Other Agent");
  state().disabledAgents.list = [] { return std::vector<std::string>{"other"}; };
  AddSession("fake0000001", Of("fake"));
  AddSession("other000001", Of("other"));
  // The disabled provider gets one of everything the overview could show: a live busy row, a
  // quota, a row usage with limits, a trust waiter and a notice. Each of these must then be masked
  // or dropped.
  other->SetLive("other000001", true);
  other->SetStatus("other000001", "busy");
  usage::Limit five{.Label = "5h", .Used = 40, .Resets = 1000};
  usage::ProviderQuota quota{.Provider = "other", .Name = "Other", .Limits = {five}};
  other->SetQuotas({quota});
  other->SetRowUsage("other000001",
                     usage::Usage{.Model = "m", .Limits = usage::Limits{.Five = five}, .Quota = quota});
  other->SetTrustWaiting({agent::TrustData{.Pid = 7, .Folder = "/x", .Agent = "other"}});
  other->SetNotices({agent::Notice{.ID = "n-other", .Text = "other"}});
  // The enabled provider has a trust waiter and a notice as well, so the lists below must hold
  // exactly one item. With empty lists the test could not tell filtering from a list that is never
  // filled.
  fake->SetTrustWaiting({agent::TrustData{.Pid = 8, .Folder = "/y", .Agent = "fake"}});
  fake->SetNotices({agent::Notice{.ID = "n-fake", .Text = "fake"}});
  Start();

  jsx::Value ov = Overview();
  jsx::Value row = RowIn(ov, "other000001");
  // Disabling an agent masks its row but keeps it listed. This has to be an ASSERT: the `IsAbsent`
  // checks below would also pass on a missing row.
  ASSERT_FALSE(row.IsAbsent()) << Call("GET", "/api/sessions").body;
  EXPECT_EQ(jsx::Get(row, "canType"), jsx::Value(false));
  // The reason shown to the user contains the display name "Other Agent", not the kind "other".
  EXPECT_EQ(jsx::Str(jsx::Get(row, "cantTypeWhy")), "已停用 Other Agent，可在设置中重新接入");
  EXPECT_TRUE(jsx::Get(row, "queue").IsAbsent());
  EXPECT_EQ(jsx::Get(row, "canOpen"), jsx::Value(false));
  EXPECT_EQ(jsx::Path(row, {"caps", "disabledAgent"}), jsx::Value(true));
  // The model stays because it describes the session itself; the limits and the quota belong to
  // the account and are removed from the same usage object.
  EXPECT_EQ(jsx::Str(jsx::Path(row, {"usage", "model"})), "m");
  EXPECT_TRUE(jsx::Path(row, {"usage", "limits"}).IsAbsent());
  EXPECT_TRUE(jsx::Path(row, {"usage", "quota"}).IsAbsent());

  jsx::Value mine = RowIn(ov, "fake0000001");
  EXPECT_EQ(jsx::Get(mine, "canType"), jsx::Value(true));
  // The flag is left out when it is not set, so the check is for absence rather than for false.
  EXPECT_TRUE(jsx::Path(mine, {"caps", "disabledAgent"}).IsAbsent());

  ASSERT_EQ(ListOf(ov, "trust").size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(ListOf(ov, "trust")[0], "agent")), "fake");
  ASSERT_EQ(ListOf(ov, "notices").size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(ListOf(ov, "notices")[0], "id")), "n-fake");
  EXPECT_TRUE(jsx::Get(ov, "quotas").IsAbsent()) << "only the disabled agent had quotas";
  ASSERT_EQ(ListOf(ov, "agents").size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(ListOf(ov, "agents")[0], "kind")), "fake");
  EXPECT_EQ(jsx::Str(jsx::Get(ov, "disabledAgents")), "other");
  // The provider is not asked at all, so the filtering happens before these calls and not on their
  // results. Its row above shows that its sessions are still collected.
  EXPECT_EQ(other->Count("Quotas"), 0u);
  EXPECT_EQ(other->Count("Notices"), 0u);
}

TEST_F(OverviewTest, RowQuotaFillsTheFiveHourAndSevenDayWindows) {
  auto fake = AddProvider("fake", "Fake Agent");
  AddSession("fake0000001", Of("fake"));
  Start();
  struct Case {
    std::string name;
    std::vector<usage::Limit> limits;
    std::string want;  // the row's usage `limits`, compact JSON
  };
  // Two kinds of null are told apart: with one window known, the other is null inside the object,
  // as in the second case; with neither known, the whole `limits` member is null, as in the third.
  std::vector<Case> cases = {
      {"both windows, other members dropped",
       {{.Label = "5h", .Used = 10, .Resets = 100, .Unit = "x", .Remaining = 3},
        {.Label = "7d", .Used = 70, .Resets = 700}},
       R"({"five":{"used":10,"resets":100},"seven":{"used":70,"resets":700}})"},
      {"a label twice: the later wins",
       {{.Label = "5h", .Used = 1, .Resets = 1}, {.Label = "5h", .Used = 2, .Resets = 2}},
       R"({"five":{"used":2,"resets":2},"seven":null})"},
      {"only other labels: null", {{.Label = "credits", .Used = 5}}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usage::ProviderQuota q{.Provider = "fake", .Name = "Fake", .Limits = c.limits};
    fake->SetQuotas({q});
    // The row starts with limits that are present but empty, so whatever windows appear in the
    // answer were filled from the quota.
    fake->SetRowUsage("fake0000001", usage::Usage{.Model = "m", .Limits = usage::Limits{}});
    // Fresh data are reused, so without this a case could read the frame of the case before it.
    PublishOverview(state());
    jsx::Value ov = Overview();
    jsx::Value u = jsx::Get(RowIn(ov, "fake0000001"), "usage");
    EXPECT_EQ(*jsx::Marshal(jsx::Get(u, "limits")), c.want);
    // The row's quota keeps every limit and member, such as the "credits" entry that the two
    // windows ignore.
    EXPECT_EQ(*jsx::Marshal(jsx::Get(u, "quota")), *jsx::Marshal(usage::ToJSON(q)));
    ASSERT_EQ(ListOf(ov, "quotas").size(), 1u);
  }
}

TEST_F(OverviewTest, SuggestedFoldersAreDistinctExistingAbsoluteAndAtMostTwenty) {
  AddProvider("fake", "Fake Agent");
  // Starting 100 seconds back keeps every time used below, at most `base + 600`, in the past.
  const double base = Now() - 100000;
  std::vector<std::string> dirs;
  for (int i = 0; i < 25; ++i) {
    std::string d = tmp_.Path("work/p" + std::to_string(i));
    std::filesystem::create_directories(d);
    dirs.push_back(d);
    // Newer sessions have higher numbers; two sessions share folder 24.
    AddSession(fmt::format("fake{:07d}", i), Of("fake", d, base + i * 10));
  }
  // Older than the first use of folder 24 (`base + 240`), so the folder must keep the place of its
  // newest use and not appear twice.
  AddSession("fakedup0001", Of("fake", dirs[24], base + 1));
  // This entry and the next are newer than all the valid ones and would head the list if a
  // relative or missing folder were let through.
  AddSession("fakerel0001", Of("fake", "relative/dir", base + 500));
  AddSession("fakegone001", Of("fake", tmp_.Path("missing"), base + 600));
  Start();

  jsx::Value ov = Overview();
  const jsx::List& folders = ListOf(ov, "folders");
  // Stops the test on a wrong size, which also keeps `24 - i` below from wrapping around. Of 25
  // valid folders the five oldest, 0 to 4, are cut.
  ASSERT_EQ(folders.size(), 20u);
  for (size_t i = 0; i < folders.size(); ++i) {
    // Newest use first: folders 24, 23, ... 5.
    EXPECT_EQ(jsx::Str(jsx::Get(folders[i], "path")), dirs[24 - i]) << i;
    EXPECT_EQ(jsx::Str(jsx::Get(folders[i], "name")), "p" + std::to_string(24 - i));
    EXPECT_EQ(jsx::Str(jsx::Get(folders[i], "project")), "p" + std::to_string(24 - i));
  }
}

TEST_F(OverviewTest, OnlyTopLevelRowsArePinnedAndChildrenNameTheirParent) {
  AddProvider("fake", "Fake Agent");
  AddSession("parent00001", Of("fake"));
  sessions::Entry child = Of("fake");
  child.parent = "parent00001";
  AddSession("child000001", child);
  // The pin of a child is accepted and stored; it is the overview that does not show it on the
  // row.
  ASSERT_TRUE(state().order->SetPin("child000001", true).status);
  ASSERT_TRUE(state().order->SetPin("parent00001", true).status);
  Start();

  jsx::Value ov = Overview();
  EXPECT_EQ(jsx::Get(RowIn(ov, "parent00001"), "pinned"), jsx::Value(true));
  jsx::Value c = RowIn(ov, "child000001");
  // `pinned` is omitted when false, unlike `unread`, which is written as false.
  EXPECT_TRUE(jsx::Get(c, "pinned").IsAbsent());
  EXPECT_EQ(jsx::Str(jsx::Get(c, "parent")), "parent00001");
  // With one level of nesting the topmost and the nearest visible ancestor are the same session.
  EXPECT_EQ(jsx::Str(jsx::Get(c, "directParent")), "parent00001");
  // The document's pin list still names both sessions, so the child's pin is not lost.
  EXPECT_EQ(ListOf(ov, "pins").size(), 2u);
}

TEST_F(OverviewTest, SeenClearsUnreadEvenWhenDoneLiesAhead) {
  AddProvider("fake", "Fake Agent");
  AddSession("fake0000001", Of("fake"));
  // A done mark one hour ahead: a seen mark set to the current time would still lie before it and
  // leave the row unread.
  ASSERT_TRUE(state().done->SetAt("fake0000001", Now() + 3600 * 1000));
  Start();
  EXPECT_EQ(jsx::Get(RowIn(Overview(), "fake0000001"), "unread"), jsx::Value(true));

  Answer seen = Call("POST", "/api/sessions/fake0000001/seen", "{}");
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.body, R"({"ok":true})");
  // The seen mark is raised to exactly the done mark, which is the least that clears the row here.
  EXPECT_EQ(state().seen->Get("fake0000001"), state().done->Get("fake0000001"));
  PublishOverview(state());
  EXPECT_EQ(jsx::Get(RowIn(Overview(), "fake0000001"), "unread"), jsx::Value(false));
}

// The cache before the service is watched: what `loadOverview` promises.
TEST_F(OverviewTest, InvalidationsShareOneCollection) {
  auto fake = AddProvider("fake", "Fake Agent");
  AddSession("fake0000001", Of("fake"));
  Server::State& s = state();
  (void)LoadOverview(s, false);
  // The exact counts in this test hold because `Start()` is not called: no watch loop collects in
  // the background.
  ASSERT_EQ(fake->Count("Collect"), 1u);

  // Marking the data stale collects nothing by itself; the count moves only at the next load.
  Invalidate(s);
  Invalidate(s);
  DataRef d = LoadOverview(s, false);
  EXPECT_EQ(fake->Count("Collect"), 2u) << "two invalidations, one collection";
  EXPECT_FALSE(d->local);
  // Compares pointers, so it proves that the same stored collection came back and not merely an
  // equal one.
  EXPECT_EQ(LoadOverview(s, false), d) << "fresh data are reused";
  EXPECT_EQ(LoadOverview(s, true), d) << "a local read takes fresh full data";

  // Full readers that arrive during a collection share it.
  Invalidate(s);
  // Keeps the collection running long enough for the other readers to arrive during it and wait,
  // instead of finding it already finished.
  fake->DelayOn("Collect", std::chrono::milliseconds(150));
  std::vector<std::future<DataRef>> readers;
  for (int i = 0; i < 6; ++i)
    readers.push_back(std::async(std::launch::async, [&] { return LoadOverview(s, false); }));
  // All six readers must be done before the count is read. Together they add one collection, from
  // 2 to 3.
  for (auto& r : readers) r.get();
  EXPECT_EQ(fake->Count("Collect"), 3u);

  // A local collection does not satisfy a full read.
  fake->DelayOn("Collect", std::chrono::milliseconds(0));
  Invalidate(s);
  // The local read finds stale data and collects once; the full read can't use that result and
  // collects again, so the count goes from 3 to 5.
  EXPECT_TRUE(LoadOverview(s, true)->local);
  EXPECT_FALSE(LoadOverview(s, false)->local);
  EXPECT_EQ(fake->Count("Collect"), 5u);
}

TEST_F(OverviewTest, RowOfFindsListedRowsOnlyAndLiveOfNothing) {
  AddProvider("fake", "Fake Agent");
  AddSession("fake0000001", Of("fake", "/tmp"));
  // `RowOf` loads the full data by itself, so no started service is needed, and it returns a copy
  // that stays valid when the cache moves on.
  auto row = RowOf(state(), "fake0000001");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->workspace, "/tmp");
  EXPECT_FALSE(RowOf(state(), "nobody00001"));
  EXPECT_FALSE(LiveOf(state(), "fake0000001"));
  EXPECT_EQ(FileOf(state(), "fake0000001"), "") << "a provider with its own history has no file";
}

TEST(OverviewFrame, UsageIsWrittenAsItsOwnJSONForm) {
  usage::Limit full{.Label = "credits", .Used = 1.5, .Resets = 9, .Unit = "credits", .Remaining = 2, .Total = 10,
                    .Unlimited = true};
  // The cases cover nothing set, everything set (with a quote in the model that needs escaping,
  // and fractions), and limits and a quota that are present but empty. Comparing the bytes also
  // checks member order, number format and nulls.
  std::vector<usage::Usage> cases = {
      {},
      {.Provider = "anthropic", .Model = "m\"1", .Effort = "high", .Fast = true,
       .Context = usage::Context{.Used = 40, .Size = 200000, .Tokens = 0.5}, .Cost = 1.25,
       .Limits = usage::Limits{.Five = usage::Limit{.Used = 3, .Resets = 4}},
       .Quota = usage::ProviderQuota{.Provider = "p", .Name = "n", .Plan = "pro", .Account = "a:1",
                                     .Limits = {full, {.Label = "5h"}}}},
      {.Model = "m", .Limits = usage::Limits{}, .Quota = usage::ProviderQuota{}},
  };
  for (const usage::Usage& u : cases) EXPECT_EQ(marshalUsage(u), *jsx::Marshal(usage::ToJSON(u)));
}

// Rows of one account share their quota's text; a row with another quota,
// or none, writes its own.
TEST(OverviewFrame, RowsKeepTheirOwnQuotas) {
  const usage::ProviderQuota a{.Provider = "p", .Name = "n", .Limits = {{.Label = "5h", .Used = 20}}};
  // Differs from `a` only in one used figure, 21 against 20, so a comparison by provider and name
  // alone would give this row the wrong text.
  usage::ProviderQuota b = a;
  b.Limits[0].Used = 21;
  Overview ov;
  // The order matters: a repeat, a change, a row without a quota, then the first quota again, so
  // that text kept from an earlier row is tested against each kind of successor.
  for (const auto& q : std::vector<std::optional<usage::ProviderQuota>>{a, a, b, std::nullopt, a}) {
    Row& r = ov.sessions.emplace_back();
    usage::Usage u{.Model = "m", .Quota = q};
    if (q) u.Limits = usage::Limits{.Five = usage::Limit{.Used = q->Limits[0].Used}};
    // `OutOfLine` is built from an optional rvalue, hence the explicit wrapping of `u`.
    r.usage = std::optional<usage::Usage>(u);
  }
  auto doc = jsx::Decode(MarshalOverviewDoc(ov));
  ASSERT_TRUE(doc);
  const jsx::List* rows = jsx::Get(*doc, "sessions").AsList();
  ASSERT_TRUE(rows && rows->size() == ov.sessions.size());
  for (size_t i = 0; i < rows->size(); ++i)
    EXPECT_EQ(*jsx::Marshal(jsx::Get((*rows)[i], "usage")), *jsx::Marshal(usage::ToJSON(*ov.sessions[i].usage))) << i;
}

TEST(OverviewSamples, KeepTheNewestHundred) {
  Samples samples;
  for (int i = 0; i < 150; ++i) {
    auto ov = std::make_shared<Overview>();
    // `archived` serves only as a serial number for telling the samples apart.
    ov->archived = i;
    samples.Put(ov);
  }
  auto got = samples.Take();
  ASSERT_EQ(got.size(), 100u);
  // Of 0 to 149 the first fifty were dropped, so the list runs from 50 to 149.
  EXPECT_EQ(got.front()->archived, 50);
  EXPECT_EQ(got.back()->archived, 149);
  EXPECT_TRUE(samples.Take().empty());
  // The deadline is already reached, so neither call blocks. The 150 puts left a single pending
  // ping: the first call takes it and the second finds none. Taking the list did not clear it.
  EXPECT_TRUE(samples.WaitPing({}, std::chrono::steady_clock::now())) << "a put leaves one wake-up";
  EXPECT_FALSE(samples.WaitPing({}, std::chrono::steady_clock::now()));
}

TEST_F(OverviewTest, FrameIsCompactJSONWithHostMembersAndVersions) {
  auto fake = AddProvider("fake", "Fake Agent");
  AddSession("fake0000001", Of("fake", "/tmp"));
  Start();

  Answer a = Call("GET", "/api/sessions");
  ASSERT_EQ(a.status, 200);
  jsx::Value v = a.json();
  EXPECT_EQ(*jsx::Marshal(v), a.body) << "one compact line, members as written";
  EXPECT_EQ(a.body.find('\n'), std::string::npos);
  EXPECT_NE(jsx::Str(jsx::Path(v, {"host", "name"})), "");
  // Ties this test to a Linux host.
  EXPECT_EQ(jsx::Str(jsx::Path(v, {"host", "os"})), "linux");
  EXPECT_NE(jsx::Str(jsx::Path(v, {"host", "arch"})), "");
  EXPECT_EQ(jsx::Str(jsx::Get(v, "api")), "1");
  EXPECT_EQ(jsx::Str(jsx::Get(v, "version")), std::string(kVersion));
  EXPECT_EQ(jsx::Get(v, "relay"), jsx::Value(false));
  jsx::Value row = RowIn(v, "fake0000001");
  // A session without a process has an explicit null `pid`; the member is not left out.
  EXPECT_NE(a.body.find(R"("pid":null)"), std::string::npos);
  EXPECT_EQ(jsx::Str(jsx::Get(row, "project")), "tmp");

  // The same bytes keep the version and the wake-up; new bytes raise it.
  FrameRef f1 = state().cache.json.load();
  Invalidate(state());
  // Not forced, which is enough because the data were loaded just after the invalidation and are
  // fresh.
  FrameRef f2 = EncodeOverview(state(), LoadOverview(state(), false), false);
  EXPECT_EQ(f2->ver, f1->ver);
  // A rebuild with the same bytes must not wake those waiting on the frame; only a real change
  // closes the signal.
  EXPECT_FALSE(f1->changed->Closed());
  fake->SetStatus("fake0000001", "busy");
  // Both changes come before the single publish, so one new frame covers them and the version is
  // expected to rise by exactly one.
  fake->SetLive("fake0000001", true);
  PublishOverview(state());
  FrameRef f3 = state().cache.json.load();
  EXPECT_EQ(f3->ver, f1->ver + 1);
  EXPECT_TRUE(f1->changed->Closed());
  EXPECT_FALSE(f3->changed->Closed());
  EXPECT_EQ(jsx::Get(RowIn(Overview(), "fake0000001"), "live"), jsx::Value(true));
}

// The compressed frame is kept with the frame: every gzip reader of one
// version gets the same bytes, and a change never serves the old ones.
TEST_F(OverviewTest, GzippedFrameFollowsEveryChange) {
  auto fake = AddProvider("fake", "Fake Agent");
  for (int i = 0; i < 20; ++i) AddSession(fmt::format("fake{:07d}", i), Of("fake", "/tmp"));
  Start();
  // Returns the bytes as sent and the text they stand for; for a plain request the two are equal.
  auto get = [&](bool gzip) {
    localipc::Request req{.method = "GET", .target = "/api/sessions"};
    if (gzip) req.headers.push_back({"Accept-Encoding", "gzip"});
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
    EXPECT_TRUE(res);
    // An ASSERT can't be used in a lambda that returns a value, so a failed call is reported above
    // and yields an empty pair. Both returns must have the same pair type for the deduction to
    // work.
    if (!res) return std::pair<std::string, std::string>{};
    EXPECT_EQ(res->Get("Content-Encoding"), gzip ? "gzip" : "");
    // Sent with the plain answer too, since a cache in between must keep the two forms apart.
    EXPECT_EQ(res->Get("Vary"), "Accept-Encoding");
    return std::pair{res->body, gzip ? testing::Gunzip(res->body) : res->body};
  };
  auto [zipped1, plain1] = get(true);
  EXPECT_EQ(plain1, get(false).second);
  EXPECT_EQ(get(true).first, zipped1);
  EXPECT_EQ(*state().cache.json.load()->raw, plain1);
  EXPECT_EQ(FrameGzipOf(*state().cache.json.load()), zipped1);

  // The same bytes encoded again keep their compressed form.
  Invalidate(state());
  EncodeOverview(state(), LoadOverview(state(), false), false);
  EXPECT_EQ(get(true).second, plain1);

  // The changes add up, and `before` moves along with them, so each is compared with the frame
  // just before it. Going from "busy" to "wait" keeps the length, which would expose a compressed
  // form reused on the strength of its size.
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"row status", [&] { fake->SetStatus("fake0000003", "busy"); }},
      {"a status of the same length", [&] { fake->SetStatus("fake0000003", "wait"); }},
      {"a row going live", [&] { fake->SetLive("fake0000004", true); }},
  };
  std::string before = plain1;
  for (const Change& c : changes) {
    c.make();
    PublishOverview(state());
    auto [zipped, plain] = get(true);
    EXPECT_NE(plain, before) << c.name;
    EXPECT_EQ(plain, get(false).second) << c.name;
    EXPECT_EQ(plain, *state().cache.json.load()->raw) << c.name;
    before = plain;
  }
}

// Replies hold the frame they answer with instead of a copy of it: readers
// at once, gzipped and plain, while the overview is rebuilt over and over,
// each get one whole frame (which the old frame's release must not cut).
TEST_F(OverviewTest, SharedRepliesStayWholeWhileTheOverviewIsRebuilt) {
  auto fake = AddProvider("fake", "Fake Agent");
  constexpr size_t kRows = 300;
  for (size_t i = 0; i < kRows; ++i) AddSession(fmt::format("fake{:07d}", i), Of("fake", "/tmp"));
  Start();
  // Gives the watched row a known status before any reader starts; a first frame with some other
  // status would count as torn.
  fake->SetStatus("fake0000003", "idle");
  PublishOverview(state());
  std::atomic<bool> stop{false};
  std::atomic<int> rebuilt{0};
  std::thread rebuild([&] {
    for (int k = 0; !stop.load(); ++k) {
      // Alternating the status makes successive publishes differ in bytes, so the stored frame is
      // really replaced while readers hold the old one.
      fake->SetStatus("fake0000003", k % 2 ? "busy" : "idle");
      PublishOverview(state());
      rebuilt.fetch_add(1);
    }
  });
  constexpr int kReaders = 6, kEach = 20;
  // One slot per reader, never resized while they run, so each thread writes its own string
  // without a lock.
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    // `t` is captured by value because the loop moves on while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below.
    readers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Readers with even and odd numbers start with opposite forms and then alternate, so
        // gzipped and plain requests overlap.
        const bool gzip = (t + i) % 2 == 0;
        localipc::Request req{.method = "GET", .target = "/api/sessions"};
        if (gzip) req.headers.push_back({"Accept-Encoding", "gzip"});
        auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(20))});
        if (!res || res->status != 200) {
          // Faults are collected as text and checked after the joins. Leaving the test early with
          // a thread still joinable would end the whole process.
          faults[t] += "request failed; ";
          continue;
        }
        auto v = jsx::Decode(gzip ? testing::Gunzip(res->body) : res->body);
        if (!v) {
          faults[t] += "not JSON; ";
          continue;
        }
        size_t busy = 0, idle = 0;
        for (const jsx::Value& row : ListOf(*v, "sessions")) {
          if (jsx::Str(jsx::Get(row, "session")) != "fake0000003") continue;
          busy += jsx::Str(jsx::Get(row, "status")) == "busy";
          idle += jsx::Str(jsx::Get(row, "status")) == "idle";
        }
        // A whole frame has all 300 rows and shows the changing row once, either busy or idle, so
        // the two counts add up to 1. A lost row gives 0 and a repeated one 2.
        if (ListOf(*v, "sessions").size() != kRows || busy + idle != 1) faults[t] += "rows torn; ";
      }
    });
  }
  // The readers finish before the rebuilding is told to stop, so all of their 120 requests run
  // against a changing overview.
  for (std::thread& r : readers) r.join();
  stop = true;
  rebuild.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(faults[t], "") << "reader " << t;
  // Guards against an empty pass: with fewer than two publishes, no frame would have been replaced
  // during the reads.
  EXPECT_GT(rebuilt.load(), 1);
}

}  // namespace
}  // namespace vesk::server
