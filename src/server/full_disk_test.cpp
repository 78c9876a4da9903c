// The service on a data home that fills up: every write route answers an
// error while the disk is full and keeps the old value (in memory and on
// disk), and the same request sent once space is back writes; a torn
// record never swallows the next one; what killed writers left behind goes
// at the next start.
#include <fcntl.h>
#include <sys/file.h>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "server/pairing_testing.h"
#include "browser/pool.h"
#include "power/manager.h"
#include "server/state/profile.h"
#include "voice/service.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Body;
using testing::Wire;

class FullDiskTest : public testing::PairingService {
 public:
  FullDiskTest() { relay_ = false; }

  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(work_);
    disk_.emplace(home_, size_t{4} << 20);
    ASSERT_TRUE(disk_->ok()) << disk_->error();
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    ASSERT_NO_FATAL_FAILURE(Begin());
  }
  void Begin() {
    AddProvider("claude", "Claude Code");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // A new service over the same data home (the pairing codes are gone).
  void Restart() {
    ASSERT_NO_FATAL_FAILURE(Rebuild([] {}));
    ASSERT_NO_FATAL_FAILURE(Begin());
    code_.clear();
  }

  Server::State& State() { return state(); }
  const std::string& Home() const { return home_; }
  std::string Listed(const std::string& id) {
    AddSession(id, {.title = "t-" + id, .workspace = work_, .added = static_cast<double>(sessions::NowMillis() + ++added_),
                    .agent = "claude"});
    return id;
  }
  Wire Post(std::string_view target, std::string_view body = "{}") { return Admin("POST", target, body); }
  // A pairing of `phone_` with this run's code, made when there is none.
  Wire PairPhone() {
    if (code_.empty()) code_ = LocalCode();
    auto body = jsx::Marshal(jsx::Value(jsx::Obj({{"key", phone_.Jwk()}, {"code", code_}, {"name", "手机"}})));
    return testing::SendWire(Port(false), false, "POST", "/pair", {}, *body);
  }
  // The phone's cookie at the loopback entry.
  Wire AsPhone(std::string_view method, std::string_view target) {
    return testing::SendWire(Port(false), false, method, target, {CookieHeader(login_)}, method == "POST" ? "{}" : "");
  }
  void KeepLogin(const Wire& paired) { login_ = TokenOf(paired); }
  std::string ShellFile(std::string_view id) { return home_ + "/shell/" + std::string(id) + ".jsonl"; }

  const std::string work_ = tmp_.Path("work");
  std::optional<testkit::SmallDisk> disk_;
  testing::TestDevice phone_;
  std::string code_;  // the pairing code of this run
  std::string login_;  // the phone's login cookie
  int added_ = 0;
};

// A route that writes a store: what it needs first, the request, its
// refusal on a full disk (507, naming the cause) and the stored value it
// changes, as text.
struct WriteRoute {
  std::string name;
  std::function<void(FullDiskTest&)> prepare;
  std::function<Wire(FullDiskTest&)> ask;
  std::string error;  // the start of the refusal's text
  std::function<std::string(FullDiskTest&)> stored;
  // Bytes left free for the first request (0: none), so that one write of
  // several can go through and the ones after it fail.
  size_t leave = 0;
};

std::ostream& operator<<(std::ostream& os, const WriteRoute& r) { return os << r.name; }

class WriteRouteTest : public FullDiskTest, public ::testing::WithParamInterface<WriteRoute> {};

constexpr std::string_view kA = "diskfull0001", kB = "diskfull0002";

