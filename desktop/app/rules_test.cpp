/*
 * Pins down the GTK-free rules of the desktop app: main window layout, the screen after setup,
 * popout matching, placement and storage, and the tray and update prompts. Most tests walk a table
 * of inputs or call a rule directly and compare plain values, so no window is needed. The two
 * storage tests differ: they point `VESK_HOME` at a temporary folder and go through the real
 * `popouts.json`. Expected keys, labels and pixel positions are written out in full, so a change
 * to a rule's output has to be made here as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/layout.h"
#include "app/popout_logic.h"
#include "app/prompts.h"
#include "core/env.h"
#include "core/json.h"
#include "testkit/testkit.h"

namespace vesk::desktop::app {
namespace {

TEST(AppLayout, MainPlacementAndBands) {
  // The window is at most 1180 by 760, centred, with at least 20 pixels free on every side. Here x
  // is (1366 - 1180) / 2 = 93, while the height is cut to 728 - 40 = 688.
  EXPECT_EQ(PlaceMainWindow({0, 0, 1366, 728}), (Rect{93, 20, 1180, 688}));
  EXPECT_EQ(PlaceMainWindow({0, 0, 1920, 1040}), (Rect{370, 140, 1180, 760}));
  // Both sides are cut here, and the result is offset by the work area's own origin: 100 + 20 and
  // 50 + 20.
  EXPECT_EQ(PlaceMainWindow({100, 50, 800, 600}), (Rect{120, 70, 760, 560}));
  // The resize band is 7 pixels deep. In an 800 by 600 window x = 6 and x = 793 are still edges,
  // while 792 is not. Where two bands meet the corner wins, and a maximised window has no edges at
  // all.
  struct Case {
    int x, y;
    bool maxed;
    Edge edge;
  } cases[] = {{0, 0, false, Edge::kTopLeft},   {799, 0, false, Edge::kTopRight}, {3, 599, false, Edge::kBottomLeft},
               {799, 599, false, Edge::kBottomRight}, {400, 6, false, Edge::kTop}, {400, 7, false, Edge::kNone},
               {6, 300, false, Edge::kLeft},    {793, 300, false, Edge::kRight}, {792, 300, false, Edge::kNone},
               {400, 593, false, Edge::kBottom}, {0, 0, true, Edge::kNone}};
  for (const Case& c : cases) EXPECT_EQ(ResizeEdgeAt(c.x, c.y, 800, 600, c.maxed), c.edge) << c.x << "," << c.y;
  // The caption strip covers y = 0 to 47, and setting the first flag switches it off even inside
  // that range.
  EXPECT_TRUE(IsCaptionAt(47, false, false));
  EXPECT_FALSE(IsCaptionAt(48, false, false));
  EXPECT_FALSE(IsCaptionAt(10, true, false));
}

TEST(AppLayout, SetupResults) {
  // Each row gives a setup reply plus the remote settings from the environment. A row ends either
  // with a page to load or with a status text and `retry`, not with both. An address is trimmed
  // before use, and one without a scheme counts as no address.
  struct Case {
    std::string name;
    SetupResult r;
    bool envRemote;
    std::string envUrl;
    std::string page, status, detail;
    bool remote, retry;
  } cases[] = {
      {"local", {.ok = true, .url = "http://127.0.0.1:7799/"}, false, "", "http://127.0.0.1:7799/", "", "", false, false},
      {"local empty", {.ok = true}, false, "", "http://127.0.0.1:7720/", "", "", false, false},
      {"failed", {.error = "端口被占用"}, false, "", "", "无法启动服务", "端口被占用", false, true},
      {"failed bare", {}, false, "", "", "无法启动服务", "请确认 bin/vesk 完整并重试", false, true},
      {"remote reply", {.ok = true, .remote = true, .url = " https://h.example/ "}, false, "", "https://h.example/", "",
       "", true, false},
      {"remote variable", {}, true, "http://10.0.0.2:7720/", "http://10.0.0.2:7720/", "", "", true, false},
      {"remote refused url", {}, true, "no-scheme", "", "当前处于远程模式", "", true, true},
      {"remote no url", {.ok = true, .remote = true}, false, "", "", "当前处于远程模式", "", true, true},
  };
  for (const Case& c : cases) {
    SetupScreen s = ScreenAfterSetup(c.r, c.envRemote, c.envUrl);
    EXPECT_EQ(s.pageUrl, c.page) << c.name;
    EXPECT_EQ(s.status, c.status) << c.name;
    // An empty `detail` in the table means "not compared", so the rows for remote mode without a
    // usable address do not check that text.
    if (!c.detail.empty()) {
      EXPECT_EQ(s.detail, c.detail) << c.name;
    }
    EXPECT_EQ(s.remote, c.remote) << c.name;
    EXPECT_EQ(s.retry, c.retry) << c.name;
  }
  // Covers the detail text the table skips: it has to name the variable the user must set.
  EXPECT_NE(ScreenAfterSetup({}, true, "").detail.find("VESK_REMOTE_URL"), std::string::npos);
}

TEST(AppPopouts, KindsKeysAndSessions) {
  // The slot is part of the key as a number: "007" becomes 7, and "1a", which is not a number,
  // becomes 0. For files popouts the session id identifies the window, or else the folder. A
  // relative file path is qualified by its session, and root fields take precedence over `path`.
  // The last row shows that `popoutx` is not mistaken for `popout` and that the fragment stays out
  // of the value.
  struct Case {
    std::string url;
    PopoutKind kind;
    std::string key;
  } cases[] = {
      {"http://h/?popout=1#abc", PopoutKind::kSession, ""},
      {"http://h/?popout=files&sid=s1&slot=007", PopoutKind::kFiles, "tool:files:7:s1"},
      {"http://h/?popout=files&dir=%2Ftmp%20x&slot=000", PopoutKind::kFiles, "tool:files:0:/tmp x"},
      {"http://h/?popout=browser&slot=1a", PopoutKind::kBrowser, "tool:browser:0"},
      {"http://h/?popout=computer", PopoutKind::kComputer, "tool:computer:0"},
      {"http://h/?popout=file&path=~/a.txt", PopoutKind::kFile, "file:0:~/a.txt"},
      {"http://h/?popout=file&path=src/a.go&sid=s2", PopoutKind::kFile, "file:0:s2:src/a.go"},
      {"http://h/?popout=file&path=C:/x", PopoutKind::kFile, "file:0:C:/x"},
      {"http://h/?popout=file&rootKind=git&rootId=r&rel=a+b&path=x", PopoutKind::kFile, "file:root:0:git:r:a b"},
      {"http://h/?popout=file", PopoutKind::kFile, ""},
      {"http://h/?popoutx=file&popout=file&path=/p#frag", PopoutKind::kFile, "file:0:/p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PopoutKindOf(c.url), c.kind) << c.url;
    EXPECT_EQ(PopoutKey(c.url, c.kind), c.key) << c.url;
  }
  // Lower-case hex digits decode too. "%zz" is not hex and "%4" is cut short, so both stay as they
  // are.
  EXPECT_EQ(PercentDecode("a%2fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(SessionIdFromUrl("http://h/?popout=1#s1/files"), "s1");
  for (const char* u : {"http://h/#new", "http://h/#trust-x", "http://h/#trust:x", "http://h/#", "http://h/"})
    EXPECT_EQ(SessionIdFromUrl(u), "") << u;
  // Ids are trimmed before duplicates are dropped, so " a " and "a" count as one. The first
  // occurrence sets the order.
  EXPECT_EQ(NormalizeSessionIds({" a ", "new", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
}

TEST(AppPopouts, Titles) {
  // A page title that is only "Vesk" counts as no title. A file popout then falls back to its
  // `name` parameter or the last part of `path`, and to the kind's own name when it has neither.
  struct Case {
    std::string url, title;
    PopoutKind kind;
    std::string want;
  } cases[] = {
      {"", " 会话一 · Vesk ", PopoutKind::kSession, "会话一"},
      {"", "文档 — Vesk", PopoutKind::kFile, "文档"},
      {"", "Vesk", PopoutKind::kSession, "新会话"},
      {"http://h/?popout=file&path=/a/b/c.txt", "", PopoutKind::kFile, "c.txt"},
      {"http://h/?popout=file&name=n.md", " Vesk ", PopoutKind::kFile, "n.md"},
      {"http://h/?popout=file", "", PopoutKind::kFile, "文件"},
      {"", "", PopoutKind::kBrowser, "远程浏览器"},
      {"", "", PopoutKind::kComputer, "远程电脑"},
      {"", "", PopoutKind::kFiles, "文件"},
  };
  for (const Case& c : cases) EXPECT_EQ(PopoutTitle(c.url, c.title, c.kind), c.want) << c.title;
}

TEST(AppPopouts, Placement) {
  const Rect work{0, 0, 1920, 1040};
  // Centred and moved one step down-right; the seventh of a group lands on the first.
  EXPECT_EQ(PlacePopout(PopoutKind::kFiles, work, {}, 0), (Rect{388, 148, 1200, 800}));
  // The step is 28 pixels. The centred corner is ((1920 - 1200) / 2, (1040 - 800) / 2) = (360,
  // 120), so index 0 gives (388, 148) and index 1 gives (416, 176).
  EXPECT_EQ(PlacePopout(PopoutKind::kFiles, work, {}, 1), (Rect{416, 176, 1200, 800}));
  EXPECT_EQ(PlacePopout(PopoutKind::kFiles, work, {}, 6), PlacePopout(PopoutKind::kFiles, work, {}, 0));
  // A small work area holds the size; a stored position off the work area is nudged in.
  EXPECT_EQ(PlacePopout(PopoutKind::kSession, {0, 0, 800, 600}, {}, 0), (Rect{0, 0, 800, 600}));
  // At x = 1800 a window 960 wide would end at 2760, past the right edge at 1920. The expected
  // corner is (32, 32), not the nearest one that fits, and the stored size is kept.
  StoredPlacement off{.size = Size{960, 720}, .position = std::pair{1800, 900}};
  EXPECT_EQ(PlacePopout(PopoutKind::kFile, work, off, 0), (Rect{32, 32, 960, 720}));
  // A position that fits is used as the base, and the cascade step is still added: 100 + 28 and
  // 200 + 28.
  StoredPlacement at{.size = Size{500, 450}, .position = std::pair{100, 200}};
  EXPECT_EQ(PlacePopout(PopoutKind::kFile, work, at, 1), (Rect{128, 228, 500, 450}));
}

TEST(AppPopouts, StoredSizes) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home("VESK_HOME", tmp.path());
  // A width of 0 and one of 16385 lie just outside the accepted range. The file popout's valid
  // position must be ignored too, because a position counts only together with a size.
  tmp.Write("popouts.json", "{\"other\":1,\"FilePopoutWidth\":0,\"FilePopoutHeight\":500,\"FilePopoutX\":5,"
                            "\"FilePopoutY\":6,\"PopoutWidth\":16385,\"PopoutHeight\":600}");
  EXPECT_FALSE(LoadPopoutPlacement(PopoutKind::kFile).size);
  EXPECT_FALSE(LoadPopoutPlacement(PopoutKind::kFile).position);
  EXPECT_FALSE(LoadPopoutPlacement(PopoutKind::kSession).size);
  // A negative x is legitimate and has to survive the round trip, as with a monitor left of the
  // primary one.
  EXPECT_TRUE(SavePopoutPlacement(PopoutKind::kFile, {-10, 20, 700, 500}));
  EXPECT_FALSE(SavePopoutPlacement(PopoutKind::kBrowser, {0, 0, 519, 500})) << "below the minimum";
  EXPECT_TRUE(SavePopoutPlacement(PopoutKind::kComputer, {0, 0, 800, 600}));
  auto file = LoadPopoutPlacement(PopoutKind::kFile);
  EXPECT_EQ(file.size, (Size{700, 500}));
  EXPECT_EQ(file.position, (std::pair{-10, 20}));
  // Saved as the computer popout and read back as the files popout: the tool kinds share one
  // remembered size.
  EXPECT_EQ(LoadPopoutPlacement(PopoutKind::kFiles).size, (Size{800, 600}));
  auto doc = ParseJson(testkit::ReadAll(tmp.Path("popouts.json")));
  // The unrelated member written at the start must still be there after two saves.
  EXPECT_EQ(IntegerField(*doc, "other"), 1);
}

TEST(AppPopouts, DamagedStoreIsKeptAside) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home("VESK_HOME", tmp.path());
  // The first text is cut off and does not parse; the second is valid JSON but not an object.
  // Neither can take new members, so a save has to start a fresh store.
  for (const char* damaged : {"{\"PopoutWidth\":900,", "[1]"}) {
    SCOPED_TRACE(damaged);
    tmp.Write("popouts.json", damaged);
    EXPECT_TRUE(SavePopoutPlacement(PopoutKind::kSession, {0, 0, 900, 700}));
    EXPECT_EQ(LoadPopoutPlacement(PopoutKind::kSession).size, (Size{900, 700}));
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("popouts.json.corrupt-")) aside.push_back(testkit::ReadAll(e.path().string()));
      // Clearing everything except the store keeps the first round's copy from being counted in
      // the second.
      if (name != "popouts.json") std::filesystem::remove(e.path());
    }
    // Comparing the whole list checks both that exactly one copy was made and that it holds the
    // damaged text unchanged.
    EXPECT_EQ(aside, std::vector<std::string>{damaged});
  }
}

TEST(AppPopouts, OpeningRules) {
  // Indexes matter below: 0 is an open tool, 1 an open session and 2 a closed session.
  std::vector<PopoutEntry> list = {
      {PopoutKind::kFiles, "tool:files:0:s1", {}, true},
      {PopoutKind::kSession, "", {"s9"}, true},
      {PopoutKind::kSession, "", {"s8"}, false},
  };
  auto same = DecideOpen("http://h/?popout=files&sid=s1", list);
  EXPECT_EQ(same.bringForward, 0u);
  EXPECT_TRUE(same.opened);
  auto other = DecideOpen("http://h/?popout=files&sid=s2", list);
  EXPECT_TRUE(other.create);
  // One open popout of the tool group already exists, so the new one takes index 1. The session
  // popouts are not counted.
  EXPECT_EQ(other.cascade, 1);
  EXPECT_EQ(DecideOpen("http://h/?popout=1#s9", list).bringForward, 1u);
  EXPECT_TRUE(DecideOpen("http://h/?popout=1#s8", list).create) << "a closed popout never matches";
  // "new" normalises to an empty id, which matches no popout, so each such request makes another
  // window.
  EXPECT_TRUE(DecideOpen("http://h/?popout=1#new", list).create);
  EXPECT_FALSE(DecideOpen("", list).opened);
  EXPECT_EQ(CollectPopoutSessions(list, std::nullopt), (std::vector<std::string>{"s9"}));
  EXPECT_TRUE(CollectPopoutSessions(list, 1).empty());
  EXPECT_EQ(FindSessionPopout(list, " s9 ", std::nullopt), 1u);
  EXPECT_FALSE(FindSessionPopout(list, "s9", 1));

  // 64 entries reach `kMaxPopouts`, so nothing more may be created and an existing popout comes
  // forward instead.
  std::vector<PopoutEntry> full(64, PopoutEntry{PopoutKind::kSession, "", {}, true});
  full[10].kind = PopoutKind::kBrowser;
  auto limit = DecideOpen("http://h/?popout=computer", full);
  EXPECT_FALSE(limit.create);
  EXPECT_FALSE(limit.opened);
  // The browser at index 10 is the only member of the tool group, so it stands in for the computer
  // popout. `opened` is still false, because the requested page is not showing.
  EXPECT_EQ(limit.bringForward, 10u);
  // No file popout is open to stand in, so the choice falls on the last entry, 63.
  EXPECT_EQ(DecideOpen("http://h/?popout=file&path=/x", full).bringForward, 63u);
}

TEST(AppPrompts, MenuAndUpdateResults) {
  // Flattens a menu into one string, so that a single comparison covers labels, order and
  // separators.
  auto labels = [](const std::vector<TrayItem>& items) {
    std::string s;
    for (const TrayItem& i : items) s += (i.command == TrayCommand::kSeparator ? "-" : i.label) + "|";
    return s;
  };
  EXPECT_EQ(labels(TrayMenu(false)),
            "Vesk v" + AppVersion() + "|-|显示 Vesk|-|复制配对信息|检查更新…|打开数据目录|-|退出 Vesk|");
  EXPECT_EQ(labels(TrayMenu(true)), "Vesk v" + AppVersion() + "|-|显示 Vesk|-|检查更新…|打开数据目录|-|退出 Vesk|");
  EXPECT_FALSE(TrayMenu(false)[0].enabled);

  // One result is reused with different flags. Only local mode with a page and `canInstall` false
  // leads to the page's flow; changing any one of the three brings the box back.
  UpdateCheckResult found{.hasUpdate = true, .ok = true, .canInstall = false, .latest = "99.0.0", .message = "有新版本"};
  EXPECT_TRUE(PromptForUpdate(found, false, true).pageFlow);
  auto box = PromptForUpdate(found, false, false);
  ASSERT_TRUE(box.box);
  EXPECT_EQ(box.box->caption, "发现新版本");
  EXPECT_TRUE(box.box->yesNo);
  EXPECT_EQ(box.version, "99.0.0");
  EXPECT_TRUE(PromptForUpdate(found, true, true).box) << "remote mode asks";
  found.canInstall = true;
  EXPECT_TRUE(PromptForUpdate(found, false, true).box) << "found by the check itself";
  EXPECT_EQ(PromptForUpdate({.ok = true, .message = "最新"}, false, true).box->caption, "已是最新版本");
  auto failed = PromptForUpdate({.message = "网络错误"}, false, true).box;
  EXPECT_EQ(failed->caption, "无法检查更新");
  EXPECT_EQ(failed->icon, BoxIcon::kWarning);
  EXPECT_EQ(UpdateFailureBox("").text, "更新安装失败，请稍后重试");
  // The fetch worked but the clipboard did not, and there is no error text to show, so the default
  // appears. Below, a failed fetch wins even though `copied` is true.
  EXPECT_EQ(PairingCopyBox({.ok = true, .info = "vesk-pair:x"}, false).text, "无法获取配对信息，请先在设置中开通远程服务");
  EXPECT_EQ(PairingCopyBox({.ok = true}, true).caption, "Vesk");
  EXPECT_EQ(PairingCopyBox({.error = "服务未运行"}, true).text, "服务未运行");
}

}  // namespace
}  // namespace vesk::desktop::app
