// Sharp frames on the scripted browser (single flight, reuse, skips, the
// navigation mark), the image header readers, and the parking geometry.
#include <gtest/gtest.h>

#include "browser/bottom_park.h"
#include "browser/image_header.h"
#include "browser/manager_testutil.h"
#include "browser/sharp_state.h"
#include "browser/stream.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testsupport::CDPAnswer;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string png(uint32_t w, uint32_t h, size_t pad = 0) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string(5 + pad, '\0');
}
std::string riff(std::string chunk, std::string body) { return "RIFF" + le(0, 4) + "WEBP" + chunk + le(0, 4) + body; }

TEST(ImageHeader, Table) {
  const std::string vp8 = riff("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le(1280, 2) + le(840, 2));
  const std::string vp8l = riff("VP8L", "\x2f" + le((1279u) | (839u << 14), 4));
  const std::string vp8x = riff("VP8X", le(0, 4) + le(2559, 3) + le(1679, 3));
  struct Case {
    const char* name;
    std::string mime;
    std::string data;
    std::pair<int, int> want;
  } cases[] = {
      {"PNG", "image/png", png(2560, 1680), {2560, 1680}},
      {"WebP lossy", "image/webp", vp8, {1280, 840}},
      {"WebP lossless", "image/webp", vp8l, {1280, 840}},
      {"WebP extended", "image/webp", vp8x, {2560, 1680}},
      {"a truncated PNG", "image/png", png(2560, 1680).substr(0, 20), {0, 0}},
      {"a truncated WebP", "image/webp", vp8.substr(0, 27), {0, 0}},
      {"a PNG called WebP", "image/webp", png(10, 10), {0, 0}},
      {"a WebP called PNG", "image/png", vp8, {0, 0}},
      {"a lossy WebP without its start code", "image/webp",
       riff("VP8 ", std::string("\x10\x02\x00\x00\x00\x00", 6) + le(1, 2) + le(1, 2)), {0, 0}},
      {"another type", "image/jpeg", png(10, 10), {0, 0}},
      {"nothing", "image/png", "", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeSharpImageSize(c.mime, c.data), c.want);
  }
}

// --- parking geometry -----------------------------------------------------------

screenWorkArea area1080(bool single = true) {
  return {.singleScreen = single, .availWidth = 1920, .availHeight = 1040, .width = 1920, .height = 1080,
          .outerHeight = 1040, .innerHeight = 953};
}

TEST(BottomPark, Geometry) {
  struct Case {
    const char* name;
    screenWorkArea area;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {"a single screen with a 40 px task bar", area1080(), std::pair(1919, 1039)},
      {"the same on an extended desktop", area1080(false), std::pair(240, 1039)},
      {"a work area of 1920 x 150", {.singleScreen = true, .availWidth = 1920, .availHeight = 150, .width = 1920,
                                     .height = 150}, std::nullopt},
      {"all zeros", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parkTarget(c.area, 1440), c.want);
  }
  // What the page reports, read into an area.
  auto v = jsx::Decode(R"({"singleScreen":true,"availLeft":0,"availTop":0,"availWidth":1920,"availHeight":1040,)"
                       R"("width":1920,"height":1080,"outerHeight":1040.4,"innerHeight":953})");
  auto parsed = parseScreenWorkArea(*v);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->availHeight, 1040);
  EXPECT_EQ(parsed->outerHeight, 1040);
  EXPECT_FALSE(parseScreenWorkArea(*jsx::Decode(R"({"availWidth":0,"width":0,"availHeight":900})")));
  EXPECT_FALSE(parseScreenWorkArea(*jsx::Decode(R"({})")));
}

