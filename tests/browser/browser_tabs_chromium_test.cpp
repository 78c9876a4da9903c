// The tab commands, the browser's events, saved tabs and site icons with
// Debian's chromium (headless, and under Xvfb for the window) against a
// loopback fixture site.
#include <zlib.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/favicon.h"
#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "config/files.h"
#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// Drives the tabs of a real chromium through Manager and compares two views of the result: the
// manager's Status and what a script sees in the page itself. Site serves the pages and icons from
// a loopback server, with small PNGs built by hand. TabsChromium keeps one manager, which start()
// creates and connects and TearDown closes, so a test has to change the environment before it
// calls start(). Browser events reach the manager with a delay, so most steps wait with
// eventually() or activeIs() before the next one depends on them. Scripts run in whichever tab is
// active, which makes the order of tab switches matter.
vesk::Ctx within() { return vesk::Ctx::Background().WithTimeout(30s); }

// Tries first and checks the clock after a failure, so a condition that already holds passes at
// once. `within` is the time limit here; a lambda that calls within() still means the function, as
// it is resolved where the lambda is written.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// PNG stores its integers with the highest byte first: 64 becomes 00 00 00 40. The same order
// turns the colour 0xE03020FF into the bytes red E0, green 30, blue 20 and alpha FF.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
// checksum covers type and data; mixing the two up makes decoders reject the file.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// A real RGBA PNG of one colour, padded with a private chunk to at least
// `size` bytes.
std::string solidPNG(uint32_t w, uint32_t h, uint32_t rgba, size_t size = 0) {
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Each row starts with a filter byte, 0 for no filter. A 64 x 64 picture is therefore 64 * (1
    // + 256) = 16448 bytes before compression.
    raw += '\0';
    for (uint32_t x = 0; x < w; ++x) raw += be32(rgba);
  }
  // compressBound gives the largest size the result can have; compress then puts the real size
  // into `n`, and the buffer is cut down to it.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  std::string png = "\x89PNG\r\n\x1a\n";
  // Eight bits per channel and colour type 6, RGBA, then three zeros. The explicit length 5 is
  // needed because a plain literal would end at the first NUL.
  png += chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5));
  png += chunk("IDAT", z);
  // A chunk costs 12 bytes besides its data, counted here once for the padding and once for IEND.
  // With 100 bytes so far, `rest` is 124; a size of 13000 takes 12876 bytes of padding and comes
  // out at exactly 13000.
  const size_t rest = png.size() + 12 + 12;
  // The lower-case first letter marks the chunk as optional, so decoders that do not know it skip
  // it. A size already reached adds nothing.
  if (size > rest) png += chunk("vsKp", std::string(size - rest, '\0'));
  png += chunk("IEND", "");
  return png;
}

// The inline icon gives the browser no reason to ask for /favicon.ico. Title, head and body go in
// unescaped, so callers pass finished HTML.
std::string page(std::string_view title, std::string_view body, std::string_view head = "") {
  return fmt::format("<!doctype html><html><head><meta charset=utf-8><title>{}</title>"
                     "<link rel=icon href=\"data:,\">{}</head><body>{}</body></html>",
                     title, head, body);
}

// The fixture site. `/icons` points at its own icons and at one on another
// origin (localhost instead of 127.0.0.1) served without CORS.
class Site {
 public:
  Site() {
    // The handler holds `this` and reads http_, which is set only once Start has returned. No
    // request comes before that, since the address is not known to anyone until the constructor is
    // done.
    http_ = testsupport::LoopbackHTTP::Start([this](const testsupport::HTTPRequest& req,
                                                    testsupport::HTTPExchange& ex) { serve(req, ex); })
                .value();
  }
  std::string url(std::string_view path) const { return http_->BaseURL() + std::string(path); }

