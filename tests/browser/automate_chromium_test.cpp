// The automation commands with Debian's chromium (headless) against the
// loopback fixture site: navigation and the ready wait, dialogs, tabs by
// reference, the numbered snapshot (golden replies) and screenshots.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "support/automation_site.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Ctx within(std::chrono::seconds d = 30s) { return vesk::Ctx::Background().WithTimeout(d); }

template <class F>
bool eventually(F done, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The processes of a group whose command line holds `arg` (a zygote's
// children set theirs as one line).
std::vector<int> groupWith(int pgid, std::string_view arg) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (::getpgid(pid) != pgid) continue;
    std::ifstream in(e.path() / "cmdline");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(arg) != std::string::npos) out.push_back(pid);
  }
  return out;
}

uint32_t pngWidth(const std::string& png) {
  if (png.size() < 24) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
  return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
}

uint32_t pngHeight(const std::string& png) {
  if (png.size() < 24) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
  return b(20) << 24 | b(21) << 16 | b(22) << 8 | b(23);
}

class AutomateChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
    m = Manager::New(
        {.home = home.path(), .log = [](std::string_view line) { fmt::print(stderr, "log: {}\n", line); }});
    auto out = m->Connect(within(), {});
    ASSERT_TRUE(out) << (out.error ? out.error->message : "");
  }
  void TearDown() override {
    site.release();
    if (m) {
      m->Close();
      EXPECT_TRUE(eventually([&] { return internals(*m).tasks.Running() == 0; }, 5s));
    }
  }
  Manager::Impl& in() { return internals(*m); }
  browserapi::NavResult go(std::string_view path, std::string_view tab = "") {
    auto nav = m->NavigateTab(within(), tab, "goto", site.url(path));
    EXPECT_TRUE(nav) << nav.error().message;
    return nav.value_or(browserapi::NavResult{});
  }
  // Runs script in the active tab, as the page itself would.
  void run(std::string_view expression) {
    auto a = in().requireActive();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->client->Call(within(), a->session, "Runtime.evaluate", jsx::Obj({{"expression", expression}})));
  }
  bool dialogOpen(std::string_view tab) {
    return eventually([&] { return in().currentDialogForTarget(tab).has_value(); });
  }
  std::string activeID() { return m->Status().activeTargetId; }

  // The snapshot as JSON, with the site's addresses and the tab's id made
  // stable.
  std::string normalised(const browserapi::SnapshotResult& r) {
    std::string json = jsx::MarshalIndent(browserapi::ToJSON(r)).value();
    auto replace = [&](const std::string& from, std::string_view to) {
      for (size_t at = json.find(from); at != std::string::npos; at = json.find(from, at + to.size()))
        json.replace(at, from.size(), to);
    };
    replace(site.url(""), "http://SITE");
    replace(site.otherURL(""), "http://OTHER");
    replace(r.targetId, "TAB");
    return json + "\n";
  }
  void expectGolden(const browserapi::SnapshotResult& r, std::string_view name) {
    const std::string path = std::string(VESK_GOLDEN_DIR) + "/" + std::string(name) + ".json";
    const std::string got = normalised(r);
    if (const char* update = std::getenv("VESK_GOLDEN_UPDATE"); update && std::string_view(update) == "1") {
      std::ofstream(path) << got;
      return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no golden file " << path;
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want) << name;
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  testsupport::AutomationSite site;
  std::shared_ptr<Manager> m;
};