std::vector<WriteRoute> Routes() {
  auto target = [](std::string_view action) { return fmt::format("/api/sessions/{}/{}", kA, action); };
  auto entry = [](FullDiskTest& t) { return t.State().list->Get(kA).value(); };
  auto st = [](FullDiskTest& t) -> Server::State& { return t.State(); };
  auto two = [](FullDiskTest& t) {
    t.Listed(std::string(kA));
    t.Listed(std::string(kB));
  };
  auto one = [](FullDiskTest& t) { t.Listed(std::string(kA)); };
  // A category whose sessions need more than a page of the list: its
  // groups.json fits in the one page left, the list after it does not.
  auto filed = [](FullDiskTest& t) {
    ASSERT_TRUE(t.State().groups->Add("工作", false, {}, -1));
    for (int i = 0; i < 12; ++i) t.Listed(fmt::format("diskcate{:04d}", i));
    ASSERT_TRUE(t.State().list->Update([](sessions::Entries& m) {
      for (auto& [id, e] : m) {
        e.group = "工作";
        e.title = std::string(400, 't');
      }
      return true;
    }));
    ASSERT_GT(fs::file_size(t.State().list->file()), 4096u);
  };
  // The categories with their stamp, in memory and in the file.
  auto categories = [](FullDiskTest& t) {
    groups::GroupsSnapshot snap = t.State().groups->Snapshot();
    std::vector<std::string> names;
    for (const groups::Group& g : snap.items) names.push_back(g.name);
    const jsx::Value file = jsx::Decode(testkit::ReadAll(t.State().groups->file())).value_or(jsx::Value());
    return fmt::format("{} at {} file {}", names, snap.stamp, jsx::Str(jsx::Get(file, "updatedAt")));
  };
  return {
      {"SeenStamp", one, [=](FullDiskTest& t) { return t.Post(target("seen")); }, "无法保存已读状态：",
       [=](FullDiskTest& t) { return std::to_string(st(t).seen->Get(kA) > 0); }},
      {"SessionMove", two, [=](FullDiskTest& t) { return t.Post(target("move"), Body({{"parent", kB}})); },
       "会话列表保存失败：", [=](FullDiskTest& t) { return entry(t).parent; }},
      {"SessionRename", one, [=](FullDiskTest& t) { return t.Post(target("rename"), Body({{"title", "新标题"}})); },
       "无法保存会话名：", [=](FullDiskTest& t) { return entry(t).title; }},
      {"SessionArchive", one, [=](FullDiskTest& t) { return t.Post(target("archive")); },
       "无法保存归档状态，请重试", [=](FullDiskTest& t) { return std::to_string(entry(t).archived > 0); }},
      {"SessionPin", one, [=](FullDiskTest& t) { return t.Post(target("pin"), R"({"pinned":true})"); },
       "无法保存置顶状态：", [=](FullDiskTest& t) { return std::to_string(st(t).order->IsPinned(kA)); }},
      {"SessionOrder", two,
       [=](FullDiskTest& t) {
         return t.Post("/api/sessions/order", Body({{"order", jsx::List{jsx::Value(kB), jsx::Value(kA)}}}));
       },
       "无法保存会话顺序：", [=](FullDiskTest& t) { return fmt::format("{}", st(t).order->Get()); }},
      {"SessionCategory",
       [=](FullDiskTest& t) {
         t.Listed(std::string(kA));
         ASSERT_TRUE(st(t).groups->Add("工作", false, {}, -1));
       },
       [=](FullDiskTest& t) { return t.Post(target("group"), Body({{"group", "工作"}})); }, "无法保存会话分类：",
       [=](FullDiskTest& t) { return entry(t).group; }},
      // The category routes give a store's failure its text.
      {"CategoryAdd", nullptr, [](FullDiskTest& t) { return t.Post("/api/groups", Body({{"name", "工作"}})); },
       "write ", [=](FullDiskTest& t) { return std::to_string(st(t).groups->Has("工作")); }},
      // Taken back when the list cannot follow, with the stamp it had.
      {"CategoryRename", filed,
       [](FullDiskTest& t) { return t.Post("/api/groups/rename", Body({{"from", "工作"}, {"to", "生活"}})); },
       "无法保存会话分类：", categories, 4096},
      {"CategoryDelete", filed, [](FullDiskTest& t) { return t.Post("/api/groups/delete", Body({{"name", "工作"}})); },
       "无法保存会话分类：", categories, 4096},
      {"AgentToggle", nullptr,
       [](FullDiskTest& t) { return t.Post("/api/agents/toggle", Body({{"agent", "claude"}, {"enabled", false}})); },
       "无法保存接入状态：", [=](FullDiskTest& t) { return fmt::format("{}", st(t).disabledAgents.list()); }},
      {"Profile", nullptr, [](FullDiskTest& t) { return t.Post("/api/profile", Body({{"name", "小明"}})); },
       "write ", [=](FullDiskTest& t) { return st(t).profile->Profile().name; }},
      {"GrantedFolder", nullptr,
       [](FullDiskTest& t) { return t.Post("/api/files/authorized/add", Body({{"path", t.work_}})); },
       "保存授权目录失败", [=](FullDiskTest& t) { return std::to_string(st(t).fileService->ListAuthorized().size()); }},
      {"HostRename", nullptr,
       [=](FullDiskTest& t) {
         return t.Post("/api/host/rename", Body({{"id", st(t).hostGroup->ID()}, {"name", "书房"}}));
       },
       "无法保存主机组", [=](FullDiskTest& t) { return st(t).hostGroup->Me().name; }},
      {"DevicePair", nullptr, [](FullDiskTest& t) { return t.PairPhone(); }, "保存设备列表失败：",
       [=](FullDiskTest& t) { return std::to_string(st(t).paired->List().size()); }},
      {"DeviceRename", [](FullDiskTest& t) { ASSERT_EQ(t.PairPhone().status, 200); },
       [=](FullDiskTest& t) {
         return t.Post("/api/device/rename", Body({{"id", st(t).paired->List().at(0).id}, {"name", "平板"}}));
       },
       "保存设备列表失败：", [=](FullDiskTest& t) { return st(t).paired->List().at(0).name; }},
      {"DeviceRemove", [](FullDiskTest& t) { ASSERT_EQ(t.PairPhone().status, 200); },
       [=](FullDiskTest& t) {
         const auto listed = st(t).paired->List();
         return t.Post("/api/device/remove", Body({{"id", listed.empty() ? "" : listed.at(0).id}}));
       },
       "保存设备列表失败：", [=](FullDiskTest& t) { return std::to_string(st(t).paired->List().size()); }},
      {"VoiceSettings", nullptr, [](FullDiskTest& t) { return t.Post("/api/voice/config", R"({"autoSend":true})"); },
       "保存语音配置失败：", [=](FullDiskTest& t) { return std::to_string(st(t).speech->Settings().autoSend); }},
      // The first key, with one page left: what can fail fails before the
      // key changes, so the old one stays in force.
      {"VoiceKey",
       [](FullDiskTest& t) {
         ASSERT_EQ(t.Post("/api/voice/config", R"({"autoSend":true})").status, 200);
         ASSERT_FALSE(fs::exists(t.Home() + "/vault.key"));
       },
       [](FullDiskTest& t) { return t.Post("/api/voice/config", R"({"apiKey":"sk-first-key"})"); },
       "保存语音配置失败：", [=](FullDiskTest& t) { return st(t).speech->Settings().apiKey; }, 4096},
      {"BrowserProfile", nullptr,
       [](FullDiskTest& t) { return t.Post("/api/browser/profiles", Body({{"name", "工作"}})); }, "保存账号列表失败：",
       [=](FullDiskTest& t) { return std::to_string(st(t).browserPool->List(false).profiles.size()); }},
      {"BrowserMode", nullptr, [](FullDiskTest& t) { return t.Post("/api/browser/config", Body({{"mode", "cdp"}})); },
       "browser.json 写入失败：", [=](FullDiskTest& t) { return st(t).browser->Status().preferredMode; }},
      {"SessionDelete", one, [=](FullDiskTest& t) { return t.Post(target("delete")); }, "无法更新会话列表，请重试：",
       [=](FullDiskTest& t) { return std::to_string(st(t).list->Has(kA)); }},
      // A logout that cannot be saved would end the login only until the
      // next start.
      {"Logout",
       [](FullDiskTest& t) {
         Wire paired = t.PairPhone();
         ASSERT_EQ(paired.status, 200) << paired.body;
         t.KeepLogin(paired);
         ASSERT_FALSE(t.login_.empty());
       },
       [](FullDiskTest& t) { return t.AsPhone("POST", "/auth/logout"); }, "保存设备列表失败：",
       [](FullDiskTest& t) { return std::to_string(t.AsPhone("GET", "/api/sessions").status); }},
      {"ShellCommand", one, [=](FullDiskTest& t) { return t.Post(target("send"), Body({{"text", "!echo hi"}})); },
       "保存终端命令记录失败：",
       [=](FullDiskTest& t) { return std::to_string(st(t).shells->List(kA).size()); }},
  };
}