 private:
  void serve(const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
    auto html = [&](std::string body) { ex.Reply(200, "text/html; charset=utf-8", body); };
    const std::string& p = req.path;
    if (p == "/") {
      return html(page("首页", "<a id=blank href=\"/p2\" target=\"_blank\">新窗口</a>"
                               "<button id=open onclick=\"window.open('/p3')\">打开</button>"
                               "<a id=closer href=\"/closeself\" target=\"_blank\">自关</a>"));
    }
    if (p == "/p1") return html(page("一", "<h1>一</h1>"));
    if (p == "/p2") return html(page("二", "<h1>二</h1>"));
    if (p == "/p3") return html(page("三", "<h1>三</h1>"));
    if (p == "/dialogs") return html(page("对话框", "<p>dialogs</p>"));
    if (p == "/anchor") return html(page("锚点", "<a id=go href=\"#sec\">去</a><div style=\"height:3000px\"></div><h2 id=sec>节</h2>"));
    if (p == "/frame") return html(page("框架", "<iframe id=f src=\"/p1\"></iframe>"));
    // The delay gives a test time to see this tab active before it closes itself.
    if (p == "/closeself") return html(page("自关", "<script>setTimeout(() => window.close(), 200)</script>"));
    if (p == "/auth/callback") return html(page("登录回调", "<p>ok</p>"));
    if (p == "/redirecting") return html(page("正在跳转…", "<p>…</p>"));
    if (p == "/icons") {
      // Same server and port under another host name, which is enough for the browser to treat it
      // as a different origin.
      const std::string foreign = "http://localhost:" + std::to_string(http_->Port()) + "/foreign.png";
      // The candidates differ on purpose: one large picture, one small picture in a heavy file
      // with no size stated, one of 64 x 64, and one from the other origin. SavedTabsAndIcons
      // expects a 64 x 64 icon to be kept.
      return html(page("图标",
                       "<p>icons</p>",
                       "<link rel=icon sizes=\"300x300\" href=\"/i300.png\">"
                       "<link rel=icon href=\"/big.png\">"
                       "<link rel=icon sizes=\"64x64\" href=\"/i64.png\">"
                       "<link rel=apple-touch-icon href=\"" + foreign + "\">"));
    }
    if (p == "/i64.png") return ex.Reply(200, "image/png", solidPNG(64, 64, 0xE03020FF));
    if (p == "/i300.png") return ex.Reply(200, "image/png", solidPNG(300, 300, 0x2040E0FF));
    // Only 32 x 32 pixels, but padded to 13000 bytes, so the file's weight can matter apart from
    // its dimensions.
    if (p == "/big.png") return ex.Reply(200, "image/png", solidPNG(32, 32, 0x20E040FF, 13000));
    if (p == "/foreign.png") return ex.Reply(200, "image/png", solidPNG(64, 64, 0x000000FF));
    if (p == "/favicon.ico") return ex.Reply(404, "text/plain", "none");
    ex.Reply(404, "text/plain", "not found");
  }
  std::unique_ptr<testsupport::LoopbackHTTP> http_;
};

