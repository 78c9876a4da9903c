// `vesk browser` of the real binary against the real service with Debian's
// chromium (headless, through the tests' wrapper): status, the DevTools
// address, opening a page, tabs, snapshots, screenshots and the profile
// words; an action the service does not run yet prints its text and exits 1.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using Strs = std::vector<std::string>;

class BrowserService : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.SetEnv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    cli_.SetEnv("VESK_BROWSER_HEADLESS", "1");
    e2e::UseFreePorts(cli_.Home());
    e2e::UseOwnRuntimeDir(cli_);
    auto start = cli_.Run({"start"});
    ASSERT_TRUE(start) << start.error().message;
    ASSERT_EQ(start->code, 0) << start->out << start->err;
  }
  void TearDown() override { (void)cli_.Run({"stop"}); }

  e2e::CliResult run(const Strs& args) {
    Strs all = {"browser"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = cli_.Run(all, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : e2e::CliResult{};
  }

  e2e::VeskCli cli_;
};

TEST_F(BrowserService, WordsAgainstChromium) {
  auto ws = run({"ws"});
  ASSERT_EQ(ws.code, 0) << ws.err;
  EXPECT_TRUE(ws.out.starts_with("ws://127.0.0.1:")) << ws.out;
  auto before = run({"status"});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_TRUE(before.out.starts_with("状态：未连接")) << before.out;
  EXPECT_NE(before.out.find("BU_CDP_WS：" + ws.out), std::string::npos) << before.out;

  auto open = run({"open", "about:blank"});
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_NE(open.out.find("\n网址：about:blank\nBU_CDP_WS：ws://"), std::string::npos) << open.out;
  auto status = run({"status"});
  EXPECT_TRUE(status.out.starts_with("状态：已连接（1 个标签页）\n")) << status.out;
  EXPECT_NE(status.out.find("  * [1] "), std::string::npos) << status.out;
  auto tabs = run({"tabs"});
  EXPECT_TRUE(tabs.out.starts_with("* [1] ") && tabs.out.ends_with("  about:blank  (about:blank)\n")) << tabs.out;
  auto snap = run({"snap"});
  EXPECT_TRUE(snap.out.starts_with("页面：\n网址：about:blank\n")) << snap.out;
  const std::string path = cli_.Root() + "/page.png";
  auto shot = run({"shot", path});
  EXPECT_EQ(shot.out, path + "\n") << shot.err;
  EXPECT_EQ(testkit::ReadAll(path).substr(1, 3), "PNG");

  auto made = run({"profile", "create", "Work", "Mail"});
  EXPECT_EQ(made.out, "已新建独立账号窗口：Work Mail (work-mail)\n") << made.err;
  auto list = run({"profiles"});
  EXPECT_TRUE(list.out.starts_with("独立账号窗口（运行中 1/")) << list.out;
  EXPECT_NE(list.out.find("  ● 默认 (default) [默认]  运行中 · 1 个标签\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  ○ Work Mail (work-mail)  未运行\n"), std::string::npos) << list.out;
  EXPECT_EQ(run({"profile", "rename", "work-mail", "新", "名"}).out, "已重命名账号窗口：新 名 (work-mail)\n");
  EXPECT_EQ(run({"--profile", "work-mail", "status"}).out.rfind("账号：新 名 (work-mail)\n", 0), 0u);
  auto refused = run({"profile", "rm", "default"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_FALSE(refused.err.empty());
  EXPECT_EQ(run({"profile", "rm", "work-mail"}).out, "已删除账号窗口「work-mail」及其隔离数据\n");

  // A page expression, and a goal run with no fast model chosen: its printout
  // says so, and the run did not finish.
  auto two = run({"eval", "1+1"});
  EXPECT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(two.out, "2\n") << two.err;
  auto goal = run({"do", "去第二页"});
  EXPECT_NE(goal.code, 0);
  EXPECT_EQ(goal.out.rfind("网页子任务：未启用快速模型 [", 0), 0u) << goal.out << goal.err;
  EXPECT_NE(goal.out.find("结果：请先在设置 → 偏好设置 → 快速模型中选择一个模型\n"), std::string::npos) << goal.out;
}

}  // namespace
}  // namespace vesk
