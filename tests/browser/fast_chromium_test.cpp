// Goal runs on Debian's chromium (headless) against the loopback fixture
// site, with a scripted fast model: the instant table on a real page (edge
// scrolls, back without history, reload), the loop's guards (an alert, a
// password field, a pay button), actions running while the model still
// writes, and the working tab kept when the user switches tabs.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/fastloop.h"
#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "support/automation_site.h"
#include "support/scripted_fast.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Ctx within(std::chrono::seconds d = 60s) { return vesk::Ctx::Background().WithTimeout(d); }

using scriptedBackend = testsupport::ScriptedFastBackend;

class FastChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
    m = Manager::New({.home = home.path()});
    auto out = m->Connect(within(), {});
    ASSERT_TRUE(out) << (out.error ? out.error->message : "");
  }
  void TearDown() override {
    site.release();
    if (m) m->Close();
  }
  void go(std::string_view path, std::string_view tab = "") {
    auto nav = m->NavigateTab(within(), tab, "goto", site.url(path));
    ASSERT_TRUE(nav) << nav.error().message;
  }
  // A value the active tab's page computes.
  double eval(std::string_view expression) {
    auto a = internals(*m).requireActive();
    if (!a) return -1;
    auto raw = a->client->Call(within(), a->session, "Runtime.evaluate",
                               jsx::Obj({{"expression", expression}, {"returnByValue", true}}));
    if (!raw) return -1;
    auto v = jsx::Decode(*raw);
    return v ? jsx::Num(jsx::Path(*v, {"result", "value"})) : -1;
  }
  std::string urlOf(std::string_view targetID) {
    for (const auto& t : m->Status().tabs)
      if (t.id == targetID) return t.url;
    return "";
  }
  browserapi::DoResult run(const DoRequest& req) {
    auto out = m->Do(within(), req);
    EXPECT_TRUE(out) << out.error().message;
    return out.value_or(browserapi::DoResult{});
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  testsupport::AutomationSite site;
  std::shared_ptr<Manager> m;
};

TEST_F(FastChromium, InstantGoalsWithoutAFastModel) {
  // A back without history changes nothing and still reports done.
  auto back = run({.Goal = "后退"});
  EXPECT_EQ(back.status, "done");
  EXPECT_EQ(back.summary, "已后退到上一页");
  EXPECT_TRUE(back.usedInstant);
  ASSERT_EQ(back.steps.size(), 1u);
  EXPECT_EQ(back.steps[0].step, 1);
  EXPECT_TRUE(back.steps[0].ok);

  ASSERT_NO_FATAL_FAILURE(go("/tall"));
  auto bottom = run({.Goal = "滚动到底部。"});
  EXPECT_EQ(bottom.status, "done") << bottom.summary;
  EXPECT_EQ(bottom.summary, "已滚动到页面底部");
  EXPECT_EQ(bottom.targetId, m->Status().activeTargetId);
  EXPECT_GT(eval("window.scrollY"), 10000);
  auto top = run({.Goal = "回到顶部"});
  EXPECT_EQ(top.status, "done");
  EXPECT_EQ(eval("window.scrollY"), 0);

  ASSERT_NO_FATAL_FAILURE(go("/p1"));
  ASSERT_NO_FATAL_FAILURE(go("/p2"));
  auto prev = run({.Goal = "返回上一页"});
  EXPECT_EQ(prev.status, "done");
  EXPECT_EQ(urlOf(m->Status().activeTargetId), site.url("/p1"));
  auto fwd = run({.Goal = "前进"});
  EXPECT_EQ(fwd.status, "done");
  EXPECT_EQ(urlOf(m->Status().activeTargetId), site.url("/p2"));
  auto reload = run({.Goal = "刷新"});
  EXPECT_EQ(reload.status, "done");
  // A reload returns once the browser took it: this page never finishes
  // loading, and the tab command would wait for it.
  ASSERT_NO_FATAL_FAILURE(go("/interactive"));
  const auto started = std::chrono::steady_clock::now();
  auto quick = run({.Goal = "reload"});
  EXPECT_EQ(quick.status, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto open = run({.Goal = "打开 " + site.url("/p3")});
  EXPECT_EQ(open.status, "done");
  EXPECT_EQ(urlOf(m->Status().activeTargetId), site.url("/p3"));

  // Anything else needs the fast model.
  auto other = run({.Goal = "把第一页的标题告诉我"});
  EXPECT_EQ(other.status, "need_config");
}

TEST_F(FastChromium, GuardsStopBeforeTheModel) {
  auto b = std::make_shared<scriptedBackend>();
  m->SetFastBackend(b);

  ASSERT_NO_FATAL_FAILURE(go("/alert"));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (internals(*m).currentDialogForTarget(m->Status().activeTargetId)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }());
  auto alert = run({.Goal = "看看页面写了什么"});
  EXPECT_EQ(alert.status, "need_human");
  EXPECT_EQ(alert.summary,
            "页面弹出原生对话框（alert：你好），已暂停自动操作，请在 Vesk 远程浏览器中亲自处理后再继续");
  EXPECT_TRUE(b->prompts.empty());
  ASSERT_TRUE(m->DialogTab(within(), "", "accept", ""));

  ASSERT_NO_FATAL_FAILURE(go("/form"));  // it has a password field
  auto login = run({.Goal = "填写表单"});
  EXPECT_EQ(login.status, "need_human");
  EXPECT_TRUE(login.needsHuman);
  EXPECT_EQ(login.humanReason, login.summary);
  EXPECT_THAT(login.summary, HasSubstr("密码输入框"));
  EXPECT_TRUE(b->prompts.empty());

  ASSERT_NO_FATAL_FAILURE(go("/p1"));
  eval("document.body.innerHTML = '<button id=pay onclick=\"document.title=\\'paid\\'\">确认支付</button>', 1");
  b->turns = {{"click 1"}};
  auto pay = run({.Goal = "完成付款"});
  EXPECT_EQ(pay.status, "need_human");
  EXPECT_EQ(pay.summary, "即将触发支付/资金类高危操作「确认支付」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认");
  EXPECT_TRUE(pay.steps.empty());
  EXPECT_EQ(b->prompts.size(), 1u);
  EXPECT_THAT(b->prompts[0], HasSubstr("[1] <button> \"确认支付\""));
}

