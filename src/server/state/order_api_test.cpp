// The order and pin endpoints' error tables on a running service, and the
// rules that move a session to the front when it is created or used.
#include "server/state/order_api.h"

#include <gtest/gtest.h>

#include "server/state/overview.h"
#include "server/testing.h"
#include "sessions/order.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::ServiceTest;

constexpr double kHour = 3600 * 1000;
double Now() { return static_cast<double>(sessions::NowMillis()); }

std::string OrderBody(const std::vector<std::string>& ids) {
  jsx::List l;
  for (const auto& id : ids) l.emplace_back(id);
  return *jsx::Marshal(jsx::Obj({{"order", std::move(l)}}));
}

class OrderTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
  }
  // A session last used `hoursAgo` hours ago.
  void Used(const std::string& id, double hoursAgo, std::string parent = "") {
    double at = Now() - hoursAgo * kHour;
    AddSession(id, sessions::Entry{.parent = std::move(parent), .added = at, .agent = "fake"});
    ASSERT_TRUE(state().touched->SetAt(id, at));
  }
  std::vector<std::string> Order() { return state().order->Get(); }

  std::shared_ptr<fakes::FakeProvider> fake_;
};

TEST_F(OrderTest, OrderPostRefusesBadListsAndStoresNothing) {
  Start();
  ASSERT_EQ(Call("POST", "/api/sessions/order", OrderBody({"keep0001"})).status, 200);
  std::vector<std::string> ids2000, ids2001;
  for (int i = 0; i < 2001; ++i) (i < 2000 ? ids2000 : ids2001).push_back(fmt::format("id{:06d}", i));
  ids2001.insert(ids2001.begin(), ids2000.begin(), ids2000.end());
  struct Case {
    std::string name, body, error;
  };
  std::vector<Case> cases = {
      {"no list", R"({"order":"a,b"})", "排序列表格式不正确"},
      {"missing", R"({})", "排序列表格式不正确"},
      {"too long", OrderBody(ids2001), "排序列表不能超过 2000 项"},
      {"a number", R"({"order":["a",5]})", "排序列表必须为会话编号字符串"},
      {"blank", R"({"order":["a","  "]})", "排序列表包含无效的会话编号"},
      {"129 bytes", OrderBody({"a", std::string(129, 'x')}), "排序列表包含无效的会话编号"},
      {"control byte", OrderBody({"a\x01" "b"}), "排序列表包含无效的会话编号"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/sessions/order", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_EQ(Order(), std::vector<std::string>{"keep0001"}) << c.name;
  }
  Answer ok = Call("POST", "/api/sessions/order", OrderBody(ids2000));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsx::Get(ok.json(), "ok"), jsx::Value(true));
  EXPECT_EQ(jsx::Get(ok.json(), "order").AsList()->size(), 2000u);
  EXPECT_EQ(jsx::Num(jsx::Get(ok.json(), "orderAt")), static_cast<double>(state().order->Snapshot().stamp));
  EXPECT_EQ(jsx::Get(Overview(), "order").AsList()->size(), 2000u) << "the overview is published at once";
}

TEST_F(OrderTest, PinRefusals) {
  Used("parent00001", 1);
  Used("child000001", 1, "parent00001");
  AddSession("gonechild01", sessions::Entry{.parent = "parent00001", .added = 1, .agent = "nobody"});
  AddSession("archived001", sessions::Entry{.added = 1, .archived = 5, .agent = "fake"});
  Start();
  struct Case {
    std::string name, id, body;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no value", "parent00001", "{}", 400, "请提供置顶状态"},
      {"not a truth value", "parent00001", R"({"pinned":"yes"})", 400, "请提供置顶状态"},
      {"archived", "archived001", R"({"pinned":true})", 409, "已归档的会话不能置顶"},
      {"child row", "child000001", R"({"pinned":true})", 409, "子会话不支持置顶"},
      {"child without a row", "gonechild01", R"({"pinned":true})", 409, "子会话不支持置顶"},
      {"unknown", "unknown0001", R"({"pinned":true})", 404, "会话不存在"},
      {"bad id", "a%2Fb", R"({"pinned":true})", 404, "会话不存在"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/sessions/" + c.id + "/pin", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  EXPECT_TRUE(state().order->PinsSnapshot().ids.empty());
}

TEST_F(OrderTest, PinningMovesOnlyWhenNewlyPinned) {
  Used("aaaa00001", 1);
  Used("bbbb00001", 2);
  Used("cccc00001", 3);
  Used("old000001", 100);  // outside the active block
  Start();
  Answer a = Call("POST", "/api/sessions/cccc00001/pin", R"({"pinned":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsx::Get(a.json(), "pinned"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "pins")), "cccc00001");
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "order")), "cccc00001,aaaa00001,bbbb00001");
  EXPECT_GT(jsx::Num(jsx::Get(a.json(), "pinsAt")), 0);

  ASSERT_TRUE(state().order->Prepend("aaaa00001"));
  EXPECT_EQ(Call("POST", "/api/sessions/cccc00001/pin", R"({"pinned":true})").status, 200);
  EXPECT_EQ(Order(), (std::vector<std::string>{"aaaa00001", "cccc00001", "bbbb00001"})) << "already pinned";
  Answer un = Call("POST", "/api/sessions/cccc00001/pin", R"({"pinned":false})");
  EXPECT_EQ(jsx::Str(jsx::Get(un.json(), "pins")), "");
  EXPECT_EQ(Order(), (std::vector<std::string>{"aaaa00001", "cccc00001", "bbbb00001"})) << "unpinning never moves";
}