// The first request meets a full disk and must leave the old value, also
// after a restart; the second meets one too, and once space is back the
// same request writes without a restart in between (a change left in
// memory would make it "no change" and answer without writing).
TEST_P(WriteRouteTest, FullDiskAnswersAnErrorAndTheSameRequestWritesLater) {
  const WriteRoute& r = GetParam();
  if (r.prepare) { ASSERT_NO_FATAL_FAILURE(r.prepare(*this)); }
  const std::string old = r.stored(*this);

  disk_->Fill(r.leave);
  Wire refused = r.ask(*this);
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_THAT(refused.error(), StartsWith(r.error));
  EXPECT_THAT(refused.error(), HasSubstr(std::strerror(ENOSPC)));
  EXPECT_EQ(r.stored(*this), old) << "undone in memory";
  disk_->Free();
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(r.stored(*this), old) << "nothing of it on disk";

  disk_->Fill();
  refused = r.ask(*this);
  EXPECT_EQ(refused.status, 507) << refused.body;
  disk_->Free();
  Wire again = r.ask(*this);
  EXPECT_EQ(again.status, 200) << again.body;
  const std::string now = r.stored(*this);
  EXPECT_NE(now, old);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(r.stored(*this), now) << "on disk";
}

INSTANTIATE_TEST_SUITE_P(Stores, WriteRouteTest, ::testing::ValuesIn(Routes()),
                         [](const ::testing::TestParamInfo<WriteRoute>& info) { return info.param.name; });

