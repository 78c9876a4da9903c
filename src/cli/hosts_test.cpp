#include "cli/hosts.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cli/records.h"

namespace vesk::cli {
namespace {

Session live(std::string id, std::string title, std::string status = "idle") {
  return {.ID = std::move(id), .Title = std::move(title), .Live = true, .Status = std::move(status)};
}
Session closed(std::string id, std::string title) { return {.ID = std::move(id), .Title = std::move(title)}; }

TEST(Rows, Line) {
  Session s = live("0123456789abcdef", "修 bug", "busy");
  s.Agent = "agy";
  s.Folder = "/w";
  s.Branch = "main";
  s.ContextUsed = 84.9;
  EXPECT_EQ(row(s), "01234567  进行中  上下文 84%  Antigravity  /w  修 bug  main");
  SetRowColour(true);
  EXPECT_EQ(contextOf(s), "\x1b[33m上下文 84%\x1b[0m");
  s.ContextUsed = 85;
  EXPECT_EQ(contextOf(s), "\x1b[31m上下文 85%\x1b[0m");
  s.ContextUsed = 69.99;
  EXPECT_EQ(contextOf(s), "上下文 69%");
  SetRowColour(false);

  struct Case {
    Session s;
    std::string want;
  };
  Session stopped = live("s2", "t");
  stopped.Stopped = "boom";
  Session compacting = live("s3", "t", "busy");
  compacting.Compacting = true;
  Session remote = closed("s4", "t");
  remote.HostName = "B";
  remote.Agent = "workbuddy";
  const Case cases[] = {
      {live("s1", "t"), "s1  空闲\u3000  t"},
      {live("s1", "t", "waiting"), "s1  待确认  t"},
      {stopped, "s2  已中断  t"},
      {compacting, "s3  压缩中  t"},
      {remote, "s4  [B]  未打开  WorkBuddy  t"},
  };
  for (const Case& c : cases) EXPECT_EQ(row(c.s), c.want);
}

TEST(Rows, MatchAndPick) {
  const std::vector<Session> rows = {
      closed("AbCd1234", "alpha"), closed("abcd5678", "beta abcd"), live("ffff0000", "gamma"),
      closed("ffee1111", "gamma two"), closed("", "gamma ghost"), closed("xyz", "abcd1234 exact"),
  };
  struct Case {
    std::string query;
    std::string pick;  // the picked id, or the error
  };
  const Case cases[] = {
      {"abcd", "「abcd」对上了 2 个会话，请写得更具体：\nAbCd1234  未打开  alpha\nabcd5678  未打开  beta abcd"},
      {"ABCD1", "AbCd1234"},
      {"xyz", "xyz"},  // an exact id wins over titles
      {"bet", "abcd5678"},  // three characters only match titles
      {"Alp", "AbCd1234"},
      {"gamma", "ffff0000"},  // one live among several
      {"ghost", "没有找到会话「ghost」"},
      {"", "请写上会话：编号的前几位或会话名的一部分（vesk sessions 可以看到）"},
      {"a b", "没有找到会话「a b」"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = Pick(rows, c.query);
    EXPECT_EQ(p ? p->ID : p.error().message, c.pick);
  }
  EXPECT_TRUE(IsNoSession(Pick(rows, "ghost").error()));
  EXPECT_FALSE(IsNoSession(Pick(rows, "abcd").error()));

  std::vector<Session> many;
  for (int i = 0; i < 12; ++i) many.push_back(closed("id" + std::to_string(i), "same"));
  auto p = Pick(many, "same");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message.starts_with("「same」对上了 12 个会话"));
  EXPECT_EQ(std::ranges::count(p.error().message, '\n'), 10);
}

TEST(Hosts, Resolve) {
  const std::vector<Host> hosts = {
      {.ID = "H-one-1", .Slot = 1, .Name = "A"},      {.ID = "h-two-2", .Slot = 2, .Name = "B", .Me = true},
      {.ID = "x3", .Slot = 3, .Name = "Desk 3"},      {.ID = "y4", .Slot = 4, .Name = "3"},
      {.ID = "z5", .Slot = 5, .Name = "Laptop Desk"},
  };
  struct Case {
    std::string text;
    std::string want;  // the slot, or the error
  };
  const Case cases[] = {
      {"2", "2"},
      {" 2 ", "2"},
      {"b", "2"},
      {"B", "2"},
      {"3", "3"},  // a slot before a host named 3
      {"H-ONE-1", "1"},
      {"本机", "2"},
      {"ME", "2"},
      {"h-tw", "2"},  // id prefix
      {"lap", "5"},
      {"0", "没有找到主机「0」（运行 vesk hosts 查看主机列表）"},
      {"9", "没有找到主机「9」（运行 vesk hosts 查看主机列表）"},
      {"desk", "「desk」对上了 2 台主机，请写得更具体：\n 3  Desk 3\n 5  Laptop Desk"},
      {"  ", "--host 要写主机名或编号（vesk hosts 可以看到）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = ResolveHost(hosts, c.text);
    EXPECT_EQ(h ? std::to_string(h->Slot) : h.error().message, c.want);
  }
  // Without a host marked `me`, "me" falls through to the name rules.
  const std::vector<Host> nobody = {{.ID = "a1", .Slot = 1, .Name = "Home"}};
  auto me = ResolveHost(nobody, "me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Slot, 1);
}

TEST(Hosts, Paths) {
  EXPECT_EQ(HostPath(Host{.Slot = 3}, "/api/sessions"), "/h/3/api/sessions");
  EXPECT_EQ(HostPath(Host{.Slot = 3, .Me = true}, "/api/sessions"), "/api/sessions");
  EXPECT_EQ(HostPath(Host{}, "/api/sessions"), "/api/sessions");
  Target t{.Host = {.Slot = 2}, .Remote = true};
  EXPECT_EQ(t.api("/api/x"), "/h/2/api/x");
  t.Remote = false;
  EXPECT_EQ(t.api("/api/x"), "/api/x");
}

TEST(Hosts, SkippedLine) {
  const Host h{.Name = "B"};
  EXPECT_EQ(SkippedHostLine(h, errOffline()), "主机「B」离线，已跳过");
  EXPECT_EQ(SkippedHostLine(h, Error(Code::kTimeout, "本机服务在限定时间内没有回应")), "主机「B」离线，已跳过");
  EXPECT_EQ(SkippedHostLine(h, Error(Code::kUnknown, "接口不存在")), "主机「B」不可用（接口不存在），已跳过");
}

TEST(Hosts, CrossPick) {
  const Host b{.ID = "b", .Slot = 2, .Name = "B"};
  const Host c{.ID = "c", .Slot = 3, .Name = "C"};
  const Host d{.ID = "d", .Slot = 4, .Name = "D"};
  auto hs = [](Host h, std::vector<Session> rows) { return HostSessions{.Host = h, .Sessions = std::move(rows)}; };
  HostSessions down{.Host = d, .Err = errOffline()};

  auto one = PickCrossHost({hs(b, {closed("b1111111", "report")}), hs(c, {closed("c1", "x")}), down}, "report");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->Session.ID, "b1111111");
  EXPECT_EQ(one->Host, b);
  EXPECT_TRUE(one->Remote);

  auto two = PickCrossHost({hs(b, {closed("b1", "report")}), hs(c, {closed("c1", "report")})}, "report");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message,
            "「report」在多台主机上都找到了匹配会话，请加 --host 指定目标主机：\n  b1  [B]  未打开  report\n"
            "  c1  [C]  未打开  report");

  auto ambiguous = PickCrossHost({hs(b, {closed("b1", "report"), closed("b2", "report 2")})}, "report");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().message.starts_with("主机「B」上「report」对上了 2 个会话")) << ambiguous.error().message;

