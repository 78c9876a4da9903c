// The live view's parts with Debian's chromium: viewer input on a page that
// records the DOM events it gets, sharp frames of fixture pages, and the
// managed window parked at the bottom of an Xvfb screen.
#include <thread>

#include <gtest/gtest.h>

#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// The deadline counts from the call, so each manager call gets its own budget instead of sharing
// one across the test.
Ctx within(std::chrono::seconds d = 30s) { return vesk::Ctx::Background().WithTimeout(d); }

// The condition is checked before the clock, so it runs at least once even with a zero limit. It
// is polled every 20 ms and never interrupted, so a slow condition can overrun the limit.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Body and script go in as format arguments, so their own braces are not parsed. The script comes
// after the body because scripts look up elements by id as they run. The zero margin, with the
// viewport unscrolled, lets a test click at the very left/top values its elements are styled with.
std::string page(std::string_view body, std::string_view script = "") {
  return fmt::format("<!doctype html><html><head><meta charset=utf-8><title>t</title></head><body style=margin:0>"
                     "{}<script>{}</script></body></html>",
                     body, script);
}

// The record page: every event of interest is appended to `window.got`.
constexpr std::string_view kRecordBody =
    "<button id=b style='position:absolute;left:10px;top:10px;width:100px;height:40px'>按钮</button>"
    "<input id=i style='position:absolute;left:10px;top:80px;width:200px;height:30px'>"
    "<textarea id=t style='position:absolute;left:10px;top:130px;width:200px;height:60px'></textarea>"
    "<div id=d style='position:absolute;left:300px;top:10px;width:200px;height:200px;background:#ddd'></div>"
    "<div style='height:4000px'></div>";
// Listening on the document in the capture phase sees an event before its target does. Entries
// read "kind:id", or "kind:TAG" for an element without an id. Tag names are upper case in HTML, so
// a search for "click:b" finds the button and not a click on BODY.
constexpr std::string_view kRecordScript =
    "window.got=[];"
    "for (const k of ['click','keydown','input','wheel','touchstart','touchmove','touchend'])"
    "  document.addEventListener(k, e => window.got.push(k + ':' + (e.target.id || e.target.tagName)),"
    "    {passive: true, capture: true});";

// The canvas has 500 pixels for 250 CSS pixels, so at device scale 2 the noise maps one to one.
// Every fourth byte is alpha and stays 255. The rest is 500 * 500 * 3 = 750000 random bytes, which
// lossless PNG can hardly shrink and which is above the 655360 the test passes as limit.
std::string noisePage() {
  // Random pixels on a canvas: a PNG too large for the relay's limit.
  return page("<canvas id=c width=500 height=500 style='width:250px;height:250px'></canvas>",
              "const c=document.getElementById('c').getContext('2d');const d=c.createImageData(500,500);"
              "for(let i=0;i<d.data.length;i++)d.data[i]=(i%4==3)?255:Math.random()*256|0;c.putImageData(d,0,0);");
}

