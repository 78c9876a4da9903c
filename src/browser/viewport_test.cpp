#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

vesk::Ctx ctx() { return vesk::Ctx::Background().WithTimeout(5s); }

size_t metricsCalls(Rig& rig) { return testing::sentOf(*rig.fake, "Emulation.setDeviceMetricsOverride").size(); }

jsx::Value lastMetrics(Rig& rig) {
  auto sent = testing::sentOf(*rig.fake, "Emulation.setDeviceMetricsOverride");
  return sent.empty() ? jsx::Value() : sent.back().params;
}

struct Want {
  int width;
  int height;
  double dpr;
  std::string mode;
  bool locked = false;
};

void expectState(const browserapi::ViewportState& st, const Want& w) {
  EXPECT_EQ(st.width, w.width);
  EXPECT_EQ(st.height, w.height);
  EXPECT_DOUBLE_EQ(st.dpr, w.dpr);
  EXPECT_EQ(st.mode, w.mode);
  EXPECT_EQ(st.locked, w.locked);
}

TEST(Viewport, Table) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> run;
  } cases[] = {
      {"sizes and ratios are clamped",
       [](Rig& rig) {
         auto out = rig.m->SetViewport(ctx(), {.width = 100, .height = 5000, .dpr = 0.5});
         ASSERT_TRUE(out.applied);
         expectState(out.state, {320, 3840, 1, "desktop"});
         const jsx::Value p = lastMetrics(rig);
         EXPECT_EQ(jsx::Num(jsx::Get(p, "width")), 320);
         EXPECT_EQ(jsx::Num(jsx::Get(p, "height")), 3840);
         EXPECT_EQ(jsx::Num(jsx::Get(p, "deviceScaleFactor")), 1);
         out = rig.m->SetViewport(ctx(), {.width = 1280, .height = 800, .dpr = 4});
         expectState(out.state, {1280, 800, 3, "desktop"});
       }},
      {"automatic: 1280 x 840 at ratio 2",
       [](Rig& rig) {
         (void)rig.m->Disconnect(Stop::kKeepRunning);
         expectState(rig.m->CurrentViewport(ctx()), {1280, 840, 2, "auto"});
         EXPECT_TRUE(rig.m->CurrentViewport(ctx()).automatic);
       }},
      {"the three mobile modes",
       [](Rig& rig) {
         expectState(rig.m->SetViewport(ctx(), {.width = 844, .height = 390, .mobile = true, .dpr = 3}).state,
                     {844, 390, 3, "landscape"});
         auto touch = testing::sentOf(*rig.fake, "Emulation.setTouchEmulationEnabled");
         ASSERT_FALSE(touch.empty());
         EXPECT_TRUE(jsx::Truthy(jsx::Get(touch.back().params, "enabled")));
         EXPECT_EQ(jsx::Num(jsx::Get(touch.back().params, "maxTouchPoints")), 5);
         expectState(rig.m->SetViewport(ctx(), {.width = 390, .height = 844, .mobile = true, .dpr = 3}).state,
                     {390, 844, 3, "mobile"});
         expectState(rig.m->SetViewport(ctx(), {.width = 600, .height = 600, .mobile = true, .dpr = 2}).state,
                     {600, 600, 2, "mobile"});
       }},
      {"a passive request yields to another device for 15 s, and takes no ownership",
       [](Rig& rig) {
         ASSERT_TRUE(rig.m->SetViewport(ctx(), {.width = 1000, .height = 700, .deviceID = "phone"}).applied);
         rig.clock->Advance(14s);
         auto out = rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .deviceID = "laptop", .passive = true});
         EXPECT_FALSE(out.applied);
         EXPECT_EQ(out.state.width, 1000);
         EXPECT_FALSE(rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .passive = true}).applied);
         EXPECT_TRUE(
             rig.m->SetViewport(ctx(), {.width = 900, .height = 600, .deviceID = "phone", .passive = true}).applied);
         rig.clock->Advance(1s);
         out = rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .deviceID = "laptop", .passive = true});
         EXPECT_TRUE(out.applied);
         EXPECT_EQ(out.state.width, 800);
         std::lock_guard lock(rig.in().mu);
         EXPECT_EQ(rig.in().viewportOwnerDevice, "phone");
       }},
      {"an agent's lock: passive requests are ignored, a plain one replaces it",
       [](Rig& rig) {
         auto agent = rig.m->SetAgentViewport(ctx(), 390, 844, true, 3);
         ASSERT_TRUE(agent);
         expectState(*agent, {390, 844, 3, "mobile", true});
         EXPECT_FALSE(rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .passive = true}).applied);
         auto out = rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .deviceID = "phone"});
         EXPECT_TRUE(out.applied);
         expectState(out.state, {800, 600, 1, "desktop"});
       }},
      {"preserve-lock: ignored without a lock, no call within 0.05, only the ratio otherwise",
       [](Rig& rig) {
         EXPECT_FALSE(rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .dpr = 2, .preserveLock = true}).applied);
         ASSERT_TRUE(rig.m->SetAgentViewport(ctx(), 390, 844, true, 2));
         const size_t calls = metricsCalls(rig);
         auto out = rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .dpr = 2.04, .preserveLock = true});
         EXPECT_TRUE(out.applied);
         EXPECT_EQ(metricsCalls(rig), calls);
         out = rig.m->SetViewport(ctx(), {.width = 800, .height = 600, .dpr = 1, .preserveLock = true});
         EXPECT_TRUE(out.applied);
         expectState(out.state, {390, 844, 1, "mobile", true});
         EXPECT_EQ(metricsCalls(rig), calls + 1);
       }},
      {"a viewport set before any tab is attached applies at attach",
       [](Rig& rig) {
         (void)rig.m->Disconnect(Stop::kKeepRunning);
         const size_t calls = metricsCalls(rig);
         auto out = rig.m->SetViewport(ctx(), {.width = 1024, .height = 768, .dpr = 2});
         EXPECT_TRUE(out.applied);
         EXPECT_EQ(metricsCalls(rig), calls);
         ASSERT_TRUE(rig.connectCDP());
         auto sent = testing::sentOf(*rig.fake, "Emulation.setDeviceMetricsOverride");
         ASSERT_EQ(sent.size(), calls + 1);
         EXPECT_EQ(sent.back().sessionId, "S1");
         EXPECT_EQ(jsx::Num(jsx::Get(sent.back().params, "width")), 1024);
         EXPECT_EQ(jsx::Num(jsx::Get(sent.back().params, "deviceScaleFactor")), 2);
       }},
      {"nothing set over a page of 1440 x 900 at 1.5",
       [](Rig& rig) {
         rig.fake->Script("Runtime.evaluate",
                          {.result = R"({"result":{"type":"object","value":{"w":1440,"h":900,"dpr":1.5}}})"});
         expectState(rig.m->CurrentViewport(ctx()), {1440, 900, 1.5, "auto"});
         rig.fake->Script("Runtime.evaluate", {.result = R"({"result":{"type":"object","value":{"w":99,"h":900}}})"});
         expectState(rig.m->CurrentViewport(ctx()), {1280, 840, 2, "auto"});
       }},
      {"a failed emulation is reported after the values were stored",
       [](Rig& rig) {
         rig.fake->Script("Emulation.setDeviceMetricsOverride",
                          {.kind = testsupport::CDPAnswer::Kind::kError, .message = "boom"});
         auto out = rig.m->SetViewport(ctx(), {.width = 1000, .height = 700});
         ASSERT_TRUE(out.error.has_value());
         EXPECT_TRUE(out.applied);
         EXPECT_EQ(rig.m->CurrentViewport(ctx()).width, 1000);
       }},
      {"clearing returns to automatic and learns the page's size",
       [](Rig& rig) {
         ASSERT_TRUE(rig.m->SetAgentViewport(ctx(), 390, 844, true, 3));
         rig.fake->Script("Runtime.evaluate",
                          {.result = R"({"result":{"type":"object","value":{"w":1200.4,"h":700.5,"dpr":1}}})"});
         auto st = rig.m->ClearViewport(ctx());
         ASSERT_TRUE(st);
         expectState(*st, {1200, 701, 2, "auto"});
         EXPECT_EQ(testing::sentOf(*rig.fake, "Emulation.clearDeviceMetricsOverride").size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.connectCDP());
    c.run(rig);
  }
}