TEST_F(AutomateChromium, NavigationAndTheReadyWait) {
  // Back on the first entry is a quiet no-op.
  auto first = m->NavigateTab(within(), "", "back", "");
  ASSERT_TRUE(first) << first.error().message;

  EXPECT_EQ(go("/p1").title, "一");
  auto two = go("/p2");
  EXPECT_EQ(two.title, "二");
  EXPECT_EQ(two.url, site.url("/p2"));
  auto back = m->NavigateTab(within(), "", "back", "");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->url, site.url("/p1"));
  EXPECT_EQ(back->title, "一");
  auto forward = m->NavigateTab(within(), "1", "forward", "");
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->url, site.url("/p2"));
  auto reload = m->NavigateTab(within(), "", "reload", "");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->title, "二");

  // A page that stays "interactive" is taken after the grace.
  auto started = std::chrono::steady_clock::now();
  auto interactive = go("/interactive");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(interactive.title, "未完");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);

  // A slow page ends the wait at the deadline, without an error; "stop"
  // returns at once.
  started = std::chrono::steady_clock::now();
  auto slow = m->NavigateTab(within(), "", "goto", site.url("/slow"));
  took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_GE(took, 5500ms);
  EXPECT_LT(took, 10s);
  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->NavigateTab(within(), "", "stop", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(AutomateChromium, Dialogs) {
  go("/form");
  const std::string tab = activeID();
  ASSERT_TRUE(m->Snapshot(within(), "", 0));
  auto numbered = in().lookupSnapshotElement(tab, 1);
  ASSERT_TRUE(numbered);
  run("setTimeout(() => alert('你好'), 0)");
  ASSERT_TRUE(dialogOpen(tab));
  // Refused at once, with the numbering kept.
  auto snap = m->Snapshot(within(), "", 0);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message,
            "页面当前存在未处理的原生弹窗（alert：「你好」），请先运行 vesk browser dialog accept "
            "或 vesk browser "
            "dialog dismiss");
  auto kept = in().lookupSnapshotElement(tab, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->domPath, numbered->domPath);
  auto status = m->DialogTab(within(), "", "status", "");
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->dialog);
  EXPECT_EQ(status->dialog->type, "alert");
  auto ok = m->DialogTab(within(), "", "accept", "");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->handled);
  ASSERT_TRUE(m->Snapshot(within(), "", 0));

  // A prompt answered with a text; the page sees it.
  run("setTimeout(() => { document.title = 'got:' + prompt('名字？', 'x'); }, 0)");
  ASSERT_TRUE(dialogOpen(tab));
  ASSERT_TRUE(m->DialogTab(within(), "", "ok", "小明"));
  EXPECT_TRUE(eventually([&] { return m->ListTabs(within()).front().title == "got:小明"; }));

  // A confirm that opens while a page script runs cancels the script.
  auto during = std::async(std::launch::async, [&] {
    auto a = in().requireActive().value();
    TabSession s{.client = a.client, .targetID = tab, .sessionID = a.session, .active = true};
    bool dialog = false;
    auto r = in().evalGuarded(within(), s, "confirm('继续？')", &dialog);
    return std::pair{r.has_value(), dialog};
  });
  ASSERT_EQ(during.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(during.get(), std::pair(false, true));
  ASSERT_TRUE(dialogOpen(tab));
  ASSERT_TRUE(m->DialogTab(within(), "", "dismiss", ""));

  // Nothing showing: no error, and nothing was handled.
  auto none = m->DialogTab(within(), "", "accept", "");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->handled);
}

TEST_F(AutomateChromium, TabsByReference) {
  go("/p1");
  const std::string first = activeID();
  auto bg = m->OpenWithOptions(within(), {.url = site.url("/p2"), .background = true});
  ASSERT_TRUE(bg) << bg.error->message;
  EXPECT_EQ(bg.title, "二");
  EXPECT_EQ(activeID(), first);
  EXPECT_FALSE(bg.wsURL.empty());

  // A background tab: attached, used and detached, and the active tab stays.
  auto snap = m->SnapshotWithOptions(WithAgentSession(within(), "agent-1"), bg.targetID, 0, "");
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->title, "二");
  EXPECT_EQ(activeID(), first);
  {
    std::lock_guard lock(in().mu);
    EXPECT_TRUE(in().tempSessions.empty());
    EXPECT_EQ(in().tabSessions[bg.targetID], "agent-1");
  }
  // A prefix in lower case, long enough to hold a letter (all digits would be a position).
  size_t n = 8;
  while (n < bg.targetID.size() && bg.targetID.find_first_not_of("0123456789") >= n) ++n;
  auto nav = m->NavigateTab(within(), AsciiLower(bg.targetID.substr(0, n)), "goto", site.url("/p3"));
  ASSERT_TRUE(nav) << nav.error().message;
  EXPECT_EQ(nav->title, "三");

  auto tabs = m->ListTabs(within());
  ASSERT_GE(tabs.size(), 2u);
  auto switched = m->SwitchTabByRef(within(), bg.targetID);
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(activeID(), bg.targetID);
  auto closed = m->CloseTabByRef(within(), "");
  ASSERT_TRUE(closed) << closed.error->message;
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : m->ListTabs(within()))
      if (t.id == bg.targetID) return false;
    return true;
  }));

  auto opened = m->OpenWithOptions(within(), {.newTab = true});
  ASSERT_TRUE(opened) << opened.error->message;
  EXPECT_EQ(opened.url, "about:blank");
  EXPECT_EQ(activeID(), opened.targetID);
  auto same = m->OpenWithOptions(within(), {.url = site.url("/p1")});
  ASSERT_TRUE(same);
  EXPECT_EQ(same.targetID, opened.targetID);
  EXPECT_EQ(same.title, "一");

  auto mobile = m->ApplyViewport(within(), {.preset = "mobile"});
  ASSERT_TRUE(mobile) << mobile.error().message;
  EXPECT_EQ(mobile->width, 390);
  EXPECT_EQ(mobile->height, 844);
  EXPECT_TRUE(mobile->mobile);
  auto back = m->ApplyViewport(within(), {.automatic = true});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mode, "auto");
}