  auto offline = PickCrossHost({hs(b, {}), down, HostSessions{.Host = c, .Err = Error(Code::kUnknown, "x")}}, "q");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "没有找到会话「q」（主机「D、C」离线，未能查询）");
  EXPECT_FALSE(IsNoSession(offline.error()));

  auto none = PickCrossHost({hs(b, {})}, "q");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "没有找到会话「q」");
  EXPECT_TRUE(IsNoSession(none.error()));
}

TEST(Hosts, CrossSessionMessage) {
  const std::vector<Session> local = {live("caller-id-123", "  写文档  "), live("untitled-999", " ")};
  const Host me{.Slot = 1, .Name = " 书房 ", .Me = true};
  const Target here{.Session = live("other", "t")};
  const Target self{.Session = live("caller-id-123", "t")};
  const Target remote{.Session = live("far", "t"), .Host = {.Slot = 2, .Name = "B"}, .Remote = true};
  struct Case {
    std::string msg, caller;
    Target t;
    std::string want;
  };
  const Case cases[] = {
      {"hi", "", here, "hi"},
      {"hi", "caller-id-123", self, "hi"},
      {"/compact", "caller-id-123", here, "/compact"},
      {"!ls", "caller-id-123", remote, "!ls"},
      {"[来自 x]\nhi", "caller-id-123", here, "[来自 x]\nhi"},
      {"hi", "caller-id-123", here, "[来自 写文档]\nhi"},
      {"hi", "caller-id-123", remote, "[来自 书房 · 写文档]\nhi"},
      {"hi", "untitled-999", here, "[来自 untitled]\nhi"},
      {"hi", "stranger-0001", remote, "[来自 书房 · stranger]\nhi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg + " / " + c.caller);
    EXPECT_EQ(FormatCrossSessionMessage(c.msg, c.caller, local, me, c.t), c.want);
  }
  EXPECT_EQ(FormatCrossSessionMessage("hi", "caller-id-123", local, Host{}, remote), "[来自 写文档]\nhi");
}

TEST(Hosts, FanOutIsBounded) {
  std::atomic<int> running{0}, peak{0};
  std::vector<int> done(50, 0);
  FanOut(done.size(), [&](size_t i) {
    int now = ++running;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    done[i] = 1;
  });
  EXPECT_EQ(std::ranges::count(done, 1), 50);
  EXPECT_LE(peak.load(), static_cast<int>(kFanOut));
  EXPECT_GT(peak.load(), 1);
}

}  // namespace
}  // namespace vesk::cli