// SetUp only prepares the environment and the fixture site. The browser comes up in `start()`,
// which leaves a derived fixture or a test room to change the environment before the launch.
class LiveChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
    site = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
             if (req.path == "/record") return ex.Reply(200, "text/html; charset=utf-8", page(kRecordBody, kRecordScript));
             if (req.path == "/plain") return ex.Reply(200, "text/html; charset=utf-8", page("<h1>清晰画面</h1>"));
             if (req.path == "/noise") return ex.Reply(200, "text/html; charset=utf-8", noisePage());
             ex.Reply(404, "text/plain", "not found");
           }).value();
  }
  // An ASSERT here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well. The same goes for `go()`.
  void start() {
    m = Manager::New({.home = home.path()});
    auto out = m->Connect(within(), {});
    ASSERT_TRUE(out) << (out.error ? out.error->message : "");
  }
  // `m` is null when a test ended before `start()`. Closing here happens while the site, the
  // environment and the data home still exist.
  void TearDown() override {
    if (m) m->Close();
  }
  Manager::Impl& in() { return internals(*m); }
  void go(std::string_view path) {
    auto nav = m->NavigateTab(within(), "", "goto", site->BaseURL() + std::string(path));
    ASSERT_TRUE(nav) << nav.error().message;
  }
  // Any failure gives an empty value rather than a test error, so polling callers simply try
  // again. `returnByValue` makes the browser send the value itself, which is what the path below
  // reads, and not a handle to an object.
  jsx::Value eval(std::string_view expression) {
    auto a = in().requireActive();
    if (!a) return {};
    auto raw = a->client->Call(within(), a->session, "Runtime.evaluate",
                               jsx::Obj({{"expression", expression}, {"returnByValue", true}}));
    if (!raw) return {};
    auto v = jsx::Decode(*raw);
    return v ? jsx::Path(*v, {"result", "value"}) : jsx::Value();
  }
  std::string got() { return jsx::Str(eval("window.got.join(' ')")); }
  Result<InputResult> send(std::vector<InputEvent> events) { return m->SendInputToTarget(within(5s), "", events); }
  static InputEvent at(std::string kind, double x, double y) { return {.Kind = std::move(kind), .X = x, .Y = y}; }
  // Press and release hit the same point in one batch, which is what makes the page fire a click.
  std::vector<InputEvent> click(double x, double y) { return {at("mousePressed", x, y), at("mouseReleased", x, y)}; }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  std::unique_ptr<testsupport::LoopbackHTTP> site;
  std::shared_ptr<Manager> m;
};

TEST_F(LiveChromium, ViewerInputDrivesThePage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(go("/record"));
  // A click on the button; a release over a button takes no text.
  auto r = send(click(50, 30));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(got().find("click:b"), std::string::npos) << got();
  // A click into the input raises the keyboard; typing lands in it.
  r = send(click(50, 95));
  ASSERT_TRUE(r);
  // `HasEditable` says the result carries an answer at all, `Editable` is that answer. The click
  // on the div further down gives true and false.
  EXPECT_TRUE(r->HasEditable);
  EXPECT_TRUE(r->Editable);
  InputEvent text = at("insertText", 0, 0);
  text.Text = "你好";
  InputEvent down = at("keyDown", 0, 0);
  down.Key = "a";
  down.Code = "KeyA";
  down.KeyCode = 65;
  down.Text = "a";
  // The release names the same key but carries no text, because the press already entered the "a".
  InputEvent up = down;
  up.Kind = "keyUp";
  up.Text.clear();
  ASSERT_TRUE(send({text, down, up}));
  EXPECT_EQ(jsx::Str(eval("document.getElementById('i').value")), "你好a");
  // The text area takes text, the plain div does not.
  r = send(click(50, 150));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->HasEditable && r->Editable);
  r = send(click(400, 100));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->HasEditable);
  EXPECT_FALSE(r->Editable);
  // A wheel turn scrolls the page.
  InputEvent w = at("mouseWheel", 400, 300);
  // The point (400, 300) lies below the div, which ends at y = 210, and the 4000 px spacer gives
  // the page room to scroll. The scroll may show only after the input call returned, hence the
  // polling.
  w.DeltaY = 300;
  ASSERT_TRUE(send({w, w}));
  EXPECT_TRUE(eventually([&] { return jsx::Num(eval("window.scrollY")) > 0; })) << got();
  ASSERT_TRUE(send({at("mouseMoved", 1, 1)}));  // a barrier for what the pipeline still holds
}