TEST(BottomPark, ReusedWindows) {
  const screenWorkArea a = area1080();
  auto at = [](int left, int top) {
    return HostWindow{.windowID = 1, .left = left, .top = top, .width = 1440, .height = 1040, .state = "normal"};
  };
  struct Case {
    const char* name;
    HostWindow w;
    bool movable;
  } cases[] = {
      {"at the launch place, top of the work area", at(240, 0), true},
      {"where the user put it", at(100, 100), false},
      {"parked already", at(1919, 1039), true},
      {"just above the target", at(1919, 1010), true},
      {"partly parked (168 rows)", at(240, 1040 - 168), true},
      {"without a known place", HostWindow{.windowID = 1, .width = 1440, .height = 1040}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canRepark(c.w, 1919, 1039, a), c.movable);
  }
}

TEST(BottomPark, TopBar) {
  struct Case {
    int inner, outer, window, want;
  } cases[] = {{953, 1040, 1040, 87}, {1010, 1040, 1040, 30}, {800, 1040, 1040, 240}, {50, 1040, 1040, 0},
               {953, 1040, 0, 87}};
  for (const Case& c : cases) {
    screenWorkArea a = area1080();
    a.innerHeight = c.inner;
    a.outerHeight = c.outer;
    EXPECT_EQ(measureTopBar(a, c.window), c.want) << c.inner << " " << c.window;
  }
}

// --- capture on the scripted browser ----------------------------------------------

std::string base64(std::string_view in) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(t[(n >> k) & 63]);
  }
  if (i < in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? t[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

class SharpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.fake->Script("Target.getTargets", {.result = testing::targetsJSON({{.id = "T1", .url = "https://a.test/"},
                                                                            {.id = "T2", .url = "https://b.test/"}})});
    image(png(2560, 1680, 100));
    rig.start();
    ASSERT_TRUE(rig.connectCDP());
    std::lock_guard lock(rig.in().sharp->mu);
    rig.in().sharp->now = [this] { return now_.load(); };
  }
  void image(const std::string& bytes, std::chrono::milliseconds delay = 0ms) {
    rig.fake->Script("Page.captureScreenshot",
                     {.result = jsx::Marshal(jsx::Obj({{"data", base64(bytes)}})).value(), .delay = delay});
  }
  SharpCapture take(int64_t limit = 0, std::string target = "") {
    return rig.m->CaptureSharpFrame(vesk::Ctx::Background().WithTimeout(5s), target, limit);
  }
  int captures() {
    std::lock_guard lock(rig.in().sharp->mu);
    return rig.in().sharp->captures;
  }
  void advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }
  Rig rig;
  std::atomic<TimePoint> now_{TimePoint{} + std::chrono::hours(1)};
};

TEST_F(SharpTest, OneCaptureServesConcurrentAndSoonCallers) {
  image(png(2560, 1680, 100), 100ms);
  SharpCapture a, b;
  std::thread t([&] { a = take(); });
  b = take();
  t.join();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.frame.Skipped);
  EXPECT_EQ(captures(), 1);
  EXPECT_EQ(a.frame.Data, b.frame.Data);
  EXPECT_EQ(b.frame.MimeType, "image/png");
  EXPECT_EQ(b.frame.Width, 2560);
  EXPECT_EQ(b.frame.ProfileID, "default");
  EXPECT_EQ(b.frame.TargetID, "T1");
  // Within 150 ms the frame is reused; after it a new one is taken.
  advance(100ms);
  EXPECT_FALSE(take().frame.Skipped);
  EXPECT_EQ(captures(), 1);
  advance(60ms);
  EXPECT_FALSE(take().frame.Skipped);
  EXPECT_EQ(captures(), 2);
  // A limit of 0 or above 4 MiB acts as 4 MiB.
  for (int64_t limit : {int64_t{0}, int64_t{5} << 20}) {
    advance(200ms);
    ASSERT_FALSE(take(limit).frame.Skipped);
    std::lock_guard lock(rig.in().sharp->mu);
    EXPECT_EQ(rig.in().sharp->cachedLimit, 4 << 20);
  }
}