// The manager is the last member and so is destroyed first, while the site and the home folder its
// browser works with still exist.
class TabsChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
  }
  // A test that ended before start() has no manager to close. After Close, the background tasks
  // get 5 s to finish; one still running would fail the test that left it behind.
  void TearDown() override {
    if (m) {
      m->Close();
      EXPECT_TRUE(eventually([&] { return internals(*m).tasks.Running() == 0; }, 5s));
    }
  }
  // Overwrites `home` and `log` in the given options. A failed connect is recorded but does not
  // stop the test, because the fatal gtest checks cannot be used in a function that returns a
  // value.
  Manager& start(Options o = {}) {
    o.home = home.path();
    o.log = [](std::string_view line) { fmt::print(stderr, "log: {}\n", line); };
    m = Manager::New(std::move(o));
    auto out = m->Connect(within(), {});
    EXPECT_TRUE(out) << (out.error ? out.error->message : "");
    return *m;
  }
  Manager::Impl& in() { return internals(*m); }
  // Runs script in the active tab, as if the user did it.
  std::string eval(std::string_view expression) {
    // Failures come back as text in angle brackets, so they match no expected value and show up in
    // the message of the check that called.
    auto a = in().requireActive();
    if (!a) return "<" + a.error().message + ">";
    // The user gesture keeps the browser from blocking window.open as an unwanted popup. Promises
    // are awaited, and the result comes back as a value, not as a handle.
    auto raw = a->client->Call(within(), a->session, "Runtime.evaluate",
                               jsx::Obj({{"expression", expression}, {"returnByValue", true},
                                         {"userGesture", true}, {"awaitPromise", true}}));
    if (!raw) return "<" + raw.error().message + ">";
    auto v = jsx::Decode(*raw);
    // The result is read as a string, so scripts wrap other values in String(...) or end in ", ''"
    // when only their effect counts.
    return v ? jsx::Str(jsx::Path(*v, {"result", "value"})) : std::string();
  }
  std::string activeURL() {
    auto st = m->Status();
    for (const auto& t : st.tabs)
      if (t.active) return t.url;
    return "";
  }
  // Text for failure messages. It runs a script in the page, but gtest evaluates what is streamed
  // into a check only when that check fails.
  std::string describe() {
    auto st = m->Status();
    std::string out = "active " + st.activeTargetId + ":";
    for (const auto& t : st.tabs) out += " [" + t.id.substr(0, 6) + " " + t.url + (t.active ? " *" : "") + "]";
    return out + " page: " + eval("location.href + ' ' + document.readyState");
  }
  // The active tab shows `url`, loaded.
  bool activeIs(const std::string& url) {
    // The address from Status alone could be ahead of the page, and the page alone could be ahead
    // of the manager, so both must agree. The script's answer looks like the address followed by "
    // complete".
    return eventually([&] {
      return activeURL() == url && eval("location.href + ' ' + document.readyState") == url + " complete";
    });
  }
  // A new tab at `url`, active once it has loaded.
  std::string open(const std::string& url) {
    // As eval() reads the active tab, the wait below also proves that the new tab became the
    // active one. The id is returned even if that wait ran out.
    auto out = m->NewTabWithOptions(within(), url, false);
    EXPECT_TRUE(out) << (out.error ? out.error->message : "");
    // Not the blank document a new tab starts with.
    EXPECT_TRUE(eventually([&] { return eval("location.href + ' ' + document.readyState") == url + " complete"; }));
    return out.tab.id;
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  Site site;
  std::shared_ptr<Manager> m;
};

TEST_F(TabsChromium, ClosingTabs) {
  start();
  const std::string first = m->Status().activeTargetId;  // the blank tab of the launch
  const std::string p1 = open(site.url("/p1"));
  const std::string p2 = open(site.url("/p2"));
  ASSERT_EQ(m->Status().activeTargetId, p2);
  // The switch to the blank tab, then back.
  ASSERT_TRUE(m->SwitchTab(within(), first));
  ASSERT_TRUE(m->SwitchTab(within(), p2));

  // Closing the active tab attaches a web page before a blank one.
  auto out = m->CloseTab(within(), "");
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_EQ(out.status.activeTargetId, p1);
  EXPECT_EQ(out.status.tabs.size(), 2u);

  // Blank ids and an unknown one are passed over: the call succeeds and both tabs remain. In
  // particular, an empty id in this list does not mean the active tab.
  out = m->CloseTabs(within(), {" ", "no-such-tab", ""});
  ASSERT_TRUE(out);
  EXPECT_EQ(out.status.tabs.size(), 2u);

  // The last tab closed by an agent: a blank one takes its place.
  out = m->CloseTabs(within(), {first});
  ASSERT_TRUE(out) << out.error->message;
  // The agent is known only from the context. The same call without a session further down ends
  // the browser instead.
  out = m->CloseTab(WithAgentSession(within(), "agent-1"), p1);
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_TRUE(out.status.connected);
  ASSERT_EQ(out.status.tabs.size(), 1u);
  EXPECT_EQ(out.status.tabs[0].url, "about:blank");
  EXPECT_EQ(out.status.activeTargetId, out.status.tabs[0].id);

  // By a user: the browser goes.
  out = m->CloseTab(within(), "");
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_FALSE(out.status.connected);
  EXPECT_FALSE(out.status.managedRunning);
  EXPECT_TRUE(out.status.lastTabs.empty());
}