TEST_F(OrderTest, TouchesMoveSessionsFromOutsideTheActiveBlockOnly) {
  Used("aaaa00001", 1);
  Used("bbbb00001", 2);
  Used("old000001", 73);
  Used("parent00001", 80);
  Used("child000001", 80, "parent00001");
  Start();
  PublishOverview(state());

  RecordTouch(state(), "bbbb00001");
  EXPECT_EQ(Order(), (std::vector<std::string>{"aaaa00001", "bbbb00001"}))
      << "the active block is listed first; a session inside it keeps its place";
  EXPECT_GT(state().touched->Get("bbbb00001"), Now() - 60000);

  RecordTouch(state(), "old000001");
  EXPECT_EQ(Order(), (std::vector<std::string>{"old000001", "aaaa00001", "bbbb00001"}));

  RecordTouch(state(), "child000001");
  std::vector<std::string> order = Order();
  EXPECT_EQ(order.front(), "parent00001") << "a child's touch moves its parent";
  EXPECT_EQ(std::count(order.begin(), order.end(), "child000001"), 0);
}

TEST_F(OrderTest, NewTopGoesFirstAndTheOthersKeepTheirOrder) {
  Used("aaaa00001", 1);
  Used("bbbb00001", 2);
  Used("cccc00001", 3);
  Start();
  ASSERT_TRUE(state().order->Set({"bbbb00001", "aaaa00001"}).status);
  PublishOverview(state());
  RecordNewTop(state(), "new0000001");
  EXPECT_EQ(Order(), (std::vector<std::string>{"new0000001", "bbbb00001", "aaaa00001", "cccc00001"}));
}

TEST(ActiveBlock, WhatCountsAsActive) {
  const double now = 1000 * kHour;
  auto row = [&](std::string id, double hoursAgo) {
    Row r{.key = id, .session = id};
    r.touched = r.at = now - hoursAgo * kHour;
    return r;
  };
  Overview ov;
  ov.groups = {groups::Group{.name = "work"}};
  ov.sessions = {row("recent", 1), row("stale", 100), row("grouped", 100), row("unread", 100),
                 row("waiting", 100), row("trusted", 100), row("kidbusy", 100), row("kid", 1)};
  ov.sessions[2].group = "work";
  ov.sessions[3].unread = true;
  ov.sessions[4].live = true;
  ov.sessions[4].status = "waiting";
  ov.trust = {TrustRow{.parent = "trusted"}};
  ov.sessions[7].parent = "kidbusy";
  ov.sessions[7].live = true;
  ov.sessions[7].status = "busy";
  ActiveGroups g = SnapshotGroups(&ov, now);
  std::string active;
  for (const ActiveGroupInfo& a : g.list) active += fmt::format("{}={} ", a.id, a.inActive ? 1 : 0);
  EXPECT_EQ(active, "recent=1 stale=0 grouped=1 unread=1 waiting=1 trusted=1 kidbusy=1 ");
  EXPECT_EQ(g.keyOf.at("kid"), "kidbusy");
  EXPECT_EQ(OrderedActiveIDs(g.list, "unread", {"grouped", "kidbusy"}),
            (std::vector<std::string>{"grouped", "kidbusy", "recent", "waiting", "trusted"}));
}

}  // namespace
}  // namespace vesk::server