TEST_F(SharpTest, LimitsAndTheCache) {
  const std::string big = png(2560, 1680, 700000);
  image(big);
  // Too large for 640 KiB (the WebP answer is the same bytes here).
  SharpCapture first = take(655360);
  EXPECT_TRUE(first.frame.Skipped);
  EXPECT_EQ(first.frame.Bytes, static_cast<int64_t>(big.size()));
  EXPECT_EQ(testing::sentOf(*rig.fake, "Page.captureScreenshot").size(), 2u);  // PNG, then WebP
  EXPECT_EQ(jsx::Str(jsx::Get(testing::sentOf(*rig.fake, "Page.captureScreenshot")[1].params, "format")), "webp");
  // The same or a smaller limit: skipped without a capture; a larger one captures.
  EXPECT_TRUE(take(655360).frame.Skipped);
  EXPECT_TRUE(take(1000).frame.Skipped);
  EXPECT_EQ(captures(), 1);
  SharpCapture large = take(4 << 20);
  EXPECT_FALSE(large.frame.Skipped);
  EXPECT_EQ(captures(), 2);
  // A cached frame larger than a later caller's limit is taken again.
  EXPECT_TRUE(take(655360).frame.Skipped);
  EXPECT_EQ(captures(), 3);
}

// A streamer whose cached answer says the screen is locked; it streams nothing.
class LockedStreamer final : public WindowStreamer {
 public:
  computer::HelperResult<std::unique_ptr<computer::WindowStreamSession>> OpenWindowStream(
      const vesk::Ctx&, const computer::WindowStreamSpec&) override {
    return std::unexpected(computer::HelperError(Error(Code::kUnavailable, "screen_locked")));
  }
  computer::HelperResult<void> RequestWindowKeyframe(const vesk::Ctx&, std::string_view) override { return {}; }
  computer::HelperResult<void> StopWindowStream(const vesk::Ctx&, std::string_view) override { return {}; }
  computer::HelperResult<void> UpdateWindowStream(const vesk::Ctx&, const computer::WindowStreamSpec&) override {
    return {};
  }
  computer::WindowStreamSupportInfo WindowStreamSupport(const vesk::Ctx&, bool) override {
    return {.supported = true, .screenLocked = true};
  }
};