TEST_F(LiveChromium, TouchDragReachesThePage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(go("/record"));
  auto a = in().requireActive();
  ASSERT_TRUE(a);
  // Touch emulation is turned on for the page's session before the first touch is sent.
  ASSERT_TRUE(a->client->Call(within(), a->session, "Emulation.setTouchEmulationEnabled",
                              jsx::Obj({{"enabled", true}, {"maxTouchPoints", 5}})));
  std::vector<std::vector<InputEvent>> batches;
  InputEvent s = at("touchStart", 400, 100);
  s.TimeMS = 1000;
  batches.push_back({s});
  // The finger goes down in 15 px steps from y = 115 to 175, with times 1016 to 1080 between the
  // start at 1000 and the end at 1100, so time never runs backwards.
  for (int i = 1; i <= 5; ++i) {
    InputEvent mv = at("touchMove", 400, 100 + 15 * i);
    mv.TimeMS = 1000 + 16 * i;
    batches.push_back({mv});
  }
  // The end needs no real position: a touch event's target is the element where the touch began,
  // so the page still records "touchend:d".
  InputEvent e = at("touchEnd", 0, 0);
  e.TimeMS = 1100;
  batches.push_back({e});
  // One batch per event, each answered before the next is sent, keeps the gesture in order.
  for (auto& b : batches) ASSERT_TRUE(send(b));
  EXPECT_TRUE(eventually([&] {
    const std::string g = got();
    return g.find("touchstart:d") != std::string::npos && g.find("touchmove:d") != std::string::npos &&
           g.find("touchend:d") != std::string::npos;
  })) << got();
}

TEST_F(LiveChromium, SharpFrames) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The scale of 2 decides the frame sizes below: 1280 * 2 = 2560 wide and 840 * 2 = 1680 high.
  ASSERT_TRUE(m->SetAgentViewport(within(), 1280, 840, false, 2));
  // about:blank first: skipped.
  EXPECT_TRUE(m->CaptureSharpFrame(within(5s), "", 0).frame.Skipped);
  ASSERT_NO_FATAL_FAILURE(go("/plain"));
  SharpCapture f = m->CaptureSharpFrame(within(5s), "", 0);
  ASSERT_FALSE(f.err) << f.err->message;
  ASSERT_FALSE(f.frame.Skipped);
  EXPECT_EQ(f.frame.MimeType, "image/png");
  EXPECT_EQ(f.frame.Width, 2560);
  EXPECT_EQ(f.frame.Height, 1680);
  // A PNG starts with one non-text byte and then the letters "PNG", so the check skips index 0.
  EXPECT_EQ(f.frame.Data.substr(1, 3), "PNG");

  // Too large a PNG for the relay's limit comes back as WebP.
  ASSERT_NO_FATAL_FAILURE(go("/noise"));
  // Taken with limit 0, which lets the big PNG through. Its size proves that the next capture
  // really has to fall back.
  SharpCapture whole = m->CaptureSharpFrame(within(5s), "", 0);
  ASSERT_FALSE(whole.frame.Skipped);
  EXPECT_GT(whole.frame.Bytes, 655360);
  SharpCapture relay = m->CaptureSharpFrame(within(5s), "", 655360);
  ASSERT_FALSE(relay.frame.Skipped) << relay.frame.Bytes;
  EXPECT_EQ(relay.frame.MimeType, "image/webp");
  // The fallback changes the format and keeps the full resolution.
  EXPECT_EQ(relay.frame.Width, 2560);
  // A WebP file is a RIFF container: four bytes "RIFF", four bytes of size, then "WEBP" at offset
  // 8.
  EXPECT_EQ(relay.frame.Data.substr(8, 4), "WEBP");

  // A background tab is not captured; an open alert stops captures.
  auto bg = m->NewTabWithOptions(within(), site->BaseURL() + "/plain", true);
  ASSERT_TRUE(bg) << bg.error->message;
  EXPECT_TRUE(m->CaptureSharpFrame(within(5s), bg.tab.id, 0).frame.Skipped);
  (void)eval("setTimeout(() => alert('停'), 0)");
  // The alert is fired from a timer, so the evaluate call can return before the dialog blocks the
  // page. The capture must wait until the manager has recorded the dialog for the active tab.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(in().mu);
    return in().dialogs.contains(in().activeTargetID);
  }));
  EXPECT_TRUE(m->CaptureSharpFrame(within(5s), "", 0).frame.Skipped);
}