TEST(Viewport, ContentFit) {
  struct Case {
    int w, h, ww, wh;
    double bar;
    int wantW, wantH;
  } cases[] = {
      {1280, 800, 1000, 800, 87, 1000, 624},
      {800, 600, 1000, 800, 87, 800, 600},   // fits already
      {1280, 800, 300, 800, 87, 1280, 800},  // a window too narrow to judge
      {1280, 800, 1000, 280, 87, 1280, 800}, // too low to judge
      {3840, 320, 640, 800, 87, 640, 240},   // a height below 240 is raised
      {0, 800, 1000, 800, 87, 0, 800},
  };
  for (const Case& c : cases) {
    auto [w, h] = fitViewportToWindowContent(c.w, c.h, c.ww, c.wh, c.bar);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h << " in " << c.ww << "x" << c.wh;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h << " in " << c.ww << "x" << c.wh;
  }
}

// A windowed managed browser whose window the scripted browser reports.
TEST(Viewport, TheManagedWindowGrowsOrTheViewportShrinks) {
  struct Case {
    const char* state;
    size_t resizes;
  } cases[] = {{"normal", 1}, {"maximized", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Rig rig;
    rig.env.Set("VESK_BROWSER_HEADLESS", nullptr);
    rig.env.Set("DISPLAY", ":99");
    rig.fake->Script("Browser.getWindowForTarget",
                     {.result = fmt::format(R"({{"windowId":3,"bounds":{{"left":10,"top":20,"width":1000,"height":800,"windowState":"{}"}}}})",
                                            c.state)});
    Options o = rig.options();
    o.managedLauncher = [&rig](const vesk::Ctx&) -> Result<std::string> { return rig.fake->WSURL(); };
    rig.start(std::move(o));
    ASSERT_TRUE(rig.m->Connect(ctx(), {}));
    auto out = rig.m->SetViewport(ctx(), {.width = 1280, .height = 800});
    ASSERT_TRUE(out.applied);
    expectState(out.state, {1000, 624, 1, "desktop"});
    auto resized = testing::sentOf(*rig.fake, "Browser.setWindowBounds");
    ASSERT_EQ(resized.size(), c.resizes);
    if (c.resizes > 0) {
      EXPECT_EQ(jsx::Num(jsx::Path(resized[0].params, {"bounds", "width"})), 1296);
      EXPECT_EQ(jsx::Num(jsx::Path(resized[0].params, {"bounds", "height"})), 940);
    }
    EXPECT_EQ(jsx::Num(jsx::Get(lastMetrics(rig), "width")), 1000);
  }
}

}  // namespace
}  // namespace vesk::browser