TEST_F(AutomateChromium, GoldenSnapshots) {
  for (const char* name : {"form", "table", "modal", "frames"}) {
    go(std::string("/") + name);
    if (std::string_view(name) == "frames") {
      ASSERT_TRUE(eventually([&] {
        auto s = m->Snapshot(within(), "", 0);
        return s && s->text.find("外域") == std::string::npos && s->text.find("同源框架") != std::string::npos;
      }));
    }
    auto snap = m->Snapshot(within(), "", 0);
    ASSERT_TRUE(snap) << name << ": " << snap.error().message;
    expectGolden(*snap, name);
  }
}

TEST_F(AutomateChromium, SnapshotRules) {
  go("/form");
  const std::string tab = activeID();
  auto one = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(one);
  auto save = std::find_if(one->elements.begin(), one->elements.end(), [](auto& e) { return e.text == "保存"; });
  ASSERT_NE(save, one->elements.end());
  // The numbers survive a second snapshot, and a navigation clears them.
  auto two = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->elements.size(), one->elements.size());
  auto cached = in().lookupSnapshotElement(tab, save->index);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->domPath, "#save");
  go("/p1");
  EXPECT_FALSE(in().lookupSnapshotElement(tab, save->index));

  go("/many?n=400");
  struct Limit {
    int asked;
    size_t got;
  } limits[] = {{0, 80}, {-3, 80}, {5, 5}, {1000, 300}};
  for (const auto& l : limits) {
    auto s = m->Snapshot(within(), "", l.asked);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->elements.size(), l.got) << "limit " << l.asked;
  }

  go("/text?n=1500");
  auto whole = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, [] {
    std::string s;
    for (int i = 0; i < 1500; ++i) s += "字";
    return s;
  }());
  go("/text?n=1501");
  auto cut = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->text.ends_with("字…"));
  EXPECT_EQ(cut->text.size(), whole->text.size() + std::string("…").size());

  // A cut never splits a surrogate pair: the label loses the whole emoji.
  go("/emoji");
  auto emoji = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(emoji);
  ASSERT_EQ(emoji->elements.size(), 1u);
  EXPECT_EQ(emoji->elements[0].text, std::string(79, 'a'));

  go("/frames");
  auto bad = m->SnapshotWithOptions(within(), "", 0, "[[");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("CSS 选择器语法无效（--scope）："));
  auto missing = m->SnapshotWithOptions(within(), "", 0, "#nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "未找到 --scope 匹配区域：#nothing");
  auto framed = m->SnapshotWithOptions(within(), "", 0, "#framed");
  ASSERT_TRUE(framed) << framed.error().message;
  ASSERT_EQ(framed->elements.size(), 1u);
  EXPECT_EQ(framed->elements[0].text, "框内按钮");
  EXPECT_GT(framed->elements[0].y, 20);  // in the frame's place on the page
  auto inFrame = in().lookupSnapshotElement(activeID(), 1);
  ASSERT_TRUE(inFrame);
  EXPECT_EQ(inFrame->framePath, std::vector<std::string>{"#same"});
}