TEST_F(SharpTest, Skips) {
  struct Case {
    const char* name;
    std::function<void(Manager::Impl&)> set;
    std::string target;
  } cases[] = {
      {"a background tab", [](Manager::Impl&) {}, "T2"},
      {"a blank tab", [](Manager::Impl& in) { in.targets["T1"].url = "About:Blank"; }, ""},
      {"an open dialog", [](Manager::Impl& in) { in.dialogs["T1"] = browserapi::DialogInfo{}; }, ""},
      {"a locked screen", [](Manager::Impl& in) { in.screenLocked = true; }, ""},
      {"a lock only the streamer has seen",
       [](Manager::Impl& in) { in.windowStreamer = std::make_shared<LockedStreamer>(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r2;
    r2.fake->Script("Target.getTargets", {.result = testing::targetsJSON({{.id = "T1", .url = "https://a.test/"},
                                                                          {.id = "T2", .url = "https://b.test/"}})});
    r2.start();
    ASSERT_TRUE(r2.connectCDP());
    {
      std::lock_guard lock(r2.in().mu);
      c.set(r2.in());
    }
    SharpCapture got = r2.m->CaptureSharpFrame(vesk::Ctx::Background().WithTimeout(5s), c.target, 0);
    EXPECT_TRUE(got.frame.Skipped);
    EXPECT_FALSE(got.err);
    EXPECT_TRUE(got.frame.Data.empty());
    EXPECT_TRUE(testing::sentOf(*r2.fake, "Page.captureScreenshot").empty());
  }
}

TEST_F(SharpTest, NavigationDuringACaptureVoidsIt) {
  image(png(100, 100), 400ms);
  std::string session;
  {
    std::lock_guard lock(rig.in().mu);
    session = rig.in().activeSession;
  }
  std::thread nav([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(rig.m->Navigate(vesk::Ctx::Background().WithTimeout(5s), "goto", "https://c.test/"));
  });
  SharpCapture got = take();
  nav.join();
  EXPECT_TRUE(got.frame.Skipped);
  std::lock_guard lock(rig.in().sharp->mu);
  EXPECT_FALSE(rig.in().sharp->hasCache);
  EXPECT_EQ(rig.in().sharp->navSession, session);  // and marked for 1.5 s
}

TEST_F(SharpTest, UnreadableHeaderFallsBackToTheViewport) {
  image(std::string(64, 'x'));
  SharpCapture got = take();
  ASSERT_FALSE(got.frame.Skipped);
  EXPECT_EQ(got.frame.Width, 2560);  // 1280 x 840 at ratio 2
  EXPECT_EQ(got.frame.Height, 1680);
}

}  // namespace
}  // namespace vesk::browser

namespace vesk::browser {
namespace {

// A park on the scripted browser: the window it reports, where it is sent,
// what is remembered and the top bar kept.
TEST(BottomParkScripted, Table) {
  struct Case {
    const char* name;
    std::string state;
    int left, top;
    bool reused;
    int innerHeight;
    std::optional<std::pair<int, int>> movedTo;  // none: no move
    std::optional<std::pair<int, int>> remembered;
    double bar;  // what chromeTopBarPt holds after
  } cases[] = {
      // The fake window never moves: read back at its launch place it still
      // counts as parkable, elsewhere the park gives up.
      {"a launched window", "normal", 240, 0, false, 953, std::pair(1919, 1039), std::pair(240, 0), 87},
      {"a launched window that stays away", "normal", 240, 20, false, 953, std::pair(1919, 1039), std::nullopt, 87},
      {"a maximised window", "maximized", 0, 0, false, 953, std::nullopt, std::nullopt, 0},
      {"a minimised window", "minimized", 0, 0, false, 953, std::nullopt, std::nullopt, 0},
      {"a reused window where the user put it", "normal", 100, 100, true, 953, std::nullopt, std::nullopt, 87},
      {"a reused window parked already", "normal", 1919, 1039, true, 953, std::nullopt, std::pair(1919, 1039), 87},
      {"a reused window put back just above", "normal", 1919, 1010, true, 1010, std::pair(1919, 1039),
       std::pair(1919, 1010), 0},
      {"a top bar of 240 is not kept", "normal", 1919, 1039, false, 800, std::nullopt, std::pair(1919, 1039), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.env.Set("VESK_BROWSER_HEADLESS", nullptr);
    rig.env.Set("DISPLAY", ":99");
    rig.fake->Script("Browser.getWindowForTarget",
                     {.result = jsx::Marshal(jsx::Obj({{"windowId", 7},
                                                       {"bounds", jsx::Obj({{"left", c.left},
                                                                            {"top", c.top},
                                                                            {"width", 1440},
                                                                            {"height", 1040},
                                                                            {"windowState", c.state}})}}))
                                    .value()});
    rig.fake->Script("Runtime.evaluate",
                     {.result = fmt::format(R"({{"result":{{"type":"object","value":{{"singleScreen":true,)"
                                            R"("availLeft":0,"availTop":0,"availWidth":1920,"availHeight":1040,)"
                                            R"("width":1920,"height":1080,"outerHeight":1040,"innerHeight":{}}}}}}})",
                                            c.innerHeight)});
    rig.start();
    ASSERT_TRUE(rig.connectCDP());
    ClientPtr client;
    {
      std::lock_guard lock(rig.in().mu);
      rig.in().mode = "managed";
      rig.in().pendingBottomPark = true;
      rig.in().reusedWindow = c.reused;
      client = rig.in().client;
    }
    rig.in().parkManagedWindowAtBottom(vesk::Ctx::Background().WithTimeout(5s), client);
    auto moves = testing::sentOf(*rig.fake, "Browser.setWindowBounds");
    if (c.movedTo) {
      ASSERT_EQ(moves.size(), 1u);
      const jsx::Value& b = jsx::Get(moves[0].params, "bounds");
      EXPECT_EQ(jsx::Num(jsx::Get(b, "left")), c.movedTo->first);
      EXPECT_EQ(jsx::Num(jsx::Get(b, "top")), c.movedTo->second);
      EXPECT_TRUE(jsx::Get(b, "width").IsAbsent());
    } else {
      EXPECT_TRUE(moves.empty());
    }
    std::lock_guard lock(rig.in().mu);
    const HostWindow& p = rig.in().parkedWindow;
    if (c.remembered) {
      EXPECT_EQ(p.windowID, 7);
      EXPECT_EQ(p.left, c.remembered->first);
      EXPECT_EQ(p.top, c.remembered->second);
    } else {
      EXPECT_EQ(p.windowID, 0);
    }
    EXPECT_EQ(rig.in().chromeTopBarPt, c.bar);
    EXPECT_FALSE(rig.in().pendingBottomPark);
  }
}

// A stopped browser takes its parked window along: a later window fit must
// not aim at the old one.
TEST(BottomParkScripted, StopForgetsTheParkedWindow) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  {
    std::lock_guard lock(rig.in().mu);
    rig.in().parkedWindow = HostWindow{.windowID = 7, .left = 1919, .top = 1039, .width = 1440, .height = 1040};
  }
  (void)rig.m->Disconnect(Stop::kStopBrowser);
  std::lock_guard lock(rig.in().mu);
  EXPECT_EQ(rig.in().parkedWindow.windowID, 0);
  EXPECT_FALSE(rig.in().parkedWindow.left);
}

// The top bar measured on the page without emulation: the accepted range,
// the minimum inner height, the reference height and fractional answers.
TEST(TopBarMeasure, Table) {
  struct Case {
    const char* name;
    std::string value;  // what the page answers
    int reference;
    int want;  // returned, and kept when positive
  } cases[] = {
      {"87 points", R"({"oh":1040,"ih":953})", 0, 87},
      {"35 is too low", R"({"oh":1000,"ih":965})", 0, 0},
      {"36 is taken", R"({"oh":1000,"ih":964})", 0, 36},
      {"220 is taken", R"({"oh":1000,"ih":780})", 0, 220},
      {"221 is too high", R"({"oh":1000,"ih":779})", 0, 0},
      {"inner height 99", R"({"oh":199,"ih":99})", 0, 0},
      {"inner as tall as outer", R"({"oh":900,"ih":900})", 0, 0},
      {"halves round away from zero", R"({"oh":1040.5,"ih":953})", 0, 88},
      {"the reference height first", R"({"oh":1040,"ih":953})", 1000, 47},
      {"a reference below the inner height is ignored", R"({"oh":1040,"ih":953})", 900, 87},
      {"no numbers", R"({"oh":"tall","ih":null})", 0, 0},
      {"not an object", "7", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake->Script("Runtime.evaluate", {.result = R"({"result":{"type":"object","value":)" + c.value + "}}"});
    rig.start();
    ASSERT_TRUE(rig.connectCDP());
    ClientPtr client;
    std::string session;
    {
      std::lock_guard lock(rig.in().mu);
      client = rig.in().client;
      session = rig.in().activeSession;
      rig.in().chromeTopBarPt = 0;
    }
    EXPECT_EQ(rig.in().measureChromeTopBarUnemulated(vesk::Ctx::Background().WithTimeout(5s), client, session,
                                                     c.reference),
              c.want);
    std::lock_guard lock(rig.in().mu);
    EXPECT_EQ(rig.in().chromeTopBarPt, c.want);
  }
}

}  // namespace
}  // namespace vesk::browser