TEST_F(FastChromium, ActionsRunWhileTheModelWritesOnTheFirstTab) {
  ASSERT_NO_FATAL_FAILURE(go("/p1"));
  const std::string first = m->Status().activeTargetId;
  auto b = std::make_shared<scriptedBackend>();
  m->SetFastBackend(b);
  b->pause = 2s;
  b->turns = {{"goto " + site.url("/p2"), "scroll-bottom"}, {"done 到第二页了"}};
  std::string urlBeforeSecondLine, other;
  b->beforeLine = [&](size_t turn, size_t line) {
    if (turn != 0) return;
    if (line == 0) {
      // The user opens and switches to another tab while the run goes on.
      auto opened = m->NewTabWithOptions(within(), "", false);
      other = m->Status().activeTargetId;
    } else if (line == 1) {
      urlBeforeSecondLine = urlOf(first);
    }
  };
  auto out = run({.Goal = "去第二页"});
  EXPECT_EQ(out.status, "done") << out.summary;
  EXPECT_EQ(out.summary, "到第二页了");
  EXPECT_EQ(urlBeforeSecondLine, site.url("/p2"));  // the goto ran before the second line came
  EXPECT_NE(other, first);
  EXPECT_EQ(out.targetId, first);
  EXPECT_EQ(urlOf(first), site.url("/p2"));
  EXPECT_NE(urlOf(other), site.url("/p2"));
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_TRUE(out.steps[0].ok) << out.steps[0].error;
  EXPECT_EQ(out.steps[1].action, "scroll-bottom");
  EXPECT_TRUE(out.steps[1].ok) << out.steps[1].error;
  EXPECT_GT(out.snapMs, 0);
  EXPECT_GE(out.modelMs, 2000);
  EXPECT_GT(out.execMs, 0);
  EXPECT_EQ(out.fullSnapSteps, 2);  // the second prompt follows a move to another page
  EXPECT_EQ(out.title, "二");
  EXPECT_THAT(out.finalSummary, HasSubstr("二 — " + site.url("/p2")));
  ASSERT_EQ(b->prompts.size(), 2u);
  EXPECT_THAT(b->prompts[1], HasSubstr("  1. goto " + site.url("/p2") + " -> 成功\n"));
}

}  // namespace
}  // namespace vesk::browser
