// The instant matcher: goals, the application in front and the remembered
// scroll, on a hand-driven clock.
#include "computer/instant.h"

#include <gtest/gtest.h>

#include "computer/testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

TEST(InstantTest, Goals) {
  struct Case {
    std::string goal;
    std::string want;     // the request as JSON; empty: no match
    std::string summary;  // checked when set
    std::vector<std::string> before = {};  // instant goals run (and scrolls recorded) first
    std::chrono::seconds after = 0s;       // time between them and the goal
    std::string app = "";
    std::string hintApp = "";
    std::string hintBundle = "";
  };
  const std::string down = R"({"action":"scroll","dir":"down","delta":420})";
  const Case cases[] = {
      {"往下滚", down, "已向下滚动"},
      {"往下滚。", down},
      {"往下滚！", down},
      {" 往下滚!? ", down},
      {"Page Down", R"({"action":"scroll","dir":"down","delta":760})", "已向下翻页"},
      {"半页", R"({"action":"scroll","dir":"down","delta":380})", "已向下滚动半页"},
      {"Scroll Left", R"({"action":"scroll","dir":"left","delta":360})", "已向左滚动"},
      {"scroll down 3", R"({"action":"scroll","dir":"down","delta":1080})", "已滚动（down）"},
      {"scroll down 500", R"({"action":"scroll","dir":"down","delta":500})"},
      {"scroll down 0", down},
      {"SCROLL UP 10", R"({"action":"scroll","dir":"up","delta":3600})", "已滚动（up）"},
      {"scroll" + std::string(38, ' ') + "down", down},
      {"scroll" + std::string(39, ' ') + "down", ""},
      {"往下滚", R"({"action":"scroll","dir":"down","delta":420,"app":"Safari"})", "", {}, 0s, " Safari "},
      {"继续滚", R"({"action":"scroll","dir":"up","delta":420})", "已按上次方向继续滚动", {"往上翻"}, 10s},
      {"继续滚", "", "", {"往上翻"}, 20s},
      {"继续滚", ""},
      {"another page", R"({"action":"scroll","dir":"down","delta":760})", "", {"向下滚"}},
      {"another page", R"({"action":"scroll","dir":"down","delta":760})", "", {"page down"}},
      {"again", R"({"action":"scroll","dir":"down","delta":380})", "", {"半页"}},
      {"再滚一点", R"({"action":"scroll","dir":"down","delta":210})", "已继续微调滚动", {"往下滚"}},
      {"再滚一点", R"({"action":"scroll","dir":"down","delta":160})", "", {"往下滚", "再滚一点"}},
      {"再滚一点", R"({"action":"scroll","dir":"down","delta":160})", "", {"往下滚", "再滚一点", "再滚一点"}},
      {"再往上一点", R"({"action":"scroll","dir":"up","delta":210})", "", {"往下滚"}},
      {"再往上一点", R"({"action":"scroll","dir":"up","delta":220})", "已向上微调滚动"},
      {"再往下一点", R"({"action":"scroll","dir":"down","delta":220})", "已向下微调滚动"},
      {"a little more", ""},
      {"撤销", R"({"action":"key","key":"cmd+z","app":"Notes"})", "已执行撤销", {}, 0s, "Notes"},
      {"按ESC", R"({"action":"key","key":"esc"})", "已按下 Esc 键"},
      {"Zoom In", R"({"action":"key","key":"cmd+="})"},
      {"切到上个标签", R"({"action":"key","key":"ctrl+shift+tab"})", "已切换到上一个标签页"},
      {"刷新", R"({"action":"key","key":"cmd+r"})", "已刷新浏览器页面", {}, 0s, "", "Google Chrome"},
      {"刷新", R"({"action":"key","key":"cmd+r"})", "", {}, 0s, "", "", "com.google.Chrome.canary"},
      {"刷新", "", "", {}, 0s, "", "TextEdit", "com.apple.TextEdit"},
      {"刷新", R"({"action":"key","key":"cmd+r","app":"Safari"})", "", {}, 0s, "Safari", "TextEdit"},
      {"返回", "", "", {}, 0s, "", "Finder", "com.apple.finder"},
      {"打开微信", R"({"action":"open","app":"微信","wait":true})", "已打开 微信"},
      {"打开 微信", R"({"action":"open","app":"微信","wait":true})", "", {}, 0s, "Finder"},
      {"启动 飞书。", R"({"action":"open","app":"飞书","wait":true})"},
      {"open Visual Studio Code", R"({"action":"open","app":"Visual Studio Code","wait":true})",
       "已打开 Visual Studio Code"},
      {"open " + std::string(30, 'x'), R"({"action":"open","app":")" + std::string(30, 'x') + R"(","wait":true})"},
      {"open " + std::string(33, 'x'), ""},
      {"open the door", ""},
      {"open my big red app", ""},
      {"打开微信然后发消息", ""},
      {"打开微信，搜索张三", ""},
      {"open mail and reply", ""},
      {"open 'Notes'", ""},
      {"打开「备忘录」", ""},
      {"打开", ""},
      {"", ""},
      {"点击右上角保存按钮", ""},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<testing::FakeWallClock>();
    InstantTracker tracker(clock);
    for (const std::string& g : c.before) {
      auto m = MatchInstant(g, "", "", "", &tracker);
      ASSERT_TRUE(m && m->Scroll) << c.goal << ": " << g;
      tracker.RecordScroll(m->Dir, "", m->Delta);
    }
    clock->Advance(c.after);
    auto m = MatchInstant(c.goal, c.app, c.hintApp, c.hintBundle, &tracker);
    if (c.want.empty()) {
      EXPECT_FALSE(m) << "[" << c.goal << "] matched " << (m ? *jsx::Marshal(jsx::Value(m->Params)) : "");
      continue;
    }
    ASSERT_TRUE(m) << "[" << c.goal << "]";
    EXPECT_EQ(*jsx::Marshal(jsx::Value(m->Params)), c.want) << "[" << c.goal << "]";
    EXPECT_EQ(m->Action, *jsx::Get(jsx::Value(m->Params), "action").AsString()) << c.goal;
    if (!c.summary.empty()) {
      EXPECT_EQ(m->Summary, c.summary) << c.goal;
    }
  }
}

TEST(InstantTest, TrackerForgetsAfter15Seconds) {
  auto clock = std::make_shared<testing::FakeWallClock>();
  InstantTracker tracker(clock);
  EXPECT_FALSE(tracker.lastScroll());
  tracker.RecordScroll("", "Safari", 420);
  EXPECT_FALSE(tracker.lastScroll()) << "no direction, nothing kept";
  tracker.RecordScroll("up", "Safari", 420);
  clock->Advance(15s);
  auto last = tracker.lastScroll();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->app, "Safari");
  clock->Advance(1ms);
  EXPECT_FALSE(tracker.lastScroll());
  EXPECT_FALSE(MatchInstant("继续滚", "", "", "", nullptr)) << "no tracker knows no scroll";
}

TEST(InstantTest, KnownBrowsers) {
  struct Case {
    std::string_view name, bundle;
    bool want;
  };
  const Case cases[] = {
      {"", "com.google.Chrome", true},     {"", "org.mozilla.firefoxdeveloperedition", true},
      {"", "com.example.chromeish", false}, {"Microsoft Edge", "", true},
      {" 360安全浏览器 ", "", true},       {"Media Player", "", true},  // "dia": a plain substring
      {"Notes", "com.apple.Notes", false}, {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKnownBrowser(c.name, c.bundle), c.want) << c.name << c.bundle;
}

}  // namespace
}  // namespace vesk::computer