TEST_F(FullDiskTest, ATornShellRecordIsCutBackAndNeverSwallowsTheNext) {
  const std::string id = Listed("diskfull0003");
  const std::string send = fmt::format("/api/sessions/{}/send", id);
  ASSERT_EQ(Post(send, Body({{"text", "!echo one"}})).status, 200);
  const std::string before = testkit::ReadAll(ShellFile(id));

  // Room for part of the record only.
  disk_->Fill(4096);
  Wire big = Post(send, Body({{"text", "!head -c 20000 /dev/zero | tr '\\0' x"}}));
  EXPECT_EQ(big.status, 507) << big.body;
  EXPECT_THAT(big.error(), StartsWith("保存终端命令记录失败："));
  EXPECT_EQ(testkit::ReadAll(ShellFile(id)), before) << "no part of it stays";
  disk_->Free();
  ASSERT_EQ(Post(send, Body({{"text", "!echo three"}})).status, 200);

  // A record a crash tore (no line feed at its end) is left as it is; the
  // next one starts a line of its own.
  testkit::WriteAll(ShellFile(id), testkit::ReadAll(ShellFile(id)) + R"({"seq":9,"cmd":"ec)");
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_EQ(Post(send, Body({{"text", "!echo four"}})).status, 200);
  ASSERT_NO_FATAL_FAILURE(Restart());
  std::vector<std::string> cmds;
  for (const ShellRecord& r : state().shells->List(id)) cmds.push_back(r.Cmd);
  EXPECT_THAT(cmds, ElementsAre("echo one", "echo three", "echo four"));
}