TEST_F(TabsChromium, NavigationHistoryAndDialogs) {
  start();
  open(site.url("/p1"));
  auto back = m->Navigate(within(), "back", "");  // the first entry: nothing to go back to
  ASSERT_TRUE(back) << back.error().message;
  // The test is that nothing happens, and that cannot be polled for, so a fixed time is given for
  // a wrong move to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(activeURL(), site.url("/p1"));

  ASSERT_TRUE(m->Navigate(within(), "goto", site.url("/p2")));
  ASSERT_TRUE(activeIs(site.url("/p2")));
  ASSERT_TRUE(m->Navigate(within(), "goto", site.url("/p3")));
  ASSERT_TRUE(activeIs(site.url("/p3")));
  // The history flags reach the status separately from the address, so a loaded page does not mean
  // they are up to date.
  ASSERT_TRUE(eventually([&] { return m->Status().canGoBack; }));
  auto st = m->Navigate(within(), "back", "");
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(activeIs(site.url("/p2")));
  ASSERT_TRUE(m->Navigate(within(), "back", ""));
  ASSERT_TRUE(activeIs(site.url("/p1")));
  // Spaces and capitals in the action are accepted. The history is p1, p2, p3; two steps back led
  // to p1, and this one leads to p2, with an entry on either side.
  ASSERT_TRUE(m->Navigate(within(), " FORWARD ", ""));
  ASSERT_TRUE(activeIs(site.url("/p2")));
  EXPECT_TRUE(eventually([&] { return m->Status().canGoBack && m->Status().canGoForward; }));
  ASSERT_TRUE(m->Navigate(within(), "reload", ""));

  // An in-page anchor and an inner frame that navigates.
  ASSERT_TRUE(m->Navigate(within(), "goto", site.url("/anchor")));
  ASSERT_TRUE(activeIs(site.url("/anchor")));
  eval("document.getElementById('go').click(), ''");
  // Jumping to an anchor loads no new document, yet the tab's address must follow it.
  ASSERT_TRUE(activeIs(site.url("/anchor#sec")));
  ASSERT_TRUE(m->Navigate(within(), "goto", site.url("/frame")));
  ASSERT_TRUE(activeIs(site.url("/frame")));
  // The frame goes to another page while the tab's own address must stay. Again there is no change
  // to wait for, hence the fixed pause.
  eval("document.getElementById('f').src = '/p3', ''");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(activeURL(), site.url("/frame"));

  // Dialogs.
  ASSERT_TRUE(m->Navigate(within(), "goto", site.url("/dialogs")));
  ASSERT_TRUE(activeIs(site.url("/dialogs")));
  // prompt() blocks the script that calls it. From a timer it opens after eval() has its answer;
  // called directly, it would hold up eval() itself.
  eval("setTimeout(() => { window.answer = prompt('名字？', '默认'); }, 0), ''");
  ASSERT_TRUE(eventually([&] { return m->Status().dialog.has_value(); }));
  EXPECT_EQ(m->Status().dialog->type, "prompt");
  EXPECT_EQ(m->Status().dialog->message, "名字？");
  EXPECT_EQ(m->Status().dialog->defaultPrompt, "默认");
  ASSERT_TRUE(m->HandleDialog(within(), true, "小明"));
  // Checked without waiting: the dialog must be gone from the status when HandleDialog returns.
  EXPECT_FALSE(m->Status().dialog.has_value());
  EXPECT_EQ(eval("window.answer"), "小明");

  // confirm() gives a boolean, turned into a string because eval() reads strings.
  eval("setTimeout(() => { window.answer = String(confirm('确定？')); }, 0), ''");
  ASSERT_TRUE(eventually([&] { return m->Status().dialog.has_value(); }));
  ASSERT_TRUE(m->HandleDialog(within(), false, ""));
  EXPECT_EQ(eval("window.answer"), "false");

  // A dialog that went away before the answer (here: answered behind the
  // manager's back) is cleared all the same.
  eval("setTimeout(() => alert('嗨'), 0), ''");
  ASSERT_TRUE(eventually([&] { return m->Status().dialog.has_value(); }));
  {
    auto a = in().requireActiveWithTarget().value();
    // Answers through the client directly, so the manager learns of the closing only from the
    // browser's event.
    ASSERT_TRUE(a.client->Call(within(), a.session, "Page.handleJavaScriptDialog", jsx::Obj({{"accept", true}})));
    ASSERT_TRUE(eventually([&] { return !m->Status().dialog.has_value(); }));
    // The lock lasts to the end of this block and is free again when the manager is called below.
    std::lock_guard lock(in().mu);  // as if the closing event had been missed
    in().dialogs[a.target] = browserapi::DialogInfo{.targetId = a.target, .type = "alert", .message = "嗨"};
  }
  ASSERT_TRUE(m->HandleDialog(within(), true, ""));
  EXPECT_FALSE(m->Status().dialog.has_value());

  // about:blank clears the title.
  ASSERT_TRUE(m->Navigate(within(), "goto", "about:blank"));
  auto status = m->Status();
  ASSERT_FALSE(status.tabs.empty());
  for (const auto& t : status.tabs)
    if (t.active) { EXPECT_EQ(t.title, "about:blank"); }
}