TEST_F(AutomateChromium, ADyingPageOrBrowserFailsTheCommandInFlight) {
  int browser = 0;
  {
    std::lock_guard lock(in().mu);
    browser = in().managedPID;
  }
  ASSERT_GT(browser, 0);
  auto slowGoto = [&] {
    auto nav = std::async(std::launch::async, [&] { return m->NavigateTab(within(), "", "goto", site.url("/slow")); });
    // The page has begun: it is listed with its address and still loads.
    EXPECT_TRUE(eventually([&] {
      for (const auto& t : m->Status().tabs)
        if (t.active && t.url.find("/slow") != std::string::npos) return true;
      return false;
    }));
    std::this_thread::sleep_for(300ms);
    return nav;
  };

  // The tab's renderer dies under a load: the goto fails, and so does a
  // snapshot right after, until the tab navigates again.
  auto nav = slowGoto();
  const std::vector<int> renderers = groupWith(browser, "--type=renderer");
  ASSERT_FALSE(renderers.empty());
  for (int pid : renderers) ::kill(pid, SIGKILL);
  ASSERT_EQ(nav.wait_for(10s), std::future_status::ready);
  auto crashed = nav.get();
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message, "标签页已崩溃");
  auto snap = m->Snapshot(within(), "", 0);
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().message, HasSubstr("标签页已崩溃"));
  go("/big");
  EXPECT_TRUE(m->Snapshot(within(), "", 0));

  // The whole browser dies under a load: the goto fails with the lost
  // connection, not a socket's error.
  nav = slowGoto();
  ASSERT_EQ(::kill(-browser, SIGKILL), 0);
  ASSERT_EQ(nav.wait_for(10s), std::future_status::ready);
  auto lost = nav.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "浏览器连接已断开");
}

// The browser's main process dies between two commands: the next one says
// the connection was lost, not that its target is missing from a browser
// brought up afresh; the one after brings a browser up again.
TEST_F(AutomateChromium, ACommandAfterTheBrowserDiedSaysTheConnectionWasLost) {
  go("/form");
  int browser = 0;
  {
    std::lock_guard lock(in().mu);
    browser = in().managedPID;
  }
  ASSERT_GT(browser, 0);
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !m->Status().connected; }));
  auto lost = m->Automate().Click(within(), {.target = "#more"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "浏览器连接已断开");
  go("/form");
  EXPECT_TRUE(m->Automate().Click(within(), {.target = "#more"}));
}

TEST_F(AutomateChromium, Screenshots) {
  go("/tall");
  auto shot = m->Screenshot(within(), "", false);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_TRUE(shot->starts_with("\x89PNG"));
  auto snap = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(snap);
  // Device pixels per CSS pixel.
  const double ratio = pngHeight(*shot) / snap->viewport[1];
  ASSERT_GE(ratio, 1);
  auto full = m->Screenshot(within(), "", true);
  ASSERT_TRUE(full) << full.error().message;
  // 16384 CSS pixels of the page at most, scaled into the pixel budget.
  const double w = pngWidth(*full), h = pngHeight(*full);
  EXPECT_LE(w * h, 4.0 * 1024 * 1024 * 1.01);
  EXPECT_NEAR(h / w, 16384.0 / snap->viewport[0], 0.05 * 16384.0 / snap->viewport[0]);

  // A page of noise too large to send at full scale: still an image, and
  // the browser keeps its connection and tabs.
  go("/noise");
  const size_t tabs = m->Status().tabs.size();
  auto noise = m->Screenshot(within(), "", true);
  ASSERT_TRUE(noise) << noise.error().message;
  EXPECT_TRUE(noise->starts_with("\x89PNG"));
  EXPECT_LE(static_cast<double>(pngWidth(*noise)) * pngHeight(*noise), 4.0 * 1024 * 1024 * 1.01);
  EXPECT_NEAR(static_cast<double>(pngHeight(*noise)) / pngWidth(*noise), 2.0, 0.05);
  EXPECT_TRUE(m->Status().connected);
  EXPECT_EQ(m->Status().tabs.size(), tabs);
  EXPECT_TRUE(m->Snapshot(within(), "", 0));
}

}  // namespace
}  // namespace vesk::browser