// --- the window, parked --------------------------------------------------------

class ParkChromium : public LiveChromium {
 protected:
  void SetUp() override {
    // The base must run first, since it asks for headless and the lines below take that back.
    // DISPLAY is known only once Xvfb has started.
    LiveChromium::SetUp();
    auto started = testsupport::Xvfb::Start("1920x1080x24");
    ASSERT_TRUE(started) << started.error().message;
    x = std::move(*started);
    env.Set("VESK_BROWSER_HEADLESS", nullptr);
    env.Set("WAYLAND_DISPLAY", nullptr);
    env.Set("DISPLAY", x->Display().c_str());
  }
  // What the manager remembers, copied under its lock. `window()` asks the browser instead, so
  // comparing the two shows that the move really happened.
  HostWindow parked() {
    std::lock_guard lock(in().mu);
    return in().parkedWindow;
  }
  std::optional<HostWindow> window() {
    auto a = in().requireActive();
    if (!a) return std::nullopt;
    return readHostWindow(within(), *a->client, a->target);
  }
  // Destroyed after TearDown has closed the browser, so the screen outlives the windows on it.
  std::unique_ptr<testsupport::Xvfb> x;
};

TEST_F(ParkChromium, ALaunchedWindowIsParked) {
  ASSERT_NO_FATAL_FAILURE(start());
  HostWindow p = parked();
  ASSERT_GT(p.windowID, 0);
  // On the 1920x1080 screen this is the last column and, for the top, the last row: 1920 - 1 and
  // 1080 - 1.
  EXPECT_EQ(p.left, 1919);
  EXPECT_EQ(p.top, 1079);
  auto w = window();
  ASSERT_TRUE(w);
  // The window's height minus the page's is what the browser's own bars take up.
  const double bar = w->height - jsx::Num(eval("window.innerHeight"));
  {
    std::lock_guard lock(in().mu);
    EXPECT_EQ(in().chromeTopBarPt, bar);
    EXPECT_FALSE(in().pendingBottomPark);
  }
  EXPECT_EQ(bar, 87);
  EXPECT_EQ(w->left, 1919);
  EXPECT_EQ(w->top, 1079);

  // A second call does nothing: the window stays where it was put back.
  auto a = in().requireActive();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->client->Call(within(), "", "Browser.setWindowBounds",
                              jsx::Obj({{"windowId", w->windowID}, {"bounds", jsx::Obj({{"left", 240}, {"top", 0}})}})));
  in().parkManagedWindowAtBottom(within(), a->client);
  EXPECT_EQ(window()->left, 240);

  // With a phone viewport set, the measurement is taken without it, and the
  // viewport comes back.
  ASSERT_TRUE(m->SetAgentViewport(within(), 390, 844, false, 3));
  {
    std::lock_guard lock(in().mu);
    // Arms the parking again. Zeroing the bar height makes the later comparison prove a new
    // measurement instead of the old value. The lock is dropped before the call that works on this
    // state.
    in().pendingBottomPark = true;
    in().chromeTopBarPt = 0;
  }
  in().parkManagedWindowAtBottom(within(), a->client);
  EXPECT_EQ(parked().left, 1919);
  {
    std::lock_guard lock(in().mu);
    EXPECT_EQ(in().chromeTopBarPt, bar);
  }
  // Back at the phone size, so the override cleared for measuring was restored.
  EXPECT_EQ(jsx::Num(eval("window.innerWidth")), 390);
  EXPECT_EQ(jsx::Num(eval("window.innerHeight")), 844);
}

TEST_F(ParkChromium, HeadlessNeverParks) {
  // The X screen is still available here, so only the headless setting keeps the window from being
  // parked.
  env.Set("VESK_BROWSER_HEADLESS", "1");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(parked().windowID, 0);
}

}  // namespace
}  // namespace vesk::browser