TEST_F(TabsChromium, PopupsFollowTheActiveTab) {
  start();
  // This `home` is a tab id and hides the fixture's folder of the same name for the rest of the
  // test.
  const std::string home = open(site.url("/"));
  eval("document.getElementById('blank').click(), ''");
  ASSERT_TRUE(activeIs(site.url("/p2"))) << describe();
  const std::string popup = m->Status().activeTargetId;
  EXPECT_NE(popup, home);
  // The popup took over as the active tab, but the next button is on the first page, and eval()
  // clicks only in the active one.
  ASSERT_TRUE(m->SwitchTab(within(), home));
  eval("document.getElementById('open').click(), ''");
  ASSERT_TRUE(activeIs(site.url("/p3")));

  // A page that closes itself: another tab is attached.
  ASSERT_TRUE(m->SwitchTab(within(), home));
  eval("document.getElementById('closer').click(), ''");
  ASSERT_TRUE(activeIs(site.url("/closeself")));
  // Both parts are needed. Between the closing and the next attachment no tab may be active;
  // activeURL() is then empty and already differs from the closed page.
  ASSERT_TRUE(eventually([&] {
    auto st = m->Status();
    return !st.activeTargetId.empty() && activeURL() != site.url("/closeself");
  }));
  EXPECT_TRUE(m->Status().connected);
}