// A category change that needs the sessions list too is taken back when the
// list cannot be saved, so the request can be sent again as it was.
TEST_F(FullDiskTest, ACategoryChangeWhoseSessionsCannotBeSavedIsTakenBack) {
  const std::string id = Listed("diskfull0004");
  ASSERT_EQ(Post("/api/groups", Body({{"name", "旧类"}})).status, 200);
  ASSERT_EQ(Post(fmt::format("/api/sessions/{}/group", id), Body({{"group", "旧类"}})).status, 200);
  // The list is loaded; a folder in its file's place refuses every save.
  const std::string list = state().list->file();
  fs::remove(list);
  fs::create_directories(list + "/busy");
  auto names = [&] {
    std::vector<std::string> out;
    for (const groups::Group& g : state().groups->Snapshot().items) out.push_back(g.name);
    return out;
  };
  struct Case {
    std::string name, target, body;
  } cases[] = {
      {"add with sessions", "/api/groups", Body({{"name", "新类"}, {"sessions", jsx::List{jsx::Value(id)}}})},
      {"rename", "/api/groups/rename", Body({{"from", "旧类"}, {"to", "新类"}})},
      {"delete", "/api/groups/delete", Body({{"name", "旧类"}})},
      {"a new category for a session", fmt::format("/api/sessions/{}/group", id), Body({{"group", "新类"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Post(c.target, c.body);
    EXPECT_EQ(w.status, 500) << w.body;
    EXPECT_THAT(w.error(), StartsWith("无法保存会话分类："));
    EXPECT_THAT(names(), ElementsAre("旧类"));
    EXPECT_EQ(state().list->Get(id)->group, "旧类");
  }
  fs::remove_all(list);
  ASSERT_EQ(Post("/api/groups/rename", Body({{"from", "旧类"}, {"to", "新类"}})).status, 200);
  EXPECT_EQ(state().list->Get(id)->group, "新类");
}

// Power settings that cannot be saved are not taken up: the refusal names
// the full disk and the host goes on as it was.
TEST_F(FullDiskTest, PowerSettingsOnAFullDisk) {
  const std::string before = *jsx::Marshal(jsx::Value(state().power->Status().ToJSON()));
  disk_->Fill();
  Wire refused = Post("/api/power/config", R"({"mode":"auto","idleMinutes":30})");
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_THAT(refused.error(), StartsWith("无法保存电源设置："));
  EXPECT_THAT(refused.error(), HasSubstr(std::strerror(ENOSPC)));
  EXPECT_EQ(*jsx::Marshal(jsx::Value(state().power->Status().ToJSON())), before);
  disk_->Free();
  EXPECT_EQ(Post("/api/power/config", R"({"mode":"auto","idleMinutes":30})").status, 200);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(state().power->Status().IdleMinutes, 30);
}

TEST_F(FullDiskTest, APairingThatCannotBeSavedKeepsItsCode) {
  disk_->Fill();
  Wire refused = PairPhone();
  EXPECT_EQ(refused.status, 507) << refused.body;
  disk_->Free();
  Wire paired = PairPhone();  // the same code
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(state().paired->List().size(), 1u);
  EXPECT_EQ(PairPhone().status, 410) << "spent once it paired";
}

TEST_F(FullDiskTest, AStartRemovesWhatKilledWritersLeftButNotWhatAWriterHolds) {
  for (const char* name : {".seen.json.1234567", ".group.json.9", "shell/.x.jsonl.42", "uploads/.tmp/0a1b2c3d.part",
                           "uploads/.tmp/0a1b2c3d.data", ".keep.json.held"})
    tmp_.Write("home/" + std::string(name), "partial");
  // A writer of another process in the middle of its write.
  tmp_.Write("home/.statusline.json.77", "{");
  int held = ::open((home_ + "/.statusline.json.77").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_NO_FATAL_FAILURE(Restart());
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with(".") && name != ".filler") left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre(".keep.json.held", ".statusline.json.77"));
  ::close(held);
}

}  // namespace
}  // namespace vesk::server