TEST_F(TabsChromium, SavedTabsAndIcons) {
  start();
  // Loaded in the attached tab, whose load event the manager sees.
  ASSERT_TRUE(m->Navigate(within(), "goto", site.url("/icons")));
  // The icon file is named after the origin, not the page, which is why a path the site does not
  // even serve finds it below.
  const auto origin = normalizeFaviconOrigin(site.url("/")).value();
  const std::string file = home.Path("browser-favicons/" + origin.fileKey + ".png");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); })) << file;
  auto icon = m->GetCachedFavicon(site.url("/anything"));
  ASSERT_TRUE(icon.has_value());
  ASSERT_TRUE(isValidFaviconPNG(*icon, kMaxCapturedIcon));
  // The signature takes 8 bytes, and the first chunk's length and type take 4 each, so width and
  // height stand at bytes 16 to 23.
  EXPECT_EQ(icon->substr(16, 8), be32(64) + be32(64));

  open(site.url("/auth/callback?code=x&state=y"));
  open(site.url("/redirecting"));
  // Opened last on purpose: once p1 is in the saved file, the two pages before it have had their
  // turn, and their absence below means they were left out.
  open(site.url("/p1"));
  std::string saved;
  // Each try stores the text it read in `saved`, so the checks that follow work on the version
  // that contained p1.
  ASSERT_TRUE(eventually([&] {
    saved = config::ReadFile(home.Path("browser.json")).value_or("");
    return saved.find(site.url("/p1")) != std::string::npos;
  })) << saved;
  EXPECT_NE(saved.find(site.url("/icons")), std::string::npos) << saved;
  EXPECT_NE(saved.find(site.url("/p1")), std::string::npos) << saved;
  // The login page is searched for by path and by query, and the redirecting page by path and by
  // title, so no trace of either may remain.
  EXPECT_EQ(saved.find("callback"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("code=x"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("redirecting"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("正在跳转"), std::string::npos) << saved;
  auto st = m->Status();
  for (const auto& s : st.frequentSites) EXPECT_EQ(s.url.find("callback"), std::string::npos);

  // The browser comes back with its saved tabs.
  (void)m->Disconnect(Stop::kStopBrowser);
  auto out = m->Connect(within(), {});
  ASSERT_TRUE(out) << out.error->message;
  // Connect can return while the tabs are still being restored, so the flag is polled, under the
  // manager's lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(in().mu);
    return !in().restoringTabs;
  }));
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> urls;
    for (const auto& t : m->Status().tabs) urls.push_back(t.url);
    return std::find(urls.begin(), urls.end(), site.url("/icons")) != urls.end() &&
           std::find(urls.begin(), urls.end(), site.url("/p1")) != urls.end();
  }));
  // p1 was the active tab at the stop and is active again, not the blank tab or whichever was
  // restored first.
  EXPECT_EQ(activeURL(), site.url("/p1"));
  for (const auto& t : m->Status().tabs) EXPECT_EQ(t.url.find("callback"), std::string::npos);
}

TEST_F(TabsChromium, TheWindowGrowsToHoldTheViewport) {
  auto x = testsupport::Xvfb::Start();
  ASSERT_TRUE(x) << x.error().message;
  // Replaces the headless setting from SetUp; it must come before start(), since the window
  // depends on the mode the browser is launched in.
  env.Set("VESK_BROWSER_HEADLESS", nullptr);
  env.Set("WAYLAND_DISPLAY", nullptr);
  env.Set("DISPLAY", (*x)->Display().c_str());
  start();
  auto a = in().requireActiveWithTarget().value();
  auto win = readHostWindow(within(), *a.client, a.target);
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(win->state, "normal");
  // The same 1440 x 1040 that a windowed launch passes as --window-size.
  EXPECT_EQ(win->width, 1440);
  EXPECT_EQ(win->height, 1040);
  // Sent with an empty session, so it goes to the browser and not to a page. At 1000 wide, the
  // window is now too narrow for the viewport asked for below.
  ASSERT_TRUE(a.client->Call(within(), "", "Browser.setWindowBounds",
                             jsx::Obj({{"windowId", win->windowID},
                                       {"bounds", jsx::Obj({{"width", 1000}, {"height", 800}})}})));
  // The new bounds do not have to show at once, and going on too early would let the old, larger
  // window satisfy the checks at the end.
  ASSERT_TRUE(eventually([&] {
    auto w = readHostWindow(within(), *a.client, a.target);
    return w && w->width == 1000 && w->height == 800;
  }));

  auto out = m->SetViewport(within(), {.width = 1280, .height = 800});
  ASSERT_TRUE(out.applied);
  ASSERT_FALSE(out.error.has_value()) << out.error->message;
  auto grown = readHostWindow(within(), *a.client, a.target);
  ASSERT_TRUE(grown.has_value());
  // The window must be larger than the viewport: at least 16 more than 1280 in width and 140 more
  // than 800 in height.
  EXPECT_GE(grown->width, 1296);
  EXPECT_GE(grown->height, 940);
  EXPECT_EQ(out.state.width, 1280);
  EXPECT_EQ(out.state.height, 800);
  // The window has only a lower bound, but the page itself must measure exactly the size asked
  // for.
  EXPECT_EQ(eval("String(window.innerWidth) + 'x' + String(window.innerHeight)"), "1280x800");
}

}  // namespace
}  // namespace vesk::browser
